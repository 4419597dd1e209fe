// The record of lives through the routes: the guard and refusals of every endpoint, the list,
// one live whole and as CSV, and the 404 of any id that is not listed.
#include "web/api_lives.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/timefmt.h"
#include "fakes/fake_os.h"
#include "support/common_values.h"
#include "web/routes.h"

namespace pavenor {
namespace {

using testing::kListener;
using testing::kPageFiles;
using testing::kToken;

using namespace std::string_literals;

// Puts a finished live in the recorder and reads it back through the route table as a list, as one
// whole record and as CSV. The constructor feeds the recorder directly: a sample with PID 400
// opens the live and the next, with PID 0, ends it, so each fixture test starts with one listed
// live. Its id is the start time, 2026-03-14T21:07:45 becoming 20260314-210745. The recorder is
// declared before the routes that hold its address, so it outlives them.
class ApiLivesTest : public ::testing::Test {
 protected:
  ApiLivesTest() {
    os.directories.insert("/data");
    Metrics m;
    m.LivePID = 400;
    m.CPU = 30;
    m.SampleTime = "2026-03-14T21:07:45-03:00";
    lives.observe(m, true, "Live estável");
    m.LivePID = 0;
    m.SampleTime = "2026-03-14T21:08:00-03:00";
    // Keeps the steady clock in step with the sample times, 21:07:45 to 21:08:00.
    os.monotonic += std::chrono::seconds(15);
    lives.observe(m, true, "Live estável");
  }

  // Builds the request by hand: target and path are equal because there is no query, and the host
  // repeats the address the routes were built with.
  HttpResponse call(const std::string& method, const std::string& path,
                    const std::string& token = kToken) {
    HttpRequest req;
    req.method = method;
    req.target = req.path = path;
    req.host = kListener;
    req.headers = {{"X-Pavenor-Token", token}};
    HttpResponse res;
    routes(req, res);
    return res;
  }

