#include "web/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "os/net.h"
#include "support/wait.h"

namespace pavenor {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

// A server on a thread of its own, with a handler the test scripts and a log it can read.
class ServerTest : public ::testing::Test {
 protected:
  void start(ServerLimits limits, Handler handler, BlockingPredicate mayBlock = {}) {
    server_ = std::make_unique<HttpServer>(
        [this](const std::string& line) {
          std::lock_guard lock(mu_);
          log_.push_back(line);
        },
        limits);
    const auto address = server_->listen();
    ASSERT_TRUE(address) << address.error().Message;
    port_ = static_cast<unsigned short>(std::stoi(address->substr(address->find(':') + 1)));
    serving_ = std::thread([this, handler = std::move(handler), mayBlock]() mutable {
      (void)server_->serve(std::move(handler), std::move(mayBlock));
    });
  }

  void TearDown() override {
    if (!server_) return;
    server_->shutdown(std::chrono::seconds(3));
    serving_.join();
  }

  tcp::socket connect() {
    tcp::socket s(ioc_);
    s.connect({net::ip::make_address_v4("127.0.0.1"), port_});
    return s;
  }

  // Sends one request on `s` and reads its reply; status 0 when the server closed instead.
  static http::response<http::string_body> exchange(tcp::socket& s, const std::string& path,
                                                    bool keepAlive = false) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: h\r\n" +
                            (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
    http::response<http::string_body> res;
    boost::system::error_code ec;
    net::write(s, net::buffer(req), ec);
    if (ec) {
      res.result(0u);
      return res;
    }
    boost::beast::flat_buffer buf;
    http::read(s, buf, res, ec);
    if (ec) {
      res = {};
      res.result(0u);
    }
    return res;
  }

  // True once the server has closed `s` (reads end), false if it sent anything.
  static bool closedByServer(tcp::socket& s) {
    char c;
    boost::system::error_code ec;
    const size_t n = s.read_some(net::buffer(&c, 1), ec);
    return n == 0 && ec;
  }

  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  net::io_context ioc_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  unsigned short port_ = 0;
  std::mutex mu_;
  std::vector<std::string> log_;
};

Handler echoPath() {
  return [](const HttpRequest& req, HttpResponse& res) {
    res.status = 200;
    res.body = req.path;
  };
}

TEST_F(ServerTest, AtTheCapTheConnectionWaitingLongestMakesRoom) {
  ServerLimits limits;
  limits.maxConnections = 3;
  start(limits, echoPath());
  auto oldest = connect();
  auto served = connect();
  // Served once: now it waits for its next request, newer than the one that never sent any.
  EXPECT_EQ(exchange(served, "/a", true).body(), "/a");
  auto quiet = connect();
  auto panel = connect();  // the fourth: the oldest waiting one has to go
  EXPECT_EQ(exchange(panel, "/panel").body(), "/panel");
  EXPECT_TRUE(closedByServer(oldest));
  EXPECT_EQ(exchange(served, "/b").body(), "/b");
  EXPECT_EQ(exchange(quiet, "/c").body(), "/c");
  EXPECT_TRUE(log().empty());
}

TEST_F(ServerTest, BlockedHandlersNeitherStallTheRestNorExceedTheWorkers) {
  ServerLimits limits;
  limits.workers = 2;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  int running = 0, most = 0;
  start(
      limits,
      [&](const HttpRequest& req, HttpResponse& res) {
        if (req.path == "/block") {
          {
            std::lock_guard lock(mu);
            most = std::max(most, ++running);
          }
          released.wait();
          std::lock_guard lock(mu);
          --running;
        }
        res.status = 200;
        res.body = req.path;
      },
      [](const HttpRequest& req) { return req.path == "/block"; });

  std::vector<tcp::socket> blocked;
  std::vector<std::future<http::response<http::string_body>>> replies;
  for (int i = 0; i < 4; ++i) blocked.push_back(connect());
  for (auto& s : blocked)
    replies.push_back(std::async(std::launch::async, [&s] { return exchange(s, "/block"); }));
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return running == 2;
  }));
  // Every worker is held, two more requests queue behind them; the rest is served at once.
  for (const std::string path : {"/", "/static/app.js", "/api-not"}) {
    auto s = connect();
    EXPECT_EQ(exchange(s, path).body(), path);
  }
  release.set_value();
  for (auto& r : replies) EXPECT_EQ(r.get().body(), "/block");
  EXPECT_EQ(most, 2);
}

TEST_F(ServerTest, AThrowingHandlerClosesItsConnectionAndIsLoggedOnce) {
  start(ServerLimits{}, [](const HttpRequest& req, HttpResponse& res) {
    if (req.path == "/throw") throw std::runtime_error("boom");
    res.status = 200;
    res.body = req.path;
  });
  for (int i = 0; i < 20; ++i) {
    auto s = connect();
    EXPECT_EQ(exchange(s, "/throw").result_int(), 0u);
  }
  auto s = connect();
  EXPECT_EQ(exchange(s, "/after").body(), "/after");
  EXPECT_EQ(log(), std::vector<std::string>{"http: handler error: boom"});
}

TEST_F(ServerTest, ShutdownClosesWaitingConnectionsAndLetsARequestInProgressFinish) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered = false;
  // A handler that waits runs on a worker, as the program's lock-taking ones do; the I/O thread
  // stays free to close the waiting connection.
  start(
      ServerLimits{},
      [&](const HttpRequest& req, HttpResponse& res) {
        if (req.path == "/slow") {
          entered = true;
          released.wait();
        }
        res.status = 200;
        res.body = req.path;
      },
      [](const HttpRequest& req) { return req.path == "/slow"; });
  auto waiting = connect();
  EXPECT_EQ(exchange(waiting, "/first", true).body(), "/first");  // now waits for its next one
  auto busy = connect();
  auto reply = std::async(std::launch::async, [&] { return exchange(busy, "/slow", true); });
  ASSERT_TRUE(testing::eventually([&] { return entered.load(); }));
  auto stopping =
      std::async(std::launch::async, [&] { server_->shutdown(std::chrono::seconds(30)); });
  EXPECT_TRUE(closedByServer(waiting));
  release.set_value();
  const auto res = reply.get();
  EXPECT_EQ(res.body(), "/slow");
  EXPECT_FALSE(res.keep_alive());  // no further request is taken while closing
  stopping.get();
  serving_.join();
  server_.reset();
}

TEST(ServerErrorTextTest, SystemCodesReadAsTheSystemsOtherMessages) {
  const auto inUse = net::error::make_error_code(net::error::address_in_use);
  EXPECT_EQ(serverErrorText(inUse), socketErrorText(inUse.value()));
  EXPECT_EQ(serverErrorText(net::error::make_error_code(net::error::eof)), "End of file");
}

}  // namespace
}  // namespace pavenor
