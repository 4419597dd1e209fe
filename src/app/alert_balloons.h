#pragma once
// The guardian's raises as balloons from the notification icon: at most one every 30 s, and none
// while the user asked not to be disturbed (a full-screen game or presentation, busy, quiet
// time); such an alert is only listed, in the panel and the live's record. The guardian tells
// with the state lock held, so the decision and the balloon run on a task of their own, outside
// it: asking the shell and showing the balloon never wait on the lock nor make it wait.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "guardian/alert.h"
#include "os/os.h"

namespace pavenor {

inline constexpr std::chrono::seconds kBalloonGap{30};

class AlertBalloons {
 public:
  // Runs a task off the caller's thread (a detached thread of its own in the program).
  using Launch = std::function<void(std::function<void()>)>;

  AlertBalloons(Os& os, Launch launch) : os_(os), launch_(std::move(launch)) {}

  // A guardian listener (state lock held): a raise becomes a balloon task; a clear shows nothing.
  void offer(const Alert& a);

 private:
  // Outside the state lock: the balloon, unless unwelcome now or one was shown within the gap.
  void show(const std::string& text);

  Os& os_;
  Launch launch_;
  std::mutex mu_;  // over shownAt_, for tasks that may overlap
  std::optional<std::chrono::nanoseconds> shownAt_;
};

}  // namespace pavenor
