#include "web/server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include "os/net.h"
#include "web/error_throttle.h"
#include "web/wire.h"

namespace pavenor {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string serverErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return socketErrorText(ec.value());
  return ec.message();
}

namespace {

constexpr size_t kChunkBytes = 8192;
constexpr size_t kFirstRead = 1024;
constexpr auto kRefusalWrite = std::chrono::seconds(5);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr auto kAcceptRetryMost = std::chrono::seconds(1);

std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Threads that run handlers which may block. Queued jobs are bounded by the connections: each
// connection has at most one request being handled.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  // Starts up to `count` threads; gives how many started.
  size_t start(size_t count, const std::function<void(const std::string&)>& onError) {
    for (size_t i = 0; i < count; ++i) {
      try {
        std::thread([self = shared_from_this()] { self->work(); }).detach();
        std::lock_guard lock(mu_);
        ++running_;
      } catch (const std::exception& e) {
        onError(e.what());
        break;
      }
    }
    std::lock_guard lock(mu_);
    return running_;
  }

  // False when no worker runs: the caller then does the job itself.
  bool submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (running_ == 0 || stopping_) return false;
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }

  // Idle workers end; one still in a handler ends when it returns (it is detached, so a
  // handler that holds on cannot delay the program's exit).
  void stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();  // jobs catch what their handler throws
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t running_ = 0;
  bool stopping_ = false;
};

class Session;

// What the listener, the sessions and shutdown share. Lives as long as any of them.
struct Core : std::enable_shared_from_this<Core> {
  Handler handler;
  BlockingPredicate mayBlock;
  ServerLimits limits;
  ErrorThrottle errors;
  ReplyBytes replyBytes;  // on the I/O thread
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer retryTimer{ioc};
  Clock::duration retryDelay = kAcceptRetry;
  std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>();

  // Open sessions, the one waiting longest first. Touched on the I/O thread, read by
  // shutdown(), emptied as sessions end (possibly on a worker): hence the lock.
  std::mutex mu;
  std::condition_variable emptied;
  std::list<Session*> sessions;
  bool closing = false;
  std::atomic<bool> served = false;  // serve() has returned

  explicit Core(std::function<void(const std::string&)> errorLog, ServerLimits l)
      : limits(l), errors(std::move(errorLog)) {}

  void accept();
  void onAccept(const beast::error_code& ec, tcp::socket socket);
  bool makeRoom();
  void beginShutdown();
  void handle(std::shared_ptr<Session> session, HttpRequest req);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class Phase { Waiting, Reading, Handling, Writing, Lingering };

  Session(std::shared_ptr<Core> core, tcp::socket socket)
      : core_(std::move(core)), stream_(std::move(socket)) {}
  ~Session() { unlist(); }

  // Registers the session (the newest waiting) and reads its first request.
  void start() {
    {
      std::lock_guard lock(core_->mu);
      pos_ = core_->sessions.insert(core_->sessions.end(), this);
      listed_ = true;
    }
    headerStart_ = Clock::now();  // a new connection's first header is due from accept
    waitForRequest();
  }

  Phase phase() const { return phase_; }

  // Closes at once; pending operations end with an error and drop the session.
  void abort() {
    beast::error_code ec;
    stream_.socket().close(ec);
    unlist();
  }

  // Called by the core when the reply to a handled request is ready.
  void reply(HttpResponse out) {
    if (!stream_.socket().is_open()) return finish();
    bool keep = keepAlive_ && drained_;
    {
      std::lock_guard lock(core_->mu);
      keep = keep && !core_->closing;
    }
    out_ = core_->replyBytes(std::move(out), version_, keep, head_);
    setPhase(Phase::Writing, false);
    stream_.expires_never();
    // Straight to the socket: with no deadline the stream's own bookkeeping buys nothing.
    net::async_write(stream_.socket(), net::buffer(*out_),
                     [self = shared_from_this(), keep](beast::error_code ec, size_t) {
                       self->out_.reset();
                       if (ec) return self->finish();
                       if (!keep) return self->closeAfterReply(!self->drained_);
                       self->first_ = false;
                       self->waitForRequest();
                     });
  }

