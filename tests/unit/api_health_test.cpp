// The guardian's endpoints: the health reply, the alerts' switch and what it keeps on disk.
#include "web/api_health.h"

#include <gtest/gtest.h>

#include "support/endpoint_test.h"
#include "tuning/auto_settings.h"
#include "web/routes.h"

namespace pavenor {
namespace {

using namespace std::string_literals;
using testing::Headers;
using testing::kJsonHeaders;
using testing::kToken;

// Follows alerts from the guardian's samples to the replies of /api/health, and the switch of
// /api/alerts back to the guardian. The routes get a pointer to the fixture's own guardian, so
// what overload() feeds in is what the endpoint reports. Network figures come another way, from
// state.latest, which a test sets directly. The switch shares settings.json with the automatic
// mode, so saves from both sides are checked for keeping the other's part.
constexpr const char* kQuiet =
    R"({"network":{"upMbps":0,"downMbps":0,"retransmitPercent":null,"link":null},)"
    R"("alerts":{"enabled":true,"active":[],"recent":[]}})";
// Has no closing brace, because a test appends the alerts key and the brace, as in
// `,"alerts":false}`.
constexpr const char* kAutoDefaults =
    R"({"enabled":false,"profile":{"name":"Live estável","boost":true,"power":true},)"
    R"("discord":{"name":"Monitoramento","lowPriority":false})";
class ApiHealthTest : public testing::EndpointTest {
 protected:
  HttpResponse call(const std::string& method, const std::string& path,
                    const std::string& body = "", Headers headers = kJsonHeaders) {
    return testing::request(routes, method, path, body, std::move(headers));
  }
  // A live with the CPU overloaded long enough for an alert.
  void overload() {
    // Eleven samples 1.5 s apart run from 0 to 15 s, and the alert carries the time of the last
    // one, 21:07:20. The time labels advance only 1 s per sample, 10 s in all, so the 15 s in the
    // alert's text comes from the steady time passed as the last argument. Starting at second 10
    // keeps the seconds at two digits.
    for (int i = 0; i < 11; ++i) {
      Metrics m;
      m.LivePID = 400;
      m.CPU = 97;
      m.SampleTime = "2026-03-14T21:07:" + std::to_string(10 + i) + "-03:00";
      guardian.observe(m, true, std::chrono::milliseconds(1500) * i);
    }
  }

  // Declared before `routes`, which holds its address, so it is destroyed after them. The null
  // pointer before it is the recorder of lives, which these endpoints do without.
  Guardian guardian;
  Handler routes = buildRoutes(controller, tree, testing::kListener, nullptr, &guardian);
};

TEST_F(ApiHealthTest, QuietAtFirstAndNoFileWritten) {
  const auto res = call("GET", "/api/health");
  EXPECT_EQ(res.status, 200);
  // Before any sample the speeds read 0, while the retransmission share and the link are null, so
  // a missing value is not shown as a measured zero.
  EXPECT_EQ(res.body, kQuiet + "\n"s);
  EXPECT_TRUE(os.files.empty());
}

TEST_F(ApiHealthTest, TheLatestSampleRoundedAndTheAlertsNewestFirst) {
  // Figures are rounded to one decimal with halves going up: 6.149 becomes 6.1, 48.25 becomes
  // 48.3, and 2.96 becomes 3.0, written as 3.
  state.latest.Network = {6.149, 48.25, 2.96, LinkKind::Wifi};
  overload();
  auto res = call("GET", "/api/health");
  // The single alert is still active, so it appears twice: in `active` and, with the same content,
  // in `recent`.
  EXPECT_EQ(res.body,
            R"({"network":{"upMbps":6.1,"downMbps":48.3,"retransmitPercent":3,"link":"wifi"},)"
            R"("alerts":{"enabled":true,"active":[{"kind":"cpu","t":"2026-03-14T21:07:20-03:00",)"
            R"("text":"CPU do sistema em 97% há 15 s: feche programas pesados ou reduza a )"
            R"(qualidade da live","active":true,"cleared":null}],"recent":[{"kind":"cpu",)"
            R"("t":"2026-03-14T21:07:20-03:00","text":"CPU do sistema em 97% há 15 s: feche )"
            R"(programas pesados ou reduza a qualidade da live","active":true,"cleared":null}]}})"
            "\n");
  const struct {
    LinkKind link;
    const char* text;
  } links[] = {{LinkKind::Ethernet, R"("link":"ethernet")"},
               {LinkKind::Other, R"("link":"other")"},
               {LinkKind::None, R"("link":null)"}};
  // Only the stored sample changes between these requests, so each reply must be built from the
  // current state. LinkKind::None is written as null, not as a word.
  for (const auto& k : links) {
    state.latest.Network.Link = k.link;
    EXPECT_NE(call("GET", "/api/health").body.find(k.text), std::string::npos) << k.text;
  }
}

