/*
 * Checks the gate requests pass before an endpoint acts, and the JSON replies endpoints send. Each
 * guard case builds a request, calls the gate with the method the endpoint requires, and compares
 * the verdict and, for a refusal, the exact status, text and headers. The reply test then covers
 * the conversion of an outcome and the escaping of its text.
 */
#include "web/exchange.h"
#include "support/common_values.h"

#include <gtest/gtest.h>

#include <optional>

namespace pavenor {
namespace {

using testing::kToken;

constexpr const char* kHost = "127.0.0.1:5123";

// One request and the answer it must get. The required method and the sent one are separate, so a
// mismatch can be tried in both directions.
struct GuardCase {
  std::string required;  // the endpoint's method
  std::string method;
  HeaderList headers;
  int status;  // 0: authorized
  std::string body;
};

// The order is method, token, origin, content type, and the first check that fails decides the
// reply. Rows with several faults pin it: a POST with neither token nor content type to a GET
// endpoint gets 405, not 403 or 415.
TEST(Authorized, ChecksInOrderWithExactReplies) {
  const std::pair<std::string, std::string> token{"X-Pavenor-Token", kToken};
  const std::pair<std::string, std::string> json{"Content-Type", "application/json"};
  const GuardCase cases[] = {
      // The method comes first, before the token.
      {"GET", "POST", {}, 405, "Método inválido\n"},
      {"GET", "get", {token}, 405, "Método inválido\n"},
      {"POST", "GET", {token, json}, 405, "Método inválido\n"},
      {"POST", "PUT", {}, 405, "Método inválido\n"},
      // Token: exact, first value counts, header name in any letter case.
      {"GET", "GET", {}, 403, "Não autorizado\n"},
      {"GET", "GET", {{"X-Pavenor-Token", ""}}, 403, "Não autorizado\n"},
      {"GET", "GET", {{"X-Pavenor-Token", std::string(kToken) + "0"}}, 403, "Não autorizado\n"},
      {"GET",
       "GET",
       {{"X-Pavenor-Token", "0123456789ABCDEF0123456789abcdef0123456789abcdef"}},
       403,
       "Não autorizado\n"},
      {"GET", "GET", {{"x-pavenor-token", kToken}}, 0, ""},
      {"GET", "GET", {{"X-Pavenor-Token", "wrong"}, token}, 403, "Não autorizado\n"},
      {"POST", "POST", {json}, 403, "Não autorizado\n"},
      // GET needs neither Origin nor Content-Type, and ignores a foreign Origin.
      {"GET", "GET", {token}, 0, ""},
      {"GET", "GET", {token, {"Origin", "http://evil.example"}}, 0, ""},
      // POST: Origin absent, empty or the listener's own passes; anything else is refused.
      {"POST", "POST", {token, json}, 0, ""},
      {"POST", "POST", {token, json, {"Origin", ""}}, 0, ""},
      {"POST", "POST", {token, json, {"Origin", "http://127.0.0.1:5123"}}, 0, ""},
      {"POST", "POST", {token, json, {"Origin", "null"}}, 403, "Origem inválida\n"},
      {"POST",
       "POST",
       {token, json, {"Origin", "http://127.0.0.1:5124"}},
       403,
       "Origem inválida\n"},
      {"POST",
       "POST",
       {token, json, {"Origin", "http://localhost:5123"}},
       403,
       "Origem inválida\n"},
      {"POST",
       "POST",
       {token, json, {"Origin", "https://127.0.0.1:5123"}},
       403,
       "Origem inválida\n"},
      {"POST",
       "POST",
       {token, json, {"Origin", "http://127.0.0.1:5123/"}},
       403,
       "Origem inválida\n"},
      // The origin is examined before the content type.
      {"POST", "POST", {token, {"Origin", "null"}}, 403, "Origem inválida\n"},
      // Content-Type: the first 16 bytes must be "application/json", letter case included.
      {"POST", "POST", {token, {"Content-Type", "application/json; charset=utf-8"}}, 0, ""},
      {"POST", "POST", {token, {"Content-Type", "application/jsonx"}}, 0, ""},
      {"POST", "POST", {token, {"Content-Type", "Application/JSON"}}, 415, "JSON obrigatório\n"},
      {"POST", "POST", {token, {"Content-Type", "text/plain"}}, 415, "JSON obrigatório\n"},
      {"POST", "POST", {token, {"Content-Type", "application/jso"}}, 415, "JSON obrigatório\n"},
      {"POST", "POST", {token, {"Content-Type", " application/json"}}, 415, "JSON obrigatório\n"},
      {"POST", "POST", {token}, 415, "JSON obrigatório\n"},
  };
  State state(kToken, "/data");
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.host = kHost;
    // The list keeps its order and may hold the same name twice, which is how a wrong token placed
    // before the right one is shown to be refused.
    req.headers = c.headers;
    HttpResponse res;
    res.set("Content-Length", "99");  // a refusal drops any length set before
    const bool ok = authorized(state, res, req, c.required);
    // Spells out the request for failure messages, since many rows differ in one header only.
    std::string what = c.required + " endpoint, " + c.method;
    for (const auto& [k, v] : c.headers) what += ", " + k + ": " + v;
    EXPECT_EQ(ok, c.status == 0) << what;
    if (c.status == 0) {
      // An authorized request leaves the body untouched for the endpoint to fill, so the checks on
      // refusals below do not apply.
      EXPECT_EQ(res.body, "") << what;
      continue;
    }
    EXPECT_EQ(res.status, c.status) << what;
    EXPECT_EQ(res.body, c.body) << what;
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    // The length of 99 set above would not match the refusal's text, and a client trusting it
    // would wait for bytes that never come.
    EXPECT_FALSE(res.header("Content-Length"));
  }
}

// Replies are compared byte for byte, including the order of the keys and the newline at the end.
TEST(JsonReply, WarningOmittedWhenEmptyAndMarkupEscaped) {
  HttpResponse res;
  sendJSON(res, jsonReply{true, "Processo selecionado", ""});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true,\"message\":\"Processo selecionado\"}\n");
  EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.header("Cache-Control"), "no-store");

  // The same response is used again, so this also shows that the body is replaced, not appended
  // to. The bytes E2 80 A8 are U+2028, a line separator that older JavaScript does not accept
  // inside a string literal; it is written as an escape, as are <, > and &, while the semicolon
  // and the space stay as they are.
  sendJSON(res, toReply(Outcome{false, "a<b>&c", "x\xE2\x80\xA8y; z"}));
  EXPECT_EQ(res.body,
            "{\"ok\":false,\"message\":\"a\\u003cb\\u003e\\u0026c\","
            "\"warning\":\"x\\u2028y; z\"}\n");
}

}  // namespace
}  // namespace pavenor
