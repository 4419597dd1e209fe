/*
 * Sends requests straight into the route table, without a socket, and checks status, body and
 * headers. The Host check comes first, then the path, then the method, and replies past the Host
 * check carry the security headers. The last tests cover the predicate asked before routing: it
 * tells whether a request may have to wait for the state lock, and for a reading it may take that
 * lock itself, so predicate and routes must then run on one thread.
 */
#include "web/routes.h"

#include <gtest/gtest.h>

#include <future>
#include <utility>

#include "fakes/fake_os.h"
#include "support/common_values.h"

namespace pavenor {
namespace {

using testing::kListener;

// The placeholder stands twice in the page to show that more than its first occurrence is
// replaced.
const EmbeddedFile kRouteFiles[] = {
    {"index.html", "<meta content=\"__TOKEN__\"><p>__TOKEN__</p>"},
    {"app.js", "let a = 1;"},
    {"styles.css", "body{}"},
};

// Builds a fresh controller and route table for each test. Members are initialised in the order
// they are declared, so the state, the fake system and the log must stay above the controller, and
// the controller and the tree above the routes built from them.
class RoutesTest : public ::testing::Test {
 protected:
  // Splits the target as a server would before calling the routes. An authority found in the
  // target replaces the host argument, so a test can make the two disagree.
  HttpResponse get(const std::string& target, const std::string& method = "GET",
                   const std::string& host = kListener) {
    HttpRequest req;
    req.method = method;
    req.target = target;
    std::string targetHost;
    EXPECT_TRUE(parseTarget(target, targetHost, req.path));
    req.host = targetHost.empty() ? host : targetHost;
    HttpResponse res;
    routes(req, res);
    return res;
  }

