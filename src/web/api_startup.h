#pragma once
// Starting with the user's session: read the switch, or turn it on or off.

#include "core/controller.h"
#include "core/json_writer.h"
#include "web/http.h"
#include "web/json_reader.h"

namespace pavenor {

// The switch's state, as answered and as posted.
struct StartupSwitch {
  bool Enabled = false;
};

void writeJson(JsonWriter& w, const StartupSwitch& v);
JsonFields jsonFields(StartupSwitch& r);  // the one member, required

// "GET" answers whether the program starts with the session; "POST" registers or removes it
// and answers the state read back from the system.
void apiStartup(Controller& c, const HttpRequest& req, HttpResponse& res);

}  // namespace pavenor