  void fail() { finish(); }

 private:
  void setPhase(Phase p, bool newestWaiting) {
    std::lock_guard lock(core_->mu);
    phase_ = p;
    if (newestWaiting && listed_)
      core_->sessions.splice(core_->sessions.end(), core_->sessions, pos_);
  }

  void unlist() {
    std::lock_guard lock(core_->mu);
    if (!listed_) return;
    core_->sessions.erase(pos_);
    listed_ = false;
    core_->emptied.notify_all();
  }

  bool closing() {
    std::lock_guard lock(core_->mu);
    return core_->closing;
  }

  void finish() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
    unlist();
  }

  char* chunk() {
    if (!chunk_) chunk_ = std::make_unique<char[]>(kChunkBytes);
    return chunk_.get();
  }

  // Before each request: the first byte of it, unless one is already buffered.
  void waitForRequest() {
    if (closing()) return finish();
    setPhase(Phase::Waiting, true);
    if (buffer_.size() > 0) {
      headerStart_ = Clock::now();
      return readHeader();
    }
    if (first_) {
      stream_.expires_at(headerStart_ + core_->limits.headerRead);
    } else {
      // A kept-alive connection may wait for long: it keeps nothing of the last exchange.
      parser_.reset();
      kept_ = std::string();
      chunk_.reset();
      buffer_.shrink_to_fit();
      stream_.expires_after(core_->limits.idle);
    }
    // A small first read: the header reader takes the rest, growing the buffer as needed.
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->finish();
                              self->buffer_.commit(n);
                              if (!self->first_) self->headerStart_ = Clock::now();
                              self->readHeader();
                            });
  }

  void readHeader() {
    setPhase(Phase::Reading, false);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_->limits.headerBytes));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // drained, never kept
    // The whole header has usually come with the first read: parsed at once, as the header
    // reader would, it needs no deadline and no further turn of the I/O loop.
    beast::error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec != http::error::need_more) return onHeader(ec);
    stream_.expires_at(headerStart_ + core_->limits.headerRead);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return refuse(11, http::status::request_header_fields_too_large,
                    "431 Request Header Fields Too Large", true);
    }
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset) {
      return finish();
    }
    if (ec) return refuse(11, http::status::bad_request, "400 Bad Request", true);
    kept_.clear();
    total_ = 0;
    drained_ = true;
    readBody();
  }

  // The body: keep what an endpoint may read, drain a bounded rest, else close afterwards.
  void readBody() {
    if (parser_->is_done()) return dispatch();
    parser_->get().body().data = chunk();
    parser_->get().body().size = kChunkBytes;
    stream_.expires_after(core_->limits.idle);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec == http::error::need_buffer) ec = {};
                       if (ec) return self->finish();
                       const size_t got = kChunkBytes - self->parser_->get().body().size;
                       if (self->kept_.size() < kBodyKeepLimit) {
                         self->kept_.append(self->chunk_.get(),
                                            std::min(got, kBodyKeepLimit - self->kept_.size()));
                       }
                       self->total_ += got;
                       if (self->total_ > kBodyKeepLimit + self->core_->limits.drainBytes) {
                         self->drained_ = false;
                         return self->dispatch();
                       }
                       self->readBody();
                     });
  }

  void dispatch() {
    stream_.expires_never();
    const auto& head = parser_->get();
    version_ = head.version();
    keepAlive_ = head.keep_alive();
    auto req = fromWire(head, std::move(kept_));
    if (!req) return refuse(version_, http::status::bad_request, "400 Bad Request", !drained_);
    head_ = req->method == "HEAD";
    setPhase(Phase::Handling, false);
    core_->handle(shared_from_this(), std::move(*req));
  }

  // A reply of the server's own, after which the connection closes.
  void refuse(unsigned version, http::status status, const char* text, bool linger) {
    setPhase(Phase::Writing, false);
    out_ =
        std::make_shared<const std::string>(wireBytes(serverRefusal(status, version, text), false));
    stream_.expires_after(kRefusalWrite);
    net::async_write(stream_, net::buffer(*out_),
                     [self = shared_from_this(), linger](beast::error_code, size_t) {
                       self->closeAfterReply(linger);
                     });
  }

  // After a request not read to its end: ends our direction, then reads and discards what the
  // client still sends until it closes too or the linger limit passes. Closing with unread
  // bytes pending would send a reset, which can destroy the reply before the client read it.
  void closeAfterReply(bool linger) {
    if (!linger || closing()) return finish();
    setPhase(Phase::Lingering, false);
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return finish();
    stream_.expires_after(core_->limits.linger);  // one deadline for all the reads below
    discard();
  }

  void discard() {
    stream_.async_read_some(net::buffer(chunk(), kChunkBytes),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->finish();
                              self->discard();
                            });
  }

  std::shared_ptr<Core> core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::unique_ptr<char[]> chunk_;  // body and linger reads, made when first needed
  std::string kept_;
  size_t total_ = 0;
  bool drained_ = true;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool head_ = false;
  bool first_ = true;
  Clock::time_point headerStart_;
  std::shared_ptr<const std::string> out_;  // the reply being written
  Phase phase_ = Phase::Waiting;            // under core_->mu
  std::list<Session*>::iterator pos_;
  bool listed_ = false;
};

