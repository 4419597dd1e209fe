#include "web/api_startup.h"

#include <mutex>

#include "core/autostart.h"
#include "web/exchange.h"
#include "web/replies.h"

namespace pavenor {

namespace {

constexpr const char* kStartupFailure = "Não foi possível alterar o início com o sistema: ";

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
      return plainError(res, 500, kStartupFailure + changed.error().Message);
    }
  }
  const auto enabled = startsWithSession(c.os);
  if (!enabled) return plainError(res, 500, kStartupFailure + enabled.error().Message);
  sendJSON(res, StartupSwitch{*enabled});
}

}  // namespace pavenor
