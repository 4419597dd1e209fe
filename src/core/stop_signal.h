#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pavenor {

// A one-shot signal without payload: once fired it stays fired, and every waiter sees it.
class StopSignal {
 public:
  // Notifies under the lock, so that a waiter which then destroys the signal cannot do it while
  // the notification is still running.
  void fire() {
    std::lock_guard lock(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  void wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }
  // True when the signal fired before `deadline`.
  template <class Clock, class Duration>
  bool waitUntil(const std::chrono::time_point<Clock, Duration>& deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace pavenor
