// Raw bytes as they arrive on a connection: the HTTP parser, target and Host parsing, the route
// table, the guard and the endpoints, over the scripted system. Up to four requests per input
// share the connection, as kept-alive requests do. Every reply must serialise to well-formed
// HTTP; replies to the right Host carry the four security headers, refusals of a wrong one not.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sstream>

#include "fuzz_support.h"
#include "web/assets.h"
#include "web/routes.h"
#include "web/wire.h"

using namespace pavenor;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr const char* kListener = "127.0.0.1:8080";
constexpr const char* kHigh = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";
constexpr const char* kBalanced = "381b4222-f694-41f0-9685-ff5bb260df2e";

// One program's worth of state for the whole run (the exit endpoint's timer thread keeps a
// reference to it); reset to the same start before each input.
struct World {
  fuzzing::Rig rig;
  std::string activePlan;
  Handler routes = buildRoutes(rig.c, tree(), kListener);

  static const FileTree& tree() {
    static const FileTree files(embeddedWebFiles());
    return files;
  }
  World() {
    rig.os.childHandler =
        [this](const std::string&,
               const std::vector<std::string>& args) -> std::expected<ChildResult, Error> {
      if (args.at(0) == "/getactivescheme") return ChildResult{false, 0, "GUID: " + activePlan};
      if (args[0] == "/list") return ChildResult{false, 0, std::string(kBalanced) + "\n" + kHigh};
      activePlan = args.at(1);
      return ChildResult{};
    };
  }
  void reset() {
    std::lock_guard lock(rig.state.mu);
    activePlan = kBalanced;
    rig.os.files.clear();
    rig.os.processes = {
        {.pid = 400, .parent = 1, .name = "TikTok LIVE Studio.exe", .creation = 400},
        {.pid = 500, .parent = 1, .name = "Discord.exe", .creation = 500},
        {.pid = 501, .parent = 500, .name = "Discord.exe", .creation = 501, .priority = 0x4000},
    };
    rig.state.selected = 400;
    rig.state.journal = {};
    rig.state.profile = AppliedProfile{kNoProfile, false, false};
    rig.state.discordProfile = DiscordProfile{kDiscordMonitoring, false};
  }
};

void checkReply(const HttpRequest& req, const HttpResponse& out, unsigned version) {
  const auto res = toWire(out, version, true);
  std::ostringstream wire;
  wire << res;
  const std::string bytes = wire.str();

  http::response_parser<http::string_body> back;
  back.eager(true);
  back.body_limit(bytes.size());
  beast::error_code ec;
  back.put(boost::asio::buffer(bytes), ec);
  if (!ec && !back.is_done()) back.put_eof(ec);
  fuzzing::require(!ec && back.is_done(), "the reply is well-formed HTTP");
  const auto& got = back.get();
  fuzzing::require(got.body() == out.body, "the reply's body arrives whole");
  fuzzing::require(std::distance(got.begin(), got.end()) == std::distance(res.begin(), res.end()),
                   "every reply header arrives as one header");

  // A refusal of the Host is a plain-text error, which always says "nosniff"; it must carry
  // none of the other three.
  const bool ours = req.host == kListener;
  fuzzing::require(got.count("X-Content-Type-Options") == 1, "nosniff on every reply");
  for (const char* name : {"X-Frame-Options", "Referrer-Policy", "Content-Security-Policy"}) {
    fuzzing::require(got.count(name) == (ours ? 1u : 0u), "security headers follow the Host");
  }
  if (!ours) {
    fuzzing::require(out.status == 403 && out.body == "Host inválido\n",
                     "a foreign Host is refused");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;  // never destroyed: a timer thread may still reach it
  world->reset();

  size_t offset = 0;
  for (int n = 0; n < 4 && offset < size; ++n) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(65536);
    parser.body_limit(kBodyKeepLimit + (1 << 20));
    parser.eager(true);
    beast::error_code ec;
    while (!ec && !parser.is_done() && offset < size) {
      const size_t used = parser.put(boost::asio::buffer(data + offset, size - offset), ec);
      offset += used;
      if (used == 0 && !ec) break;
    }
    if (ec || !parser.is_done()) return 0;  // answered 400/431, or still waiting for bytes

    const auto& msg = parser.get();
    const auto read = fromWire(msg.base(), msg.body().substr(0, kBodyKeepLimit));
    if (!read) return 0;  // the server answers 400 itself
    const HttpRequest& req = *read;
    HttpResponse out;
    world->routes(req, out);
    checkReply(req, out, parser.get().version());
    if (!parser.get().keep_alive()) break;
  }
  return 0;
}
