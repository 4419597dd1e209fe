#include "web/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

namespace pavenor {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Runs `ioc` until the operations started on it have completed.
void runPending(net::io_context& ioc) {
  ioc.restart();
  ioc.run();
}

struct Connection {
  net::io_context ioc;
  beast::tcp_stream stream{ioc};
  std::mutex mu;
  bool idle = true;  // waiting for the first byte of a request
  bool closing = false;
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Handler handler;
  std::function<void(const std::string&)> errorLog;
  ServerLimits limits;
  net::io_context acceptIoc;
  tcp::acceptor acceptor{acceptIoc};
  net::steady_timer retryTimer{acceptIoc};
  std::mutex mu;
  std::condition_variable idleCv;
  std::set<std::shared_ptr<Connection>> connections;
  bool shuttingDown = false;

  void accept() {
    auto conn = std::make_shared<Connection>();
    acceptor.async_accept(
        conn->stream.socket(), [self = shared_from_this(), conn](beast::error_code ec) {
          if (ec) {
            std::lock_guard lock(self->mu);
            if (self->shuttingDown || ec == net::error::operation_aborted) return;
            if (self->errorLog)
              self->errorLog("http: Accept error: " + ec.message() + "; retrying");
            self->retryTimer.expires_after(std::chrono::milliseconds(100));
            self->retryTimer.async_wait([self](beast::error_code) { self->accept(); });
            return;
          }
          {
            std::lock_guard lock(self->mu);
            if (self->shuttingDown) return;
            self->connections.insert(conn);
          }
          std::thread([self, conn] { self->serveConnection(conn); }).detach();
          self->accept();
        });
  }

  void finish(const std::shared_ptr<Connection>& conn) {
    beast::error_code ec;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    conn->stream.socket().close(ec);
    std::lock_guard lock(mu);
    connections.erase(conn);
    idleCv.notify_all();
  }

  // Marks the connection idle or busy; false when it should close instead of waiting.
  bool setIdle(Connection& conn, bool idle) {
    std::lock_guard lock(conn.mu);
    conn.idle = idle;
    return !(idle && conn.closing);
  }

  void writeRaw(Connection& conn, unsigned version, http::status status, const std::string& text) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.body() = text;
    res.prepare_payload();
    conn.stream.expires_after(std::chrono::seconds(5));
    beast::error_code ec;
    http::async_write(conn.stream, res, [&](beast::error_code e, size_t) { ec = e; });
    runPending(conn.ioc);
  }

  // Ends our direction, then reads and discards what the client still sends until it closes
  // too or the linger limit passes. Closing with unread bytes pending would send a reset,
  // which can destroy the reply before the client has read it.
  void lingerClose(Connection& conn) {
    if (!setIdle(conn, true)) return;  // shutting down: no waiting
    beast::error_code ec;
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    conn.stream.expires_after(limits.linger);  // one deadline for all the reads below
    char sink[8192];
    while (!ec) {
      conn.stream.async_read_some(net::buffer(sink), [&](beast::error_code e, size_t) { ec = e; });
      runPending(conn.ioc);
    }
  }

