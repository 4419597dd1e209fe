/*
 * Answers the full speed switch, or saves a new value and applies it to the running tree. One
 * `FullSpeedSwitch` serves as request body and reply, so support is filled in before either path.
 */
#include "web/api_fullspeed.h"

#include <mutex>

#include "tuning/auto_settings.h"
#include "tuning/full_speed.h"
#include "web/api_actions.h"
#include "web/exchange.h"
#include "web/replies.h"

namespace pavenor {

void writeJson(JsonWriter& w, const FullSpeedSwitch& v) {
  w.beginObject().member("enabled", v.Enabled);
  if (!v.Supported) w.member("supported", false);
  if (!v.Warning.empty()) w.member("warning", v.Warning);
  w.endObject();
}

JsonFields jsonFields(FullSpeedSwitch& r) {
  JsonFields f;
  f.member("enabled", r.Enabled).required();
  return f;
}

void apiFullSpeed(Controller& c, const HttpRequest& req, HttpResponse& res) {
  const bool store = req.method == "POST";
  if (!authorized(c.state, res, req, store ? "POST" : "GET")) return;
  FullSpeedSwitch body;
  body.Supported = c.os.offersPowerThrottling();
  if (store) {
    if (auto read = readJSON(req, body); !read) return plainError(res, 400, read.error().Message);
    // Only turning it on is refused; turning it off is accepted on every system.
    if (body.Enabled && !body.Supported) return plainError(res, 400, kFullSpeedUnsupported);
  }
  std::lock_guard lock(c.state.mu);
  if (!store) {
    body.Enabled = c.state.optionalSettings.fullSpeedOn();
    return sendJSON(res, body);
  }
  // Placed after the GET answer, so the switch can still be read while the program is closing.
  if (refuseWhileClosing(c.state, res)) return;
  // Edits a copy, so a failed save leaves the setting in use untouched.
  OptionalSettings next = c.state.optionalSettings;
  next.FullSpeed = body.Enabled;
  if (refuseUnsaved(res, saveSettings(c, c.state.autoSettings, next),
                    "Não foi possível salvar a configuração da velocidade máxima: ")) {
    return;
  }
  // Runs only once the choice is saved; what it could not do goes back as the warning.
  body.Warning = switchFullSpeed(c, body.Enabled);
  sendJSON(res, body);
}

}  // namespace pavenor
