/*
 * Fills a response in place with its headers, status and body; sendJSONText only appends the line
 * end and leaves the rest to sendJSONBody.
 */
#include "web/replies.h"

namespace pavenor {

void plainError(HttpResponse& res, int status, std::string_view text) {
  // A length set earlier for another body would not match this text.
  res.remove("Content-Length");
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.status = status;
  res.body = std::string(text) + "\n";
}

void sendJSONText(HttpResponse& res, std::string json) {
  json += '\n';
  sendJSONBody(res, std::move(json));
}

void sendJSONBody(HttpResponse& res, std::string body) {
  res.set("Content-Type", "application/json; charset=utf-8");
  res.set("Cache-Control", "no-store");
  res.status = 200;
  res.body = std::move(body);
}

}  // namespace pavenor
