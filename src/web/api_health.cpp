/*
 * Reports the network figures and alerts, and switches the alerts on or off. The read handler
 * copies everything into a `healthReply` under the lock, and the writers here turn that copy into
 * JSON. Storing the switch saves it first, then updates the state and the `Guardian`.
 */
#include "web/api_health.h"

#include <mutex>

#include "core/state.h"
#include "core/timefmt.h"
#include "sampling/counters.h"
#include "tuning/auto_settings.h"
#include "web/exchange.h"
#include "web/replies.h"

namespace pavenor {

namespace {

// Null for `LinkKind::None`, which the writer below sends as a JSON null rather than as a name.
const char* linkName(LinkKind link) {
  switch (link) {
    case LinkKind::Wifi:
      return "wifi";
    case LinkKind::Ethernet:
      return "ethernet";
    case LinkKind::Other:
      return "other";
    case LinkKind::None:
      break;
  }
  return nullptr;
}

}  // namespace

JsonFields jsonFields(alertsRequest& r) {
  return JsonFields().member("enabled", r.Enabled).required();
}

void writeJson(JsonWriter& w, const NetworkFigures& v) {
  w.beginObject()
      .member("upMbps", roundOneDecimal(v.UpMbps))
      .member("downMbps", roundOneDecimal(v.DownMbps))
      .key("retransmitPercent");
  // An absent percentage is sent as null, which keeps "not measured" apart from a measured 0.
  if (v.RetransmitPercent) {
    w.value(roundOneDecimal(*v.RetransmitPercent));
  } else {
    w.null();
  }
  w.key("link");
  if (const char* name = linkName(v.Link)) {
    w.value(name);
  } else {
    w.null();
  }
  w.endObject();
}

// Nests the reply as "network" beside "alerts", the latter holding "enabled", "active" and
// "recent"; the two `endObject` calls close "alerts" and then the whole reply.
void writeJson(JsonWriter& w, const healthReply& v) {
  w.beginObject().key("network");
  writeJson(w, v.Network);
  w.key("alerts").beginObject().member("enabled", v.Enabled).key("active");
  writeJson(w, v.Active);
  w.key("recent");
  writeJson(w, v.Recent);
  w.endObject().endObject();
}

void apiHealth(Controller& c, Guardian& g, const HttpRequest& req, HttpResponse& res) {
  if (!authorized(c.state, res, req, "GET")) return;
  healthReply reply;
  {
    // The lock covers only the copying and ends with this block, so a slow client cannot hold it
    // while the reply is sent.
    StateReadLock lock(c.state.mu);
    reply = healthReply{c.state.latest.Network, g.enabled(), g.active(), g.recent()};
  }
  sendJSON(res, reply);
}

void apiAlerts(Controller& c, Guardian& g, const HttpRequest& req, HttpResponse& res) {
  if (!authorized(c.state, res, req, "POST")) return;
  alertsRequest body;
  if (auto read = readJSON(req, body); !read) return plainError(res, 400, read.error().Message);
  std::lock_guard lock(c.state.mu);
  OptionalSettings next = c.state.optionalSettings;
  next.Alerts = body.Enabled;
  // On a failed save neither the state nor the `Guardian` changes, so both keep matching the
  // stored setting.
  if (refuseUnsaved(res, saveSettings(c, c.state.autoSettings, next),
                    "Não foi possível salvar a configuração dos alertas: ")) {
    return;
  }
  c.state.optionalSettings = next;
  g.setEnabled(body.Enabled, rfc3339(c.os.localNow()));
  sendJSON(res, jsonReply{true, body.Enabled ? "Alertas ativados." : "Alertas desativados.", ""});
}

}  // namespace pavenor
