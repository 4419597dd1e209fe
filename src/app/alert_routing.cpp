/*
 * Passes each guardian alert to the record and the balloons, captured by reference and so needing
 * to outlive the subscription, and picks who observes a sample first.
 */
#include "app/alert_routing.h"

#include "guardian/alert_texts.h"

namespace pavenor {

void routeAlerts(Guardian& guardian, LiveRecorder& lives, AlertBalloons& balloons) {
  guardian.subscribe([&lives, &balloons](const Alert& a) {
    lives.note("alert", alertEventText(a));
    balloons.offer(a);
  });
}

void observeLiveAndAlerts(LiveRecorder& lives, Guardian& guardian, const Metrics& m,
                          bool fromSnapshot, std::string_view profile,
                          std::chrono::nanoseconds now) {
  // A zero LivePID counts as an end only in a sample taken from a snapshot.
  const bool ends = fromSnapshot && m.LivePID == 0;
  if (ends) guardian.observe(m, fromSnapshot, now);
  lives.observe(m, fromSnapshot, profile);
  if (!ends) guardian.observe(m, fromSnapshot, now);
}

}  // namespace pavenor
