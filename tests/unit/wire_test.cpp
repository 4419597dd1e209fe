/*
 * Checks the conversion between HTTP messages on the wire and the program's own request and reply
 * types, in both directions. Incoming heads go through Beast's parser and then fromWire, which
 * yields a request or nothing when the head is to be refused. Outgoing replies go through toWire,
 * and their exact bytes are compared, since header order, the length and the connection header are
 * all part of what is checked. The last tests build on that: wireBytes must match Beast's own
 * stream output, and ReplyBytes must match wireBytes while reusing its previous result for an
 * identical reply.
 */
#include "web/wire.h"

#include <gtest/gtest.h>

#include <sstream>

namespace pavenor {
namespace {

namespace http = boost::beast::http;

// Parses one request head from bytes, as the server's parser would.
std::optional<HttpRequest> parse(const std::string& head, std::string body = "") {
  // With empty_body the parser handles the head alone, so the body is handed to fromWire
  // separately. The head must end with its blank line or is_header_done stays false.
  http::request_parser<http::empty_body> parser;
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(parser.is_header_done());
  return fromWire(parser.get(), std::move(body));
}

TEST(WireTest, RequestHeadBecomesTheRequest) {
  struct Case {
    std::string target, hostLines;
    std::optional<std::string> host, path;  // nothing: refused with 400
  };
  const Case cases[] = {
      {"/", "Host: 127.0.0.1:80\r\n", "127.0.0.1:80", "/"},
      {"/static/a%20b.js?x=%zz", "Host: h\r\n", "h", "/static/a b.js"},
      {"/", "", "", "/"},
      {"http://127.0.0.1:9/api/status?q", "Host: evil\r\n", "127.0.0.1:9", "/api/status"},
      {"HTTP://h:1", "", "h:1", "/"},
      {"http://h?q", "", "h", "/"},
      {"/", "Host: a\r\nhOsT: a\r\n", std::nullopt, std::nullopt},  // two Host headers
      {"http://h/", "Host: a\r\nHost: b\r\n", std::nullopt, std::nullopt},
      {"ftp://h/", "", std::nullopt, std::nullopt},
      {"*", "Host: h\r\n", std::nullopt, std::nullopt},
      {"/%4", "Host: h\r\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto req = parse("GET " + c.target + " HTTP/1.1\r\n" + c.hostLines + "\r\n");
    // Both optionals of a case are set or empty together, so checking path here also makes the
    // later *c.host valid.
    ASSERT_EQ(req.has_value(), c.path.has_value()) << c.target << " " << c.hostLines;
    if (!req) continue;
    EXPECT_EQ(req->host, *c.host) << c.target;
    EXPECT_EQ(req->path, *c.path) << c.target;
    EXPECT_EQ(req->target, c.target);
  }
}

// Beast keeps the arrival order, except that a repeated name joins its first occurrence.
TEST(WireTest, HeadersKeepTheirOrderAndTheBodyIsPassedOn) {
  const auto req = parse(
      "POST /api/select HTTP/1.1\r\nX-B: 2\r\nHost: h\r\nx-a: 1\r\nX-B: 3\r\n"
      "Content-Length: 2\r\n\r\n",
      "{}");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  const HeaderList expected = {
      {"X-B", "2"}, {"X-B", "3"}, {"Host", "h"}, {"x-a", "1"}, {"Content-Length", "2"}};
  EXPECT_EQ(req->headers, expected);
  // The header arrived as "x-a", so this lookup has to ignore case.
  EXPECT_EQ(req->header("X-A"), "1");
  EXPECT_EQ(req->body, "{}");
}

std::string bytes(const http::response<http::string_body>& res) {
  std::ostringstream out;
  out << res;
  return out.str();
}

TEST(WireTest, ReplyGoesOutWithItsHeadersInOrderAndItsLength) {
  HttpResponse out;
  out.status = 403;
  out.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-A", "1"}, {"X-A", "2"}};
  out.body = "Não\n";
  // The length counts UTF-8 bytes, not characters: "Não\n" is 1 + 2 + 1 + 1 = 5. HTTP/1.1
  // connections persist by default, so keep-alive adds no Connection header.
  EXPECT_EQ(bytes(toWire(out, 11, true)),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nX-A: 1\r\n"
            "X-A: 2\r\nContent-Length: 5\r\n\r\nNão\n");
  EXPECT_EQ(bytes(toWire(out, 11, false)),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nX-A: 1\r\n"
            "X-A: 2\r\nContent-Length: 5\r\nConnection: close\r\n\r\nNão\n");
  // HTTP/1.0 keeps the connection only when asked to.
  const auto old = bytes(toWire(out, 10, true));
  EXPECT_NE(old.find("Connection: keep-alive\r\n"), std::string::npos) << old;
  EXPECT_EQ(bytes(serverRefusal(http::status::request_header_fields_too_large, 11,
                                "431 Request Header Fields Too Large")),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\nContent-Length: 35\r\n\r\n"
            "431 Request Header Fields Too Large");
}

// The bytes written are the serializer's: the whole reply, or its head alone for HEAD.
TEST(WireTest, WireBytesAreTheSerializersAndHeadLeavesOutTheBody) {
  HttpResponse out;
  out.headers = {{"Content-Type", "application/json; charset=utf-8"},
                 {"Cache-Control", "no-store"}};
  // 20000 characters plus the newline give the Content-Length of 20001 expected below, which the
  // head must still announce for HEAD.
  out.body = std::string(20000, 'x') + "\n";  // larger than one buffer of the serializer
  const auto res = toWire(out, 11, true);
  const std::string whole = bytes(res);
  EXPECT_EQ(wireBytes(res, false), whole);
  // The 4 keeps the blank line that ends the head.
  const std::string head = whole.substr(0, whole.find("\r\n\r\n") + 4);
  EXPECT_EQ(wireBytes(res, true), head);
  EXPECT_NE(head.find("Content-Length: 20001\r\n"), std::string::npos) << head;
}

// Kept bytes are given again only for the same reply on the same terms; any difference in
// status, a header, the body, the version, keep-alive or HEAD makes them afresh.
TEST(WireTest, ReplyBytesAreKeptOnlyForTheSameReply) {
  struct Step {
    int status;
    HeaderList headers;
    std::string body;
    unsigned version;
    bool keepAlive, head, sameAsLast;
  };
  const HeaderList json = {{"Content-Type", "application/json"}};
  const HeaderList other = {{"Content-Type", "application/json"}, {"X-A", "1"}};
  const std::string big(20000, 'b');
  // Up to the large bodies, each step repeats the one before or changes a single input, so a
  // comparison that ignored that input would show up as a wrongly shared pointer.
  const Step steps[] = {
      {200, json, "{\"a\":1}\n", 11, true, false, false},
      {200, json, "{\"a\":1}\n", 11, true, false, true},
      {200, json, "{\"a\":2}\n", 11, true, false, false},
      {200, json, "{\"a\":2}\n", 11, true, false, true},
      {403, json, "{\"a\":2}\n", 11, true, false, false},
      {403, other, "{\"a\":2}\n", 11, true, false, false},
      {403, other, "{\"a\":2}\n", 11, false, false, false},
      {403, other, "{\"a\":2}\n", 10, false, false, false},
      {403, other, "{\"a\":2}\n", 10, false, true, false},
      {403, other, "{\"a\":2}\n", 10, false, true, true},
      {200, json, big, 11, true, false, false},
      {200, json, big, 11, true, false, false},  // too large to keep
  };
  ReplyBytes memo;
  // Holding the previous result keeps its string alive, so newly made bytes cannot land at the
  // same address and pass for reused ones.
  std::shared_ptr<const std::string> last;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    HttpResponse out;
    out.status = s.status;
    out.headers = s.headers;
    out.body = s.body;
    const auto got = memo(out, s.version, s.keepAlive, s.head);
    ASSERT_TRUE(got);
    // The content is checked on every step, reused or not, so stale bytes fail here; the pointer
    // comparison below tells whether they were reused.
    EXPECT_EQ(*got, wireBytes(toWire(out, s.version, s.keepAlive), s.head)) << "step " << i;
    EXPECT_EQ(got == last, s.sameAsLast) << "step " << i;
    last = got;
  }
}

}  // namespace
}  // namespace pavenor
