#include "app/alert_balloons.h"

namespace pavenor {

void AlertBalloons::offer(const Alert& a) {
  if (!a.Active) return;
  try {
    launch_([this, text = a.Text] { show(text); });
  } catch (...) {
    // No thread could be started: the alert is still listed, only its balloon is lost.
  }
}

void AlertBalloons::show(const std::string& text) {
  std::lock_guard lock(mu_);
  const auto now = os_.monotonicNow();
  if (shownAt_ && now - *shownAt_ < kBalloonGap) return;
  if (os_.notificationsUnwelcome()) return;
  shownAt_ = now;
  os_.trayNotify(text);
}

}  // namespace pavenor