  void serveConnection(const std::shared_ptr<Connection>& conn) {
    bool linger = false;  // the connection ends with a request not read to its end
    beast::flat_buffer buf;
    auto headerStart = Clock::now();  // a new connection's first header is due from accept
    bool first = true;
    for (;;) {
      if (!setIdle(*conn, true)) break;
      if (buf.size() == 0) {
        beast::error_code ec;
        size_t n = 0;
        if (first) {
          conn->stream.expires_at(headerStart + limits.headerRead);
        } else {
          conn->stream.expires_after(limits.idle);
        }
        conn->stream.async_read_some(buf.prepare(4096), [&](beast::error_code e, size_t got) {
          ec = e;
          n = got;
        });
        runPending(conn->ioc);
        if (ec) break;
        buf.commit(n);
        if (!first) headerStart = Clock::now();
      }
      setIdle(*conn, false);
      first = false;

      http::request_parser<http::buffer_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // drained below, never kept
      beast::error_code ec;
      conn->stream.expires_at(headerStart + limits.headerRead);
      http::async_read_header(conn->stream, buf, parser,
                              [&](beast::error_code e, size_t) { ec = e; });
      runPending(conn->ioc);
      if (ec == http::error::header_limit) {
        writeRaw(*conn, 11, http::status::request_header_fields_too_large,
                 "431 Request Header Fields Too Large");
        linger = true;
        break;
      }
      if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
          ec == net::error::eof || ec == net::error::operation_aborted ||
          ec == net::error::connection_reset) {
        break;
      }
      if (ec) {
        writeRaw(*conn, 11, http::status::bad_request, "400 Bad Request");
        linger = true;
        break;
      }

      // The body: keep what an endpoint may read, drain a bounded rest, else close afterwards.
      std::string kept;
      size_t total = 0;
      bool drained = true;
      char chunk[8192];
      while (!parser.is_done()) {
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        conn->stream.expires_after(limits.idle);
        http::async_read(conn->stream, buf, parser, [&](beast::error_code e, size_t) { ec = e; });
        runPending(conn->ioc);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) break;
        const size_t got = sizeof chunk - parser.get().body().size;
        if (kept.size() < kBodyKeepLimit) {
          kept.append(chunk, std::min(got, kBodyKeepLimit - kept.size()));
        }
        total += got;
        if (total > kBodyKeepLimit + limits.drainBytes) {
          drained = false;
          break;
        }
      }
      if (ec) break;
      conn->stream.expires_never();

      const auto& msg = parser.get();
      HttpRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      req.body = std::move(kept);
      int hostCount = 0;
      for (const auto& f : msg) {
        req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        if (beast::iequals(f.name_string(), "Host")) ++hostCount;
      }
      std::string targetHost;
      if (hostCount > 1 || !parseTarget(req.target, targetHost, req.path)) {
        writeRaw(*conn, msg.version(), http::status::bad_request, "400 Bad Request");
        linger = !drained;
        break;
      }
      req.host = !targetHost.empty() ? targetHost : std::string(req.header("Host").value_or(""));

      HttpResponse out;
      handler(req, out);

      http::response<http::string_body> res{static_cast<http::status>(out.status), msg.version()};
      for (const auto& [k, v] : out.headers) res.insert(k, v);
      res.body() = std::move(out.body);
      res.prepare_payload();
      bool keep = msg.keep_alive() && drained;
      {
        std::lock_guard lock(conn->mu);
        keep = keep && !conn->closing;
      }
      res.keep_alive(keep);
      http::response_serializer<http::string_body> sr{res};
      if (req.method == "HEAD") {
        http::async_write_header(conn->stream, sr, [&](beast::error_code e, size_t) { ec = e; });
      } else {
        http::async_write(conn->stream, sr, [&](beast::error_code e, size_t) { ec = e; });
      }
      runPending(conn->ioc);
      if (ec) break;
      if (!keep) {
        linger = !drained;
        break;
      }
    }
    if (linger) lingerClose(*conn);
    finish(conn);
  }
};

HttpServer::HttpServer(std::function<void(const std::string&)> errorLog, ServerLimits limits)
    : impl_(std::make_shared<Impl>()) {
  impl_->errorLog = std::move(errorLog);
  impl_->limits = limits;
}

HttpServer::~HttpServer() = default;

std::expected<std::string, Error> HttpServer::listen() {
  beast::error_code ec;
  const tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return std::unexpected(Error::system(static_cast<uint32_t>(ec.value()),
                                         "listen tcp 127.0.0.1:0: " + ec.message()));
  const auto local = impl_->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(Error::text(ec.message()));
  return "127.0.0.1:" + std::to_string(local.port());
}

std::expected<void, Error> HttpServer::serve(Handler handler) {
  impl_->handler = std::move(handler);
  impl_->accept();
  impl_->acceptIoc.run();
  return {};
}

void HttpServer::shutdown(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto impl = impl_;
  std::set<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(impl->mu);
    impl->shuttingDown = true;
    conns = impl->connections;
  }
  net::post(impl->acceptIoc, [impl] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->retryTimer.cancel();
  });
  for (const auto& conn : conns) {
    std::lock_guard lock(conn->mu);
    conn->closing = true;
    if (conn->idle) {
      net::post(conn->ioc, [conn] {
        beast::error_code ec;
        conn->stream.socket().cancel(ec);
      });
    }
  }
  std::unique_lock lock(impl->mu);
  impl->idleCv.wait_until(lock, deadline, [&] { return impl->connections.empty(); });
}

}  // namespace pavenor
