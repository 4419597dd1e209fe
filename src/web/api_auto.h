#pragma once
// The automatic mode's setting: read it, or store a new one.

#include "core/controller.h"
#include "core/records.h"
#include "web/http.h"
#include "web/json_reader.h"

namespace pavenor {

// The body of a new setting: every member required, each read as its own endpoint reads it.
JsonFields jsonFields(AutoSettings& r);

// "GET" answers the setting; "POST" checks, saves and then uses a new one.
void apiAuto(Controller& c, const HttpRequest& req, HttpResponse& res);

}  // namespace pavenor
