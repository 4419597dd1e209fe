#pragma once
// The loopback HTTP/1.1 server. Every connection is served asynchronously on one I/O thread, so
// a waiting connection costs no thread; handlers that may wait for the state lock run on a
// small pool of workers, so that no connection stalls another.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "os/error.h"
#include "web/http.h"

namespace pavenor {

struct ServerLimits {
  std::chrono::milliseconds headerRead{5000};  // whole header, from its first byte
  std::chrono::milliseconds idle{35000};       // between kept-alive requests
  size_t headerBytes = 65536;
  size_t drainBytes = 1 << 20;  // body bytes read past what is kept, before closing instead
  // After a reply to a request that was not read to its end: how long the rest is discarded
  // before closing, so that the close does not reset the connection under the unread reply.
  std::chrono::milliseconds linger{2000};
  // Simultaneous connections. The panel needs a handful (a browser opens up to six per host);
  // the cap bounds descriptors and memory whatever a local client does (a waiting connection
  // costs a few KiB, so 1,024 stay within a few MiB), and is lowered to half the open-file limit
  // so the log, the journal, /proc and child pipes always find descriptors. It is set well above
  // what a browser needs because every connection closed to make room tends to come straight
  // back: a cap that ordinary clients reach turns them into a stream of reconnections.
  // At the cap the connection that has waited longest without a request being handled closes.
  size_t maxConnections = 1024;
  // Threads that run handlers which may wait for the state lock: one tuning operation holds it
  // for up to ~15 s, the rest of the panel's requests must still find a thread meanwhile.
  size_t workers = 4;
};

// Whether handling a request may block (wait for a lock): such requests go to the workers,
// the others are handled on the I/O thread at once.
using BlockingPredicate = std::function<bool(const HttpRequest&)>;

// A socket or Boost error as the server logs it: system codes in the program's own system
// message form (UTF-8, US English first on Windows), Boost's own codes in Boost's text.
std::string serverErrorText(const boost::system::error_code& ec);

class HttpServer {
 public:
  explicit HttpServer(std::function<void(const std::string&)> errorLog, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Raises the open-file limit where the system has one, then binds 127.0.0.1 on a port the
  // system chooses; gives "127.0.0.1:<port>".
  std::expected<std::string, Error> listen();
  // Accepts and serves with `handler` until shutdown() is called. Requests for which `mayBlock`
  // is true (every request when it is empty) are handled on the workers.
  std::expected<void, Error> serve(Handler handler, BlockingPredicate mayBlock = {});
  // Stops accepting, closes idle connections and waits up to `limit` for requests in progress;
  // connections still busy after that are abandoned.
  void shutdown(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pavenor
