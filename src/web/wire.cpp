/*
 * Turns a parsed request head into the server's own request, and a reply back into the bytes to
 * send. The reply passes through toWire for its fields and then wireBytes for the text; ReplyBytes
 * runs both only when a reply differs from the one it holds. That held reply is the only state
 * kept between calls.
 */
#include "web/wire.h"

namespace pavenor {

namespace beast = boost::beast;
namespace http = beast::http;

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
  // No Host header at all is accepted: unless the target names a host, the request's host is then
  // empty.
  if (hostCount > 1 || !parseTarget(req.target, targetHost, req.path)) return std::nullopt;
  req.host = !targetHost.empty() ? targetHost : std::string(req.header("Host").value_or(""));
  return req;
}

http::response<http::string_body> toWire(HttpResponse out, unsigned version, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(out.status), version};
  // insert keeps repeated names as separate fields, where set would replace the earlier one.
  for (const auto& [k, v] : out.headers) res.insert(k, v);
  res.body() = std::move(out.body);
  // Takes the length from the body, so the body must be in place first.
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

std::string wireBytes(const http::response<http::string_body>& res, bool head) {
  http::response_serializer<http::string_body> sr{res};
  // Splitting makes the serializer give the head on its own, so a HEAD reply can stop before any
  // body byte.
  sr.split(head);
  std::string out;
  out.reserve(res.body().size() + 512);
  beast::error_code ec;
  while (!(head ? sr.is_header_done() : sr.is_done())) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (const auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
      }
      // Without consuming, next would offer the same bytes again and the loop would not end.
      sr.consume(beast::buffer_bytes(buffers));
    });
    if (ec) throw beast::system_error(ec);
  }
  return out;
}

std::shared_ptr<const std::string> ReplyBytes::operator()(HttpResponse out, unsigned version,
                                                          bool keepAlive, bool head) {
  // bytes_ is tested first because the initial fields could otherwise match an empty reply.
  if (bytes_ && version == version_ && keepAlive == keepAlive_ && head == head_ &&
      out.status == last_.status && out.body == last_.body && out.headers == last_.headers) {
    return bytes_;
  }
  // The key is copied before `out` is moved away. A 16,383-byte body passes here, but with its
  // head it exceeds 16,384 and is not kept, unless the request was HEAD.
  const bool small = out.body.size() < kKeptBytes;
  HttpResponse key = small ? out : HttpResponse{};
  auto made = std::make_shared<const std::string>(
      wireBytes(toWire(std::move(out), version, keepAlive), head));
  if (small && made->size() <= kKeptBytes) {
    last_ = std::move(key);
    version_ = version;
    keepAlive_ = keepAlive;
    head_ = head;
    bytes_ = made;
  } else {
    last_ = {};
    bytes_.reset();
  }
  return made;
}

}  // namespace pavenor
