#pragma once
// Full speed for the LIVE Studio tree: read the switch, or turn it on or off.

#include <string>

#include "core/controller.h"
#include "core/json_writer.h"
#include "web/http.h"
#include "web/json_reader.h"

namespace pavenor {

// The switch as answered; the body posted is its first member alone, required.
struct FullSpeedSwitch {
  bool Enabled = false;
  bool Supported = true;  // sent only as false: the system has no power throttling to set
  std::string Warning;    // sent only when not empty: what turning it on or off could not do
};

void writeJson(JsonWriter& w, const FullSpeedSwitch& v);
JsonFields jsonFields(FullSpeedSwitch& r);

// "GET" answers the switch; "POST" sets it and brings the LIVE Studio tree in line at once.
// Turning it on where the system cannot is refused (400).
void apiFullSpeed(Controller& c, const HttpRequest& req, HttpResponse& res);

}  // namespace pavenor
