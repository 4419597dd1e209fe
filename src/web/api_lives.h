#pragma once
// The record of past and running lives: the list, one live whole, and one live as CSV.

#include "core/controller.h"
#include "record/live_recorder.h"
#include "web/http.h"

namespace pavenor {

inline constexpr const char* kLivesPath = "/api/lives";

// Each takes the state lock itself; the caller must not hold it.
void apiLives(Controller& c, LiveRecorder& lives, const HttpRequest& req, HttpResponse& res);
// "/api/lives/<id>" and "/api/lives/<id>.csv".
void apiLive(Controller& c, LiveRecorder& lives, const HttpRequest& req, HttpResponse& res);

}  // namespace pavenor
