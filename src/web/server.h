#pragma once
// The loopback HTTP/1.1 server: one thread per connection, so a handler waiting for the state
// lock never stalls another connection.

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
};

class HttpServer {
 public:
  explicit HttpServer(std::function<void(const std::string&)> errorLog, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1 on a port the system chooses; gives "127.0.0.1:<port>".
  std::expected<std::string, Error> listen();
  // Accepts and serves with `handler` until shutdown() is called.
  std::expected<void, Error> serve(Handler handler);
  // Stops accepting, closes idle connections and waits up to `limit` for requests in progress;
  // connections still busy after that are abandoned.
  void shutdown(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pavenor
