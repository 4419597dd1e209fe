#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace pavenor::testing {

// Polls `done` every 20 ms for up to `limit`; for states the system reaches on its own schedule
// (a killed process leaving the process table), never for timing itself.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace pavenor::testing
