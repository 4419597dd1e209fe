// The full-speed switch's endpoint: the guard and strict body of every endpoint, the refusal
// where the system has no power throttling, and the switch acting at once on a profile in force.
#include "web/api_fullspeed.h"

#include <gtest/gtest.h>

#include "support/endpoint_test.h"
#include "tuning/auto_settings.h"
#include "tuning/full_speed.h"
#include "tuning/profiles.h"
#include "web/json_reader.h"
#include "web/routes.h"

namespace pavenor {
namespace {

using testing::Headers;
using testing::kToken;
// Follows the full-speed switch from the request to its effects: the saved setting, the setting in
// memory, the throttling of one fake process and the journal entry that goes with it. Tests start
// on a system without throttling, and windows() must come before a request that expects to switch
// on. Tests that expect the process itself to change also apply a profile first, since the switch
// acts through the profile in force.
const Headers& kGood = testing::kJsonHeaders;

class ApiFullSpeedTest : public testing::EndpointTest {
 protected:
  ApiFullSpeedTest() {
    state.profile = AppliedProfile{kNoProfile, false, false};
    state.discordProfile = DiscordProfile{kDiscordMonitoring, false};
    testing::FakeProcess live;
    live.pid = 400;
    live.parent = 1;
    live.name = "TikTok LIVE Studio.exe";
    live.creation = 130000000000000400ull;
    os.processes.push_back(live);
    // Must match the PID of the fake process above, which the tests later look up with
    // os.find(400).
    state.selected = 400;
  }
  // Sets both the system's name and the throttling offer; without this call a request to switch on
  // gets status 400.
  void windows() {
    os.system = "windows";
    os.throttlingOffered = true;
  }

  HttpResponse call(const std::string& method, const std::string& body = "",
                    const Headers& headers = kGood) {
    return testing::request(routes, method, "/api/fullspeed", body, headers);
  }

  Handler routes = buildRoutes(controller, tree, testing::kListener);
};

TEST_F(ApiFullSpeedTest, LinuxSaysItIsNotSupportedAndRefusesToTurnItOn) {
  // `supported` is written here because it is false; the Windows tests expect replies without the
  // key.
  EXPECT_EQ(call("GET").body, "{\"enabled\":false,\"supported\":false}\n");
  const auto refused = call("POST", R"({"enabled":true})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Velocidade máxima disponível apenas no Windows.\n");
  EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(state.optionalSettings.fullSpeedOn());
  EXPECT_FALSE(os.files.contains("/data/settings.json"));
  // Only switching on is refused. Switching off asks nothing of the system, so it succeeds with
  // status 200 here too.
  const auto off = call("POST", R"({"enabled":false})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, "{\"enabled\":false,\"supported\":false}\n");
}

TEST_F(ApiFullSpeedTest, WindowsTurnsItOnAndOffAtOnceUnderAProfileInForce) {
  windows();
  EXPECT_EQ(call("GET").body, "{\"enabled\":false}\n");
  ASSERT_TRUE(applyProfile(controller, "Personalizado", true, false).OK);
  // The switch is still off, so the profile alone touches no throttling, and the change seen below
  // can only come from the POST.
  EXPECT_TRUE(os.throttlingCalls.empty());

  EXPECT_EQ(call("POST", R"({"enabled":true})").body, "{\"enabled\":true}\n");
  EXPECT_TRUE(state.optionalSettings.fullSpeedOn());
  EXPECT_EQ(os.find(400)->throttling, kFullSpeed);
  // One process was changed, so the journal holds one entry; it must be empty again once that
  // process is restored.
  EXPECT_EQ(state.journal.FullSpeed.size(), 1u);
  EXPECT_EQ(call("GET").body, "{\"enabled\":true}\n");

  // Error 5 is access denied on Windows. The switch still goes off, but the reply warns that PID
  // 400 was not restored.
  os.find(400)->throttlingSetError = 5;
  EXPECT_EQ(call("POST", R"({"enabled":false})").body,
            "{\"enabled\":false,\"warning\":\"Não restaurado: velocidade máxima do PID 400 "
            "(Access is denied.).\"}\n");
  os.find(400)->throttlingSetError.reset();
  // The switch is already off, yet this request must try the restore again. A handler that
  // returned early on an unchanged value would leave the process at full speed.
  EXPECT_EQ(call("POST", R"({"enabled":false})").body, "{\"enabled\":false}\n");
  EXPECT_EQ(os.find(400)->throttling, kSystemDecides);
  EXPECT_TRUE(state.journal.FullSpeed.empty());
}

TEST_F(ApiFullSpeedTest, TheSwitchIsKeptInSettingsJsonBeforeItActs) {
  windows();
  const std::string autoPart = toJson(AutoSettings{});
  ASSERT_TRUE(autoPart.ends_with("}"));
  // Drops the closing brace so that the expected file can be built as the automatic mode's part,
  // then `,"fullSpeed":true`, then the brace.
  const std::string prefix = autoPart.substr(0, autoPart.size() - 1);
  ASSERT_TRUE(applyProfile(controller, "Personalizado", true, false).OK);
  EXPECT_FALSE(os.files.contains("/data/settings.json"));  // never used: never written

  // A save that fails leaves the switch and the processes as they were.
  os.writeError = Error::system(5, "open /data/settings.json.tmp: denied");
  EXPECT_EQ(call("POST", R"({"enabled":true})").body,
            R"({"ok":false,"message":"Não foi possível salvar a configuração da velocidade )"
            R"(máxima: open /data/settings.json.tmp: denied"})"
            "\n");
  EXPECT_FALSE(state.optionalSettings.fullSpeedOn());
  // This shows the order of steps: had the processes been changed before the save, a call would be
  // recorded here despite the failed write.
  EXPECT_TRUE(os.throttlingCalls.empty());
  EXPECT_TRUE(state.journal.FullSpeed.empty());
  os.writeError.reset();

