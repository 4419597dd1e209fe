#pragma once
// Where the guardian's alerts go: each raise and each clear into the running live's record (an
// event of kind "alert"), each raise to a balloon from the notification icon.

#include <chrono>
#include <string_view>

#include "app/alert_balloons.h"
#include "core/records.h"
#include "guardian/guardian.h"
#include "record/live_recorder.h"

namespace pavenor {

// Before sampling starts.
void routeAlerts(Guardian& guardian, LiveRecorder& lives, AlertBalloons& balloons);

// After each stored sample, state lock held: the record and the guardian see it in the order that
// keeps a live's alerts inside its record (the clears at its end before the record ends, the
// raises of its first sample after it begins).
void observeLiveAndAlerts(LiveRecorder& lives, Guardian& guardian, const Metrics& m,
                          bool fromSnapshot, std::string_view profile,
                          std::chrono::nanoseconds now);

}  // namespace pavenor