  testing::FakeOs os;
  Logger log{os};
  State state{"abc123", "/data"};
  Controller controller{state, os, log, 4};
  FileTree tree{kRouteFiles};
  Handler routes = buildRoutes(controller, tree, kListener);
};

TEST_F(RoutesTest, ForeignHostIsRefusedWithoutSecurityHeaders) {
  // The match is exact: another name, another port, a missing port, an empty value and a trailing
  // blank are each refused.
  for (const std::string host :
       {"localhost:5123", "127.0.0.1:5124", "127.0.0.1", "", "127.0.0.1:5123 "}) {
    const auto res = get("/", "GET", host);
    EXPECT_EQ(res.status, 403) << host;
    EXPECT_EQ(res.body, "Host inválido\n");
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(res.header("X-Frame-Options"));
    EXPECT_FALSE(res.header("Content-Security-Policy"));
  }
  // The authority of an absolute-form target counts, whatever the Host header says.
  EXPECT_EQ(get("http://localhost:5123/", "GET", kListener).status, 403);
  EXPECT_EQ(get("http://127.0.0.1:5123/", "GET", "evil").status, 200);
}

TEST_F(RoutesTest, PageCarriesTokenAndHeaders) {
  // The query is cut off before routing, so both targets reach the same page.
  for (const std::string target : {"/", "/?x=1"}) {
    const auto res = get(target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "<meta content=\"abc123\"><p>abc123</p>");
    EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(res.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(res.header("Content-Security-Policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
              "connect-src 'self'; font-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
              "form-action 'none'");
  }
}

TEST_F(RoutesTest, PageRefusals) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // Method names are case-sensitive, so "get" gives 405. An unknown path gives 404 even with POST,
  // because the path is looked up before the method matters, and the page is not reachable under
  // its file name.
  const Case cases[] = {
      {"HEAD", "/", 405, "Método inválido\n"},
      {"POST", "/", 405, "Método inválido\n"},
      {"get", "/", 405, "Método inválido\n"},
      {"GET", "/index.html", 404, "404 page not found\n"},
      {"GET", "/api/status/", 404, "404 page not found\n"},
      {"GET", "/api/unknown", 404, "404 page not found\n"},
      {"POST", "/nothing", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    const auto res = get(c.target, c.method);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("X-Frame-Options"), "DENY");  // behind the Host check: headers on
  }
}

TEST_F(RoutesTest, StaticFilesWithTheirTypes) {
  auto res = get("/static/app.js");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "let a = 1;");
  EXPECT_EQ(res.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(res.header("Content-Security-Policy").has_value(), true);
  res = get("/static/styles.css");
  EXPECT_EQ(res.header("Content-Type"), "text/css; charset=utf-8");
  // %73 is "s"; the path is decoded before the file is looked up.
  EXPECT_EQ(get("/static/%73tyles.css").body, "body{}");
  for (const std::string missing : {"/static/nope.js", "/static/", "/static/../index.html"}) {
    res = get(missing);
    EXPECT_EQ(res.status, 404) << missing;
    EXPECT_EQ(res.body, "404 page not found\n");
  }
}

TEST(HttpTarget, Forms) {
  std::string host, path;
  // The broken escape %zz does no harm after the "?", as the query is dropped undecoded, while %20
  // in the path becomes a blank.
  ASSERT_TRUE(parseTarget("/a%20b?c=%zz", host, path));
  EXPECT_EQ(path, "/a b");
  EXPECT_EQ(host, "");
  ASSERT_TRUE(parseTarget("HTTP://127.0.0.1:80/x?y", host, path));
  EXPECT_EQ(host, "127.0.0.1:80");
  EXPECT_EQ(path, "/x");
  // An absolute target without a path means the root.
  ASSERT_TRUE(parseTarget("http://h:1", host, path));
  EXPECT_EQ(path, "/");
  // An escape cut short in the path makes the whole target invalid.
  EXPECT_FALSE(parseTarget("/bad%2", host, path));
  EXPECT_FALSE(parseTarget("*", host, path));
  EXPECT_FALSE(parseTarget("ftp://h/", host, path));
}

}  // namespace
}  // namespace pavenor

namespace pavenor {
namespace {

// These requests use POST, for which an admitted API path answers true even though the lock is
// free. Admission needs the right host, the right token and the /api/ prefix; /api/unknown passes
// because the predicate does not look at which endpoint exists.
TEST_F(RoutesTest, OnlyAdmittedApiRequestsMayWaitForTheStateLock) {
  const auto waits = stateWaiters(controller, kListener);
  struct Case {
    std::string path, host, token;
    bool waits;
  };
  const Case cases[] = {
      {"/api/status", kListener, "abc123", true},
      {"/api/apply", kListener, "abc123", true},
      {"/api/unknown", kListener, "abc123", true},
      {"/api/status", kListener, "abc12", false},
      {"/api/status", kListener, "", false},
      {"/api/status", "localhost:5123", "abc123", false},
      {"/", kListener, "abc123", false},
      {"/static/app.js", kListener, "abc123", false},
      {"/apix", kListener, "abc123", false},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = "POST";
    req.path = c.path;
    req.host = c.host;
    // An empty token stands for a request without the header.
    if (!c.token.empty()) req.headers.emplace_back("x-pavenor-token", c.token);
    EXPECT_EQ(waits(req), c.waits) << c.path << " " << c.host << " " << c.token;
  }
}

// A reading finds the state lock free: it is held for the route table on the same thread, which
// answers at once and gives the lock back, whether or not an endpoint took it up.
TEST_F(RoutesTest, AReadingWithTheStateLockFreeRunsAtOnceAndGivesTheLockBack) {
  const auto waits = stateWaiters(controller, kListener);
  // Probes from another thread, because the thread that holds a mutex cannot learn by try_lock
  // whether others could take it. get() waits for the probe, so its own brief lock is gone before
  // the result is used.
  const auto lockableElsewhere = [&] {
    return std::async(std::launch::async,
                      [&] {
                        if (!state.mu.try_lock()) return false;
                        state.mu.unlock();
                        return true;
                      })
        .get();
  };
  // The second path answers 405 to GET, so no endpoint does its work there, yet the lock must
  // still be given back.
  for (const auto& [path, status] : {std::pair{"/api/status", 200}, {"/api/apply", 405}}) {
    HttpRequest req;
    req.method = "GET";
    req.path = path;
    req.host = kListener;
    req.headers.emplace_back("x-pavenor-token", "abc123");
    // False means more than "no wait" here: the call has taken the lock for this thread, and the
    // routes call below has to follow to free it.
    ASSERT_FALSE(waits(req)) << path;
    EXPECT_FALSE(lockableElsewhere()) << path;  // held for this thread's handler
    HttpResponse res;
    routes(req, res);
    EXPECT_EQ(res.status, status) << path;
    EXPECT_TRUE(lockableElsewhere()) << path;
  }
  // Busy: the reading waits for it on a worker, and nothing is held.
  std::promise<void> locked, release;
  auto holder = std::async(std::launch::async, [&] {
    std::lock_guard lock(state.mu);
    locked.set_value();
    release.get_future().wait();
  });
  // Without this wait the predicate could run before the holder has the lock and find it free.
  locked.get_future().wait();
  HttpRequest req;
  req.method = "GET";
  req.path = "/api/status";
  req.host = kListener;
  req.headers.emplace_back("x-pavenor-token", "abc123");
  // EXPECT lets the test go on to release the holder. Leaving early would hang, since the future's
  // destructor waits for a task that still waits for release.
  EXPECT_TRUE(waits(req));
  release.set_value();
  holder.get();
  EXPECT_TRUE(lockableElsewhere());
}

}  // namespace
}  // namespace pavenor