TEST_F(ApiHealthTest, SwitchedOffKeptOnDiskBesideTheAutomaticModeAndActiveAlertsCleared) {
  overload();
  // Set before the POST because the alert's clearing time is taken from this clock; the offset of
  // three hours gives the -03:00 expected below.
  os.now = LocalTime{2026, 3, 14, 21, 9, 0, -3 * 3600};
  auto res = call("POST", "/api/alerts", R"({"enabled":false})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"ok":true,"message":"Alertas desativados."})"
                      "\n");
  // The automatic mode was never saved in this test, yet its defaults are written in full ahead of
  // the alerts key.
  EXPECT_EQ(os.files.at("/data/settings.json"), kAutoDefaults + R"(,"alerts":false})"s);
  EXPECT_EQ(state.optionalSettings.Alerts, false);
  EXPECT_FALSE(guardian.enabled());
  res = call("GET", "/api/health");
  // Switching off empties `active` but keeps the alert in `recent`, now inactive and with the time
  // it was cleared.
  EXPECT_NE(res.body.find(R"("enabled":false,"active":[],"recent":[{"kind":"cpu")"),
            std::string::npos)
      << res.body;
  EXPECT_NE(res.body.find(R"("active":false,"cleared":"2026-03-14T21:09:00-03:00")"),
            std::string::npos)
      << res.body;

  // The automatic mode's own save keeps the switch; the next start reads both.
  res = call("POST", "/api/auto",
             R"({"enabled":true,"profile":{"name":"Live estável","boost":true,"power":true},)"
             R"("discord":{"name":"Gaming","lowPriority":true}})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(os.files.at("/data/settings.json"),
            R"({"enabled":true,"profile":{"name":"Live estável","boost":true,"power":true},)"
            R"("discord":{"name":"Gaming","lowPriority":true},"alerts":false})");
  // Wipes the switch from memory, so the false checked after loading can only have come from the
  // file.
  state.optionalSettings = {};
  loadSettings(controller);
  EXPECT_EQ(state.optionalSettings.Alerts, false);
  EXPECT_TRUE(state.autoSettings.Enabled);

  res = call("POST", "/api/alerts", R"({"enabled":true})");
  EXPECT_EQ(res.body, R"({"ok":true,"message":"Alertas ativados."})"
                      "\n");
  EXPECT_TRUE(guardian.enabled());
  EXPECT_TRUE(os.files.at("/data/settings.json").ends_with(R"(,"alerts":true})"));
}

TEST_F(ApiHealthTest, ASwitchThatCannotBeSavedIsNotUsed) {
  // Raises an alert first, so the test can show that a failed save does not clear it.
  overload();
  os.writeError = Error::system(5, "open /data/settings.json.tmp: denied");
  const auto res = call("POST", "/api/alerts", R"({"enabled":false})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"ok":false,"message":"Não foi possível salvar a configuração dos alertas: )"
            R"(open /data/settings.json.tmp: denied"})"
            "\n");
  EXPECT_TRUE(guardian.enabled());
  EXPECT_EQ(guardian.active().size(), 1u);
  EXPECT_EQ(state.optionalSettings, OptionalSettings{});
}

TEST_F(ApiHealthTest, RefusalsChangeNothing) {
  // Rows without headers get the token and the JSON type. A null body is refused with the same
  // words as a missing field. The Origin row names the loopback host on a different port and is
  // refused all the same, so being local is not enough.
  const struct {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string text;
    std::vector<std::pair<std::string, std::string>> headers = {
        {"X-Pavenor-Token", kToken}, {"Content-Type", "application/json"}};
  } cases[] = {
      {"POST", "/api/health", "", 405, "Método inválido"},
      {"GET", "/api/health", "", 403, "Não autorizado", {}},
      {"GET", "/api/health", "", 403, "Não autorizado", {{"X-Pavenor-Token", "0"}}},
      {"GET", "/api/alerts", "", 405, "Método inválido"},
      {"POST",
       "/api/alerts",
       R"({"enabled":false})",
       403,
       "Não autorizado",
       {{"Content-Type", "application/json"}}},
      {"POST",
       "/api/alerts",
       R"({"enabled":false})",
       415,
       "JSON obrigatório",
       {{"X-Pavenor-Token", kToken}, {"Content-Type", "text/plain"}}},
      {"POST",
       "/api/alerts",
       R"({"enabled":false})",
       403,
       "Origem inválida",
       {{"X-Pavenor-Token", kToken},
        {"Content-Type", "application/json"},
        {"Origin", "http://127.0.0.1:9999"}}},
      {"POST", "/api/alerts", "", 400, "corpo JSON vazio"},
      {"POST", "/api/alerts", "{}", 400, "o campo \"enabled\" é obrigatório"},
      {"POST", "/api/alerts", "null", 400, "o campo \"enabled\" é obrigatório"},
      {"POST", "/api/alerts", R"({"enabled":null})", 400, "o campo \"enabled\" é obrigatório"},
      {"POST", "/api/alerts", R"({"enabled":0})", 400,
       "o campo \"enabled\" deve ser true ou false"},
      {"POST", "/api/alerts", R"({"enabled":false,"x":1})", 400,
       "campo desconhecido no corpo JSON: \"x\""},
      {"POST", "/api/alerts", R"({"enabled":false} x)", 400, "corpo JSON com dados extras"},
      {"POST", "/api/alerts", R"({"enabled":fal)", 400, "corpo JSON incompleto"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path + " " + k.body);
    const auto res = call(k.method, k.path, k.body, k.headers);
    EXPECT_EQ(res.status, k.status);
    EXPECT_EQ(res.body, k.text + "\n");
    // The guardian starts switched on and the bodies that carry a proper value ask for false, so a
    // refused request that took effect would show here.
    EXPECT_TRUE(guardian.enabled());
    EXPECT_FALSE(os.files.contains("/data/settings.json"));
  }
}

TEST_F(ApiHealthTest, KeysMatchedWithoutRegardToCaseLikeEveryBody) {
  const auto res = call("POST", "/api/alerts", R"({"Enabled":false})");
  EXPECT_EQ(res.status, 200);
  // The guardian was on before, so this proves the capitalized key was read and not just
  // tolerated.
  EXPECT_FALSE(guardian.enabled());
}

}  // namespace
}  // namespace pavenor