void Core::accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    self->onAccept(ec, std::move(socket));
  });
}

void Core::onAccept(const beast::error_code& ec, tcp::socket socket) {
  {
    std::lock_guard lock(mu);
    if (closing) return;
  }
  if (ec == net::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors (or memory): free the connection idle longest and wait a little
    // longer each time, so a flood can neither spin this thread nor keep the panel out.
    if (ec == net::error::no_descriptors ||
        ec == boost::system::errc::too_many_files_open_in_system ||
        ec == net::error::no_buffer_space || ec == net::error::no_memory) {
      makeRoom();
      retryDelay = std::min<Clock::duration>(retryDelay * 2, kAcceptRetryMost);
    } else {
      retryDelay = kAcceptRetry;
    }
    errors.report("accept", "http: Accept error: " + serverErrorText(ec) + "; retrying");
    retryTimer.expires_after(retryDelay);
    retryTimer.async_wait([self = shared_from_this()](beast::error_code) { self->accept(); });
    return;
  }
  retryDelay = kAcceptRetry;
  (void)keepSocketFromChildren(static_cast<uint64_t>(socket.native_handle()));
  bool room = true;
  {
    std::lock_guard lock(mu);
    room = sessions.size() < limits.maxConnections;
  }
  try {
    if (room || makeRoom()) {
      std::make_shared<Session>(shared_from_this(), std::move(socket))->start();
    }
  } catch (...) {
    errors.report("session",
                  "http: cannot serve a connection: " + exceptionText(std::current_exception()));
  }
  beast::error_code ignored;
  socket.close(ignored);  // still open only when refused: a moved-from socket is closed
  accept();
}

// Closes the session that has waited longest without a request being handled; false when
// every session is handling one.
bool Core::makeRoom() {
  Session* victim = nullptr;
  {
    std::lock_guard lock(mu);
    for (Session* s : sessions) {
      if (s->phase() != Session::Phase::Handling) {
        victim = s;
        break;
      }
    }
  }
  if (!victim) return false;
  victim->abort();
  return true;
}

