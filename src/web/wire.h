#pragma once
// Between Beast's messages and the transport-free request and reply: everything the server
// decides about a request's head without a socket, so that it can be driven from bytes alone.

#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <string>

#include "web/http.h"

namespace pavenor {

// The request behind a parsed head and the kept part of its body; nothing when the request
// must be refused with 400 (a target that is not an address, or more than one Host header).
// The Host is the authority of an absolute-form target, else the Host header.
std::optional<HttpRequest> fromWire(const boost::beast::http::request_header<>& head,
                                    std::string body);

// The reply as it goes out: status, headers in order, body and its length, and whether the
// connection stays open. A reply to HEAD carries the length of the body it leaves out.
boost::beast::http::response<boost::beast::http::string_body> toWire(HttpResponse out,
                                                                     unsigned version,
                                                                     bool keepAlive);

// A plain-text reply the server gives of its own (400, 431), after which it closes.
boost::beast::http::response<boost::beast::http::string_body> serverRefusal(
    boost::beast::http::status status, unsigned version, std::string text);

// The bytes `res` goes out as: its head, then its body unless the request was HEAD.
std::string wireBytes(const boost::beast::http::response<boost::beast::http::string_body>& res,
                      bool head);

// The bytes of the last reply, given again while replies come out the same: a reply that is
// polled over and over (the status) is then serialised once per change, not once per request,
// and goes out as one buffer. Used on one thread.
class ReplyBytes {
 public:
  // What toWire and wireBytes make of `out`, kept when it is small.
  std::shared_ptr<const std::string> operator()(HttpResponse out, unsigned version, bool keepAlive,
                                                bool head);

 private:
  static constexpr size_t kKeptBytes = 16384;  // larger replies are made afresh each time

  HttpResponse last_;
  unsigned version_ = 0;
  bool keepAlive_ = false;
  bool head_ = false;
  std::shared_ptr<const std::string> bytes_;
};

}  // namespace pavenor
