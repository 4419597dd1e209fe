#include "web/wire.h"

namespace pavenor {

namespace http = boost::beast::http;

std::optional<HttpRequest> fromWire(const http::request_header<>& head, std::string body) {
  HttpRequest req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  req.body = std::move(body);
  int hostCount = 0;
  for (const auto& f : head) {
    std::string name(f.name_string());
    if (equalsIgnoreCase(name, "Host")) ++hostCount;
    req.headers.emplace_back(std::move(name), std::string(f.value()));
  }
  std::string targetHost;
  if (hostCount > 1 || !parseTarget(req.target, targetHost, req.path)) return std::nullopt;
  req.host = !targetHost.empty() ? targetHost : std::string(req.header("Host").value_or(""));
  return req;
}

http::response<http::string_body> toWire(HttpResponse out, unsigned version, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(out.status), version};
  for (const auto& [k, v] : out.headers) res.insert(k, v);
  res.body() = std::move(out.body);
  res.prepare_payload();
  res.keep_alive(keepAlive);
  return res;
}

http::response<http::string_body> serverRefusal(http::status status, unsigned version,
                                                std::string text) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::move(text);
  res.prepare_payload();
  return res;
}

}  // namespace pavenor