void Core::handle(std::shared_ptr<Session> session, HttpRequest req) {
  const bool offload = !mayBlock || mayBlock(req);
  // The guard keeps the I/O thread running while a worker holds the request: during shutdown
  // nothing else may be pending, and the reply still has to be written.
  auto job = [self = shared_from_this(), session, req = std::move(req),
              work = net::make_work_guard(ioc)](bool onIoThread) mutable {
    HttpResponse out;
    std::exception_ptr failed;
    try {
      self->handler(req, out);
    } catch (...) {
      failed = std::current_exception();
    }
    auto answer = [self, session, failed, out = std::move(out)]() mutable {
      if (failed) {
        self->errors.report("handler", "http: handler error: " + exceptionText(failed));
        return session->fail();
      }
      session->reply(std::move(out));
    };
    // On the I/O thread the reply goes out at once; a worker hands it over.
    if (onIoThread) {
      answer();
    } else {
      net::post(self->ioc, std::move(answer));
    }
    work.reset();
  };
  if (offload && pool->submit([job]() mutable { job(false); })) return;
  job(true);
}

void Core::beginShutdown() {
  beast::error_code ec;
  acceptor.close(ec);
  retryTimer.cancel();
  std::vector<Session*> idle;
  {
    std::lock_guard lock(mu);
    for (Session* s : sessions) {
      const auto p = s->phase();
      if (p == Session::Phase::Waiting || p == Session::Phase::Lingering) idle.push_back(s);
    }
  }
  for (Session* s : idle) s->abort();
}

}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<Core> core;
};

HttpServer::HttpServer(std::function<void(const std::string&)> errorLog, ServerLimits limits)
    : impl_(std::make_shared<Impl>()) {
  impl_->core = std::make_shared<Core>(std::move(errorLog), limits);
}

// Once serving has ended, completes what the I/O context still holds (each operation holds
// the server), so that nothing outlives it.
HttpServer::~HttpServer() {
  auto core = impl_->core;
  core->pool->stop();
  if (!core->served) return;
  core->ioc.restart();
  net::post(core->ioc, [core] {
    core->beginShutdown();
    std::vector<Session*> rest;
    {
      std::lock_guard lock(core->mu);
      rest.assign(core->sessions.begin(), core->sessions.end());
    }
    for (Session* s : rest) s->abort();
  });
  for (int round = 0; round < 100 && core->ioc.poll() > 0; ++round) {
  }
}

std::expected<std::string, Error> HttpServer::listen() {
  Core& core = *impl_->core;
  if (const auto files = raiseOpenFileLimit()) {
    core.limits.maxConnections =
        std::min<size_t>(core.limits.maxConnections, std::max<uint64_t>(*files / 2, 8));
  }
  beast::error_code ec;
  const tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), 0);
  core.acceptor.open(ep.protocol(), ec);
  if (!ec) (void)keepSocketFromChildren(static_cast<uint64_t>(core.acceptor.native_handle()));
  if (!ec) core.acceptor.bind(ep, ec);
  if (!ec) core.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return std::unexpected(Error::system(static_cast<uint32_t>(ec.value()),
                                         "listen tcp 127.0.0.1:0: " + serverErrorText(ec)));
  const auto local = core.acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(Error::text(serverErrorText(ec)));
  return "127.0.0.1:" + std::to_string(local.port());
}

std::expected<void, Error> HttpServer::serve(Handler handler, BlockingPredicate mayBlock) {
  auto core = impl_->core;
  core->handler = std::move(handler);
  core->mayBlock = std::move(mayBlock);
  core->pool->start(core->limits.workers, [&](const std::string& why) {
    core->errors.report("thread", "http: cannot start a worker thread: " + why);
  });
  core->accept();
  // Nothing thrown in a completion handler may end the server: it is logged and serving goes
  // on (the operation that threw is dropped with its connection).
  for (;;) {
    try {
      core->ioc.run();
      core->served = true;
      return {};
    } catch (...) {
      core->errors.report("io", "http: serving error: " + exceptionText(std::current_exception()));
    }
  }
}

void HttpServer::shutdown(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto core = impl_->core;
  {
    std::lock_guard lock(core->mu);
    core->closing = true;
  }
  net::post(core->ioc, [core] { core->beginShutdown(); });
  {
    std::unique_lock lock(core->mu);
    core->emptied.wait_until(lock, deadline, [&] { return core->sessions.empty(); });
  }
  core->ioc.stop();  // connections still busy are abandoned
}

}  // namespace pavenor
