#pragma once
// The panel's action endpoints: apply a profile or a Discord mode, restore, restore and quit.

#include "core/controller.h"
#include "core/records.h"
#include "web/http.h"
#include "web/json_reader.h"

namespace pavenor {

// The apply endpoint's body has the members of an AppliedProfile; the Discord apply
// endpoint's body is a DiscordProfile.
JsonFields jsonFields(AppliedProfile& r);
JsonFields jsonFields(DiscordProfile& r);

// Once the program is ending, answers a request that would change a setting with a refusal
// (409, plain text) and gives true. The caller holds the state lock.
bool refuseWhileClosing(const State& s, HttpResponse& res);

void apiApply(Controller& c, const HttpRequest& req, HttpResponse& res);
void apiRestore(Controller& c, const HttpRequest& req, HttpResponse& res);
void apiExit(Controller& c, const HttpRequest& req, HttpResponse& res);
void apiDiscordApply(Controller& c, const HttpRequest& req, HttpResponse& res);
void apiDiscordRestore(Controller& c, const HttpRequest& req, HttpResponse& res);

}  // namespace pavenor
