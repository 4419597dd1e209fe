#pragma once
// The guardian's endpoints: the network figures and the alerts, and the alerts' switch.

#include <vector>

#include "core/controller.h"
#include "core/json_writer.h"
#include "core/records.h"
#include "guardian/guardian.h"
#include "web/http.h"
#include "web/json_reader.h"

namespace pavenor {

inline constexpr const char* kHealthPath = "/api/health";
inline constexpr const char* kAlertsPath = "/api/alerts";

struct healthReply {
  NetworkFigures Network;
  bool Enabled = true;
  std::vector<Alert> Active;
  std::vector<Alert> Recent;
};

struct alertsRequest {
  bool Enabled = false;
};

JsonFields jsonFields(alertsRequest& r);

// "link" is "wifi", "ethernet", "other" or null; figures rounded to one decimal.
void writeJson(JsonWriter& w, const NetworkFigures& v);
void writeJson(JsonWriter& w, const healthReply& v);

// Each takes the state lock itself; the caller must not hold it.
void apiHealth(Controller& c, Guardian& g, const HttpRequest& req, HttpResponse& res);
// Stores the switch in settings.json, then switches.
void apiAlerts(Controller& c, Guardian& g, const HttpRequest& req, HttpResponse& res);

}  // namespace pavenor
