// The automatic mode's endpoint: its guard, its body and what it stores.
#include "web/api_auto.h"

#include <gtest/gtest.h>

#include "support/endpoint_test.h"
#include "web/routes.h"

namespace pavenor {
namespace {

using namespace std::string_literals;
using testing::Headers;
using testing::kJsonHeaders;
using testing::kToken;

// Sends requests to /api/auto through the whole route table and checks three things after them:
// the exact reply, settings.json in the fake file system, and the settings held in `state`. The
// two JSON constants are both input and expected output, so they must keep the key order and
// spacing the program itself writes. Replies end with a newline that the stored file does not
// have.
constexpr const char* kDefaults =
    R"({"enabled":false,"profile":{"name":"Live estável","boost":true,"power":true},)"
    R"("discord":{"name":"Monitoramento","lowPriority":false}})";
constexpr const char* kGaming =
    R"({"enabled":true,"profile":{"name":"Live estável","boost":true,"power":true},)"
    R"("discord":{"name":"Gaming","lowPriority":true}})";
class ApiAutoTest : public testing::EndpointTest {
 protected:
  // Without the last argument the request carries kJsonHeaders, which the accepted calls rely on;
  // the refusal table passes its own set for each row.
  HttpResponse call(const std::string& method, const std::string& body = "",
                    Headers headers = kJsonHeaders) {
    return testing::request(routes, method, "/api/auto", body, std::move(headers));
  }

  // `controller` and `tree` come from the base class, so they are already built when this member
  // is initialized.
  Handler routes = buildRoutes(controller, tree, testing::kListener);
};

TEST_F(ApiAutoTest, ReadsTheDefaultsThenStoresANewSettingOnDisk) {
  auto res = call("GET");
  EXPECT_EQ(res.status, 200);
  // The `s` suffix makes the newline a std::string; two plain character pointers could not be
  // added.
  EXPECT_EQ(res.body, kDefaults + "\n"s);
  // Reading must not create the file; the defaults come from memory until the first POST.
  EXPECT_FALSE(os.files.contains("/data/settings.json"));

  res = call("POST", kGaming);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"ok":true,"message":"Modo automático ativado."})"
                      "\n");
  EXPECT_EQ(os.files.at("/data/settings.json"), kGaming);
  EXPECT_EQ(call("GET").body, kGaming + "\n"s);

  // Going back to the defaults is stored like any other setting: the file is rewritten in full,
  // not removed.
  res = call("POST", kDefaults);
  EXPECT_EQ(res.body, R"({"ok":true,"message":"Modo automático desativado."})"
                      "\n");
  EXPECT_EQ(os.files.at("/data/settings.json"), kDefaults);
}

TEST_F(ApiAutoTest, ASettingThatCannotBeSavedIsNotUsed) {
  // Makes the save fail. The reply is still status 200, and the failure is told by `ok` being
  // false and by the message.
  os.writeError = Error::system(5, "open /data/settings.json.tmp: denied");
  const auto res = call("POST", kGaming);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"ok":false,"message":"Não foi possível salvar a configuração automática: )"
            R"(open /data/settings.json.tmp: denied"})"
            "\n");
  // Memory must stay at the defaults too, or the setting in use would differ from the one the next
  // start reads.
  EXPECT_EQ(state.autoSettings, AutoSettings{});
}

TEST_F(ApiAutoTest, RefusalsChangeNothing) {
  // Takes each part as raw JSON, so one half can be wrong while the other stays valid and the
  // refusal has a single cause.
  const auto body = [](const std::string& profile, const std::string& discord) {
    return R"({"enabled":true,"profile":)" + profile + R"(,"discord":)" + discord + "}";
  };
  const std::string live = R"({"name":"Live estável","boost":true,"power":true})";
  const std::string gaming = R"({"name":"Gaming","lowPriority":true})";
  // A row without headers gets the token and the JSON type, so it passes the guard and only its
  // method or body is at fault; a row ending in {} sends no headers. The body cut at 30 characters
  // stops inside the key "name", after `{"enabled":true,"profile":{"na`.
  const struct {
    std::string method;
    std::string body;
    int status;
    std::string text;
    std::vector<std::pair<std::string, std::string>> headers = {
        {"X-Pavenor-Token", kToken}, {"Content-Type", "application/json"}};
  } cases[] = {
      {"PUT", kGaming, 405, "Método inválido"},
      {"GET", "", 403, "Não autorizado", {}},
      {"POST", kGaming, 403, "Não autorizado", {{"Content-Type", "application/json"}}},
      {"POST", kGaming, 415, "JSON obrigatório", {{"X-Pavenor-Token", kToken}}},
      {"POST",
       kGaming,
       403,
       "Origem inválida",
       {{"X-Pavenor-Token", kToken},
        {"Content-Type", "application/json"},
        {"Origin", "http://evil.example"}}},
      {"POST", "", 400, "corpo JSON vazio"},
      {"POST", R"({"enabled":true,"profile":{}})", 400, "o campo \"discord\" é obrigatório"},
      {"POST", std::string(kGaming).substr(0, 30), 400, "corpo JSON incompleto"},
      {"POST", body(live, gaming) + "x", 400, "corpo JSON com dados extras"},
      {"POST", body(R"({"name":"Live estável","boost":true,"power":true,"x":1})", gaming), 400,
       "campo desconhecido no corpo JSON: \"x\""},
      {"POST", body(R"({"name":"balanceado"})", gaming), 400, "Perfil inválido"},
      {"POST", body("{}", gaming), 400, "Perfil inválido"},
      {"POST", body(live, "{}"), 400, "Perfil inválido"},
      {"POST", body(R"({"name":"Live estável","boost":true,"power":false})", gaming), 400,
       "Dados inconsistentes"},
      {"POST", body(R"({"name":"Foco no jogo","boost":true,"power":true})", gaming), 400,
       "Dados inconsistentes"},
      {"POST", body(live, R"({"name":"Jogo","lowPriority":true})"), 400, "Perfil inválido"},
      {"POST", body(live, R"({"name":"Gaming","lowPriority":false})"), 400, "Perfil incompatível"},
      {"POST", body(live, R"({"name":"Streaming","lowPriority":true})"), 400,
       "Perfil incompatível"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.body);
    const auto res = call(k.method, k.body, k.headers);
    EXPECT_EQ(res.status, k.status);
    EXPECT_EQ(res.body, k.text + "\n");
    // All rows share one fixture, so this is checked after each one; a refused body that was
    // stored anyway is then reported under its own trace.
    EXPECT_EQ(state.autoSettings, AutoSettings{});
    EXPECT_FALSE(os.files.contains("/data/settings.json"));
  }
}

}  // namespace
}  // namespace pavenor