  EXPECT_EQ(call("POST", R"({"enabled":true})").body, "{\"enabled\":true}\n");
  EXPECT_EQ(os.files.at("/data/settings.json"), prefix + R"(,"fullSpeed":true})");
  EXPECT_EQ(call("POST", R"({"enabled":false})").body, "{\"enabled\":false}\n");
  // Off is stored as an explicit false; the key is not taken out of the file.
  EXPECT_EQ(os.files.at("/data/settings.json"), prefix + R"(,"fullSpeed":false})");

  // The next start reads it back.
  os.files["/data/settings.json"] = prefix + R"(,"fullSpeed":true})";
  // The last POST left the switch off in memory, so the true that follows can only come from the
  // file.
  loadSettings(controller);
  EXPECT_EQ(call("GET").body, "{\"enabled\":true}\n");
}

TEST_F(ApiFullSpeedTest, TheGuardAndTheBodyAreThoseOfEveryEndpoint) {
  windows();
  struct Case {
    const char* name;
    std::string method, body;
    Headers headers;
    int status;
    std::string reply;
  };
  // The PUT row has no token and still gets 405, so the method is checked before the token.
  const Case cases[] = {
      {"wrong method", "PUT", "", {}, 405, "Método inválido\n"},
      {"no token", "GET", "", {}, 403, "Não autorizado\n"},
      {"no JSON",
       "POST",
       R"({"enabled":true})",
       {{"X-Pavenor-Token", kToken}},
       415,
       "JSON obrigatório\n"},
      {"foreign origin",
       "POST",
       R"({"enabled":true})",
       {{"X-Pavenor-Token", kToken},
        {"Content-Type", "application/json"},
        {"Origin", "http://evil.example"}},
       403,
       "Origem inválida\n"},
      {"extra data", "POST", R"({"enabled":true} 1)", kGood, 400, std::string(kExtraData) + "\n"},
  };
  for (const auto& k : cases) {
    const auto res = call(k.method, k.body, k.headers);
    EXPECT_EQ(res.status, k.status) << k.name;
    EXPECT_EQ(res.body, k.reply) << k.name;
  }
  // Refused bodies: the decoder's own words, and nothing changed.
  for (const char* body : {"", "{}", R"({"enabled":null})", R"({"enabled":"yes"})",
                           R"({"enabled":1})", R"({"enabled":true,"supported":true})", "[true]"}) {
    // A body that also holds `supported` is refused, although the endpoint's own replies may carry
    // that key.
    const auto res = call("POST", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_FALSE(state.optionalSettings.fullSpeedOn()) << body;
  }
  // Comes after the refused bodies because it turns the switch on, which would break their check
  // that it stays off.
  EXPECT_EQ(call("POST", R"({"ENABLED":true})").status, 200);  // keys in any letter case
  EXPECT_TRUE(state.optionalSettings.fullSpeedOn());
}

TEST_F(ApiFullSpeedTest, NothingChangesOnceTheProgramIsEnding) {
  windows();
  // Closing blocks changes but not reads: the POST gets 409 and leaves the switch alone, while GET
  // still answers.
  state.closing = true;
  const auto res = call("POST", R"({"enabled":true})");
  EXPECT_EQ(res.status, 409);
  EXPECT_FALSE(state.optionalSettings.fullSpeedOn());
  EXPECT_EQ(call("GET").status, 200);
}

}  // namespace
}  // namespace pavenor