  testing::FakeOs os;
  Logger log{os};
  State state{kToken, "/data"};
  Controller controller{state, os, log, 4};
  FileTree tree{kPageFiles};
  LiveRecorder lives{os, log, "/data"};
  Handler routes = buildRoutes(controller, tree, kListener, &lives);
};

TEST_F(ApiLivesTest, ListsReadsAndDownloadsAListedLive) {
  auto res = call("GET", "/api/lives");
  ASSERT_EQ(res.status, 200);
  const auto list = nlohmann::json::parse(res.body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "20260314-210745");
  EXPECT_EQ(list[0]["end"], "2026-03-14T21:08:00-03:00");
  EXPECT_EQ(list[0]["profiles"], nlohmann::json::array({"Live estável"}));
  // The list leaves out the series; only the request for a single live carries it.
  EXPECT_FALSE(list[0].contains("series"));
  EXPECT_FALSE(list[0].contains("saveError")) << "written: nothing to say";

  res = call("GET", "/api/lives/20260314-210745");
  ASSERT_EQ(res.status, 200);
  // The closing sample has PID 0 and adds no point, so two samples leave a series of one.
  EXPECT_EQ(nlohmann::json::parse(res.body)["series"].size(), 1u);

  res = call("GET", "/api/lives/20260314-210745.csv");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(res.header("Content-Disposition"), "attachment; filename=\"live_20260314-210745.csv\"");
  // The file starts with the UTF-8 byte order mark. The literal is split after it because the `D`
  // and `a` of "Data" are hex digits and would be read as part of the last escape.
  EXPECT_TRUE(
      res.body.starts_with("\xEF\xBB\xBF"
                           "Data e hora;Amostras;"));
  // The row's single sample had the CPU at 30, so both CPU figures are 30.
  EXPECT_TRUE(res.body.find("\r\n14/03/2026 21:07:45;1;30;30;") != std::string::npos);
}

TEST_F(ApiLivesTest, ALiveNotWrittenIsServedFromMemoryAndSaysWhy) {
  // The first live was written in the constructor, before this error was set, so only the second
  // one can carry `saveError`.
  os.writeError = Error::system(kErrorDiskFull, "open /data/lives/x.json.tmp: No space left");
  Metrics m;
  m.LivePID = 400;
  m.SampleTime = "2026-03-14T21:10:00-03:00";
  os.monotonic += std::chrono::seconds(120);
  lives.observe(m, true, kNoProfile);
  // Four more samples after the first, 15 s apart, give points at 0, 15, 30, 45 and 60 s, five in
  // all. The sample time stays the same, so only the steady clock separates them.
  for (int i = 1; i <= 4; ++i) {
    os.monotonic += std::chrono::seconds(15);
    lives.observe(m, true, kNoProfile);
  }
  m.LivePID = 0;
  lives.observe(m, true, kNoProfile);

  const auto list = nlohmann::json::parse(call("GET", "/api/lives").body);
  ASSERT_EQ(list.size(), 2u);
  // The newest live comes first.
  EXPECT_EQ(list[0]["id"], "20260314-211000");
  EXPECT_EQ(list[0]["points"], 5);
  // The message says in plain words that the disk is full and leaves out the system's own text
  // with the path.
  EXPECT_EQ(list[0]["saveError"], "Não foi possível salvar o registro da live: o disco está cheio");
  EXPECT_FALSE(list[1].contains("saveError"));
  const auto whole = nlohmann::json::parse(call("GET", "/api/lives/20260314-211000").body);
  EXPECT_EQ(whole["series"].size(), 5u);
  EXPECT_EQ(whole["saveError"], list[0]["saveError"]);
  EXPECT_EQ(call("GET", "/api/lives/20260314-211000.csv").status, 200);
  EXPECT_FALSE(os.files.contains("/data/lives/20260314-211000.json"));
}

TEST_F(ApiLivesTest, RefusesLikeTheOtherEndpoints) {
  struct Case {
    const char* Method;
    const char* Path;
    const char* Token;
    int Status;
    const char* Body;
  };
  // The unlisted ids include one a single second off, one with the dash moved, one with an extra
  // ending and a path that climbs to another file; they all get the same 404, which does not tell
  // a malformed id from an unknown one.
  const Case cases[] = {
      {"POST", "/api/lives", kToken, 405, "Método inválido\n"},
      {"DELETE", "/api/lives/20260314-210745", kToken, 405, "Método inválido\n"},
      {"GET", "/api/lives", "x", 403, "Não autorizado\n"},
      {"GET", "/api/lives/20260314-210745.csv", "", 403, "Não autorizado\n"},
      {"GET", "/api/lives/", kToken, 404, "404 page not found\n"},
      {"GET", "/api/lives/../state.json", kToken, 404, "404 page not found\n"},
      {"GET", "/api/lives/20260314-210746", kToken, 404, "404 page not found\n"},
      {"GET", "/api/lives/20260314-210746.csv", kToken, 404, "404 page not found\n"},
      {"GET", "/api/lives/20260314-210745.json", kToken, 404, "404 page not found\n"},
      {"GET", "/api/lives/20260314-210745/", kToken, 404, "404 page not found\n"},
      {"GET", "/api/lives/2026031-4210745", kToken, 404, "404 page not found\n"},
  };
  // A copy taken before the requests; comparing it at the end shows that no refusal, DELETE
  // included, wrote or removed a file.
  const auto files = os.files;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Path);
    const auto res = call(c.Method, c.Path, c.Token);
    EXPECT_EQ(res.status, c.Status);
    EXPECT_EQ(res.body, c.Body);
  }
  EXPECT_EQ(os.files, files);
}

TEST(ApiLivesRoutesTest, WithoutARecorderTheAddressesStayUnknown) {
  testing::FakeOs os;
  Logger log{os};
  State state{kToken, "/data"};
  Controller controller{state, os, log, 4};
  FileTree tree{kPageFiles};
  // The recorder argument is left out, so the addresses of the lives are not served.
  Handler routes = buildRoutes(controller, tree, kListener);
  HttpRequest req;
  req.method = "GET";
  req.target = req.path = "/api/lives";
  req.host = kListener;
  // The token and the host are valid, so the 404 comes from the address and not from the guard.
  req.headers = {{"X-Pavenor-Token", kToken}};
  HttpResponse res;
  routes(req, res);
  EXPECT_EQ(res.status, 404);
}

}  // namespace
}  // namespace pavenor
