/*
 * Reads or replaces the automatic mode's setting. A new one passes the same rule checks as the
 * manual apply endpoints, is saved, and only then takes effect through `changeAutoSettings`.
 */
#include "web/api_auto.h"

#include <mutex>

#include "tuning/auto_mode.h"
#include "tuning/auto_settings.h"
#include "tuning/rules.h"
#include "web/api_actions.h"
#include "web/exchange.h"

namespace pavenor {

JsonFields jsonFields(AutoSettings& r) {
  JsonFields f;
  f.member("enabled", r.Enabled).required();
  // Only the nested object itself is required; its own members stay optional, as declared in
  // api_actions.cpp.
  f.member("profile", jsonFields(r.Profile)).required();
  f.member("discord", jsonFields(r.Discord)).required();
  return f;
}

void apiAuto(Controller& c, const HttpRequest& req, HttpResponse& res) {
  const bool store = req.method == "POST";
  if (!authorized(c.state, res, req, store ? "POST" : "GET")) return;
  if (!store) {
    std::lock_guard lock(c.state.mu);
    return sendJSON(res, c.state.autoSettings);
  }
  // Members left out of the nested objects read as zero values, as in the apply endpoints'
  // bodies, not as the defaults.
  AutoSettings body;
  body.Profile = {};
  body.Discord = {};
  if (auto read = readJSON(req, body); !read) return plainError(res, 400, read.error().Message);
  const AppliedProfile& p = body.Profile;
  // A profile named "Live estável" sent without flags reads as both off and is refused here, since
  // its rule wants both on.
  if (auto refused = profileRefusal(p.Name, p.Boost, p.Power)) {
    return plainError(res, 400, *refused);
  }
  if (auto refused = modeRefusal(body.Discord.Name, body.Discord.LowPriority)) {
    return plainError(res, 400, *refused);
  }
  std::lock_guard lock(c.state.mu);
  // `refuseUnsaved` answers the request itself when the save failed, and the running setting stays
  // as it was.
  if (refuseUnsaved(res, saveSettings(c, body),
                    "Não foi possível salvar a configuração automática: ")) {
    return;
  }
  changeAutoSettings(c.state, body);
  sendJSON(res, jsonReply{true,
                          body.Enabled ? "Modo automático ativado." : "Modo automático desativado.",
                          ""});
}

}  // namespace pavenor
