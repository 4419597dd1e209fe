#include "web/api_startup.h"

#include <mutex>

#include "core/autostart.h"
#include "web/exchange.h"
#include "web/replies.h"

namespace pavenor {

namespace {

constexpr const char* kStartupFailure = "Não foi possível alterar o início com o sistema: ";
constexpr const char* kStartupReadFailure = "Não foi possível verificar o início com o sistema: ";

// The system's own words go to the log; the panel gets the reason in plain Portuguese.
void sendFailure(Controller& c, HttpResponse& res, const StartupFailure& f, bool changing) {
  c.log.log("start with the system: " + f.Cause.Message);
  if (f.Refused) return plainError(res, 409, f.Reason);
  plainError(res, 500, (changing ? kStartupFailure : kStartupReadFailure) + f.Reason);
}

}  // namespace

void writeJson(JsonWriter& w, const StartupSwitch& v) {
  w.beginObject().member("enabled", v.Enabled).endObject();
}

JsonFields jsonFields(StartupSwitch& r) {
  JsonFields f;
  f.member("enabled", r.Enabled).required();
  return f;
}

void apiStartup(Controller& c, const HttpRequest& req, HttpResponse& res) {
  const bool store = req.method == "POST";
  if (!authorized(c.state, res, req, store ? "POST" : "GET")) return;
  StartupSwitch body;
  if (store) {
    if (auto read = readJSON(req, body); !read) return plainError(res, 400, read.error().Message);
  }
  // One change at a time, and a reading never sees half of one.
  std::lock_guard lock(c.state.mu);
  if (store) {
    if (auto changed = setStartWithSession(c.os, body.Enabled); !changed) {
      return sendFailure(c, res, changed.error(), true);
    }
  }
  const auto enabled = startsWithSession(c.os);
  if (!enabled) return sendFailure(c, res, enabled.error(), store);
  sendJSON(res, StartupSwitch{*enabled});
}

}  // namespace pavenor
