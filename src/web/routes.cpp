/*
 * Requests run through one chain: a wrapper that gives back an unused lock hold, the Host check
 * with the security headers, then the route table, which hands the request to a single handler.
 * stateWaiters is asked before that chain and may already take the state lock for it. The handlers
 * keep the controller and the file tree by reference, and the recorder and guardian by pointer, so
 * all four must outlive the returned handler. The table is filled once in buildRoutes and only
 * read while serving.
 */
#include "web/routes.h"

#include "web/api_actions.h"
#include "web/api_auto.h"
#include "web/api_fullspeed.h"
#include "web/api_health.h"
#include "web/api_lives.h"
#include "web/api_read.h"
#include "web/api_startup.h"
#include "web/exchange.h"
#include "web/replies.h"

namespace pavenor {

namespace {

constexpr const char* kNotFound = "404 page not found";
constexpr const char* kStaticPrefix = "/static/";
constexpr std::string_view kApiPrefix = "/api/";

}  // namespace

void Router::operator()(const HttpRequest& req, HttpResponse& res) const {
  if (auto it = exact_.find(req.path); it != exact_.end()) return it->second(req, res);
  // Descending order puts a longer prefix before a shorter one that it starts with, so the first
  // match is the longest: "/a/b/" is tried before "/a/".
  for (const auto& [p, h] : prefixes_) {
    if (req.path.starts_with(p)) return h(req, res);
  }
  if (fallback_) return fallback_(req, res);
  plainError(res, 404, kNotFound);
}

Handler secHeaders(std::string listener, Handler next) {
  return [listener = std::move(listener), next = std::move(next)](const HttpRequest& req,
                                                                  HttpResponse& res) {
    if (req.host != listener) {
      plainError(res, 403, "Host inválido");
      return;
    }
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
    // Sources not listed are blocked, inline scripts and styles included, so the page must load
    // both as files from its own origin.
    res.set("Content-Security-Policy",
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src 'self'; font-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
            "form-action 'none'");
    next(req, res);
  };
}

Handler pageHandler(const FileTree& tree, std::string token) {
  return [&tree, token = std::move(token)](const HttpRequest& req, HttpResponse& res) {
    // As the fallback this sees every unmatched path, so unknown API paths end here as 404
    // whatever their method.
    if (req.path != "/") return plainError(res, 404, kNotFound);
    if (req.method != "GET") return plainError(res, 405, "Método inválido");
    const auto page = tree.read("index.html");
    if (!page) return plainError(res, 500, "Arquivos indisponíveis");
    std::string text(*page);
    static constexpr std::string_view placeholder = "__TOKEN__";
    // The search resumes behind the inserted token, so a token that contained the placeholder
    // could not loop forever: a match at 100 with a 32-byte token continues at 132.
    for (size_t pos = text.find(placeholder); pos != std::string::npos;
         pos = text.find(placeholder, pos + token.size())) {
      text.replace(pos, placeholder.size(), token);
    }
    res.set("Content-Type", "text/html; charset=utf-8");
    // The body now holds the session token, so no cache may keep it.
    res.set("Cache-Control", "no-store");
    res.status = 200;
    res.body = std::move(text);
  };
}

// Only the text from the last dot counts, and letter case matters: "app.min.js" gives ".js", while
// "APP.JS" or a name without a dot falls to the last line. With nosniff set, browsers refuse to
// run a script sent with that type.
std::string contentTypeFor(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/vnd.microsoft.icon";
  return "application/octet-stream";
}

Handler staticHandler(const FileTree& tree) {
  return [&tree](const HttpRequest& req, HttpResponse& res) {
    if (!req.path.starts_with(kStaticPrefix)) return plainError(res, 404, kNotFound);
    if (req.method != "GET" && req.method != "HEAD") {
      res.set("Allow", "GET, HEAD");
      return plainError(res, 405, "Método inválido");
    }
    const std::string name = req.path.substr(std::string_view(kStaticPrefix).size());
    const auto file = name.empty() ? std::nullopt : tree.read(name);
    if (!file) return plainError(res, 404, kNotFound);
    res.set("Content-Type", contentTypeFor(name));
    res.status = 200;
    res.body = std::string(*file);
  };
}

Handler buildRoutes(Controller& c, const FileTree& tree, const std::string& listener,
                    LiveRecorder* lives, Guardian* guardian) {
  auto router = std::make_shared<Router>();
  // The token is copied here, so it must be set before the routes are built.
  router->fallback(pageHandler(tree, c.state.token));
  router->prefix(kStaticPrefix, staticHandler(tree));
  const auto endpoint = [&c](void (*op)(Controller&, const HttpRequest&, HttpResponse&)) {
    return [&c, op](const HttpRequest& req, HttpResponse& res) { op(c, req, res); };
  };
  // The shared pointer keeps one cache across all status requests, even when the handler is
  // copied.
  router->exact("/api/status",
                [&c, cache = std::make_shared<StatusCache>()](
                    const HttpRequest& req, HttpResponse& res) { apiStatus(c, *cache, req, res); });
  router->exact("/api/select", endpoint(apiSelect));
  router->exact("/api/gpu", endpoint(apiGPU));
  router->exact("/api/diagnostics", endpoint(apiDiagnostics));
  router->exact("/api/apply", endpoint(apiApply));
  router->exact("/api/restore", endpoint(apiRestore));
  router->exact("/api/exit", endpoint(apiExit));
  router->exact("/api/discord/apply", endpoint(apiDiscordApply));
  router->exact("/api/discord/restore", endpoint(apiDiscordRestore));
  router->exact("/api/auto", endpoint(apiAuto));
  router->exact("/api/startup", endpoint(apiStartup));
  router->exact("/api/fullspeed", endpoint(apiFullSpeed));
  if (lives) {
    const auto recorded = [&c, lives](auto op) {
      return
          [&c, lives, op](const HttpRequest& req, HttpResponse& res) { op(c, *lives, req, res); };
    };
    router->exact(kLivesPath, recorded(apiLives));
    // The added slash sends only paths below kLivesPath here; the bare path is matched exactly
    // above.
    router->prefix(std::string(kLivesPath) + "/", recorded(apiLive));
  }
  if (guardian) {
    const auto withGuardian = [&c, guardian](auto op) {
      return [&c, guardian, op](const HttpRequest& req, HttpResponse& res) {
        op(c, *guardian, req, res);
      };
    };
    router->exact(kHealthPath, withGuardian(apiHealth));
    router->exact(kAlertsPath, withGuardian(apiAlerts));
  }
  Handler guarded = secHeaders(
      listener, [router](const HttpRequest& req, HttpResponse& res) { (*router)(req, res); });
  return
      [guarded = std::move(guarded), &mu = c.state.mu](const HttpRequest& req, HttpResponse& res) {
        // A hold `stateWaiters` took for this request and no endpoint took up (a refusal, a wrong
        // method) is given back, whatever happens.
        struct Release {
          StateMutex& mu;
          ~Release() { mu.dropHold(); }
        } release{mu};
        guarded(req, res);
      };
}

std::function<bool(const HttpRequest&)> stateWaiters(Controller& c, std::string listener) {
  return [&state = c.state, listener = std::move(listener)](const HttpRequest& req) {
    // These checks come before tryHold, so a request that fails one never takes the lock. Past
    // them, a POST gives true without trying the lock, a GET gives true when the lock is busy, and
    // false when it was free and is now held.
    if (!req.path.starts_with(kApiPrefix) || req.host != listener ||
        req.header(kTokenHeader) != state.token) {
      return false;
    }
    // A reading takes the lock once; when it is free now, it is held for the handler, which then
    // runs at once on this thread instead of being handed to a worker.
    return !(req.method == "GET" && state.mu.tryHold());
  };
}

}  // namespace pavenor
