#pragma once
// The outer Host check, the route table, the page and the static files.

#include <map>
#include <string>

#include "core/controller.h"
#include "web/assets.h"
#include "web/http.h"

namespace pavenor {

class LiveRecorder;
class Guardian;

// Paths matched exactly, then by prefix (longest first), then the fallback.
class Router {
 public:
  void exact(std::string path, Handler h) { exact_[std::move(path)] = std::move(h); }
  void prefix(std::string prefix, Handler h) { prefixes_[std::move(prefix)] = std::move(h); }
  void fallback(Handler h) { fallback_ = std::move(h); }
  void operator()(const HttpRequest& req, HttpResponse& res) const;

 private:
  std::map<std::string, Handler> exact_;
  std::map<std::string, Handler, std::greater<>> prefixes_;  // longer prefixes sort first
  Handler fallback_;
};

// Refuses any request whose Host is not `listener` byte for byte, and puts the security
// headers on every reply it lets through.
Handler secHeaders(std::string listener, Handler next);

// "/" and everything no other route takes: the page with the session token written into it.
Handler pageHandler(const FileTree& tree, std::string token);

// "/static/<name>": the named file of the tree.
Handler staticHandler(const FileTree& tree);

// Content type for a file name, by its extension.
std::string contentTypeFor(std::string_view name);

// The complete route table behind secHeaders. It gives back a state-lock hold that
// `stateWaiters` took for the request and its endpoint did not take up. The record of lives is
// served when `lives` is given, the guardian's health and switch when `guardian` is.
Handler buildRoutes(Controller& c, const FileTree& tree, const std::string& listener,
                    LiveRecorder* lives = nullptr, Guardian* guardian = nullptr);

// Which requests the route table may answer only after waiting for the state lock: those for an
// API path that pass the Host and token checks, unless the request is a GET and the lock is free
// now, in which case the lock is held for its handler on the calling thread (the route table
// must then handle the request on that thread, next). Everything else (the page, static files,
// 404s, Host and token refusals) reads only what never changes after start-up, so the server
// answers it at once, even while a tuning operation holds the lock.
std::function<bool(const HttpRequest&)> stateWaiters(Controller& c, std::string listener);

}  // namespace pavenor
