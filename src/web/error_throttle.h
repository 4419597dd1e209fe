#pragma once
// Keeps a hostile client from filling the log: each kind of error is written at most once a
// minute, and the next line of that kind says how many were left out in between.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace pavenor {

class ErrorThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kPeriod{1};

  explicit ErrorThrottle(std::function<void(const std::string&)> sink,
                         std::function<Clock::time_point()> now = Clock::now)
      : sink_(std::move(sink)), now_(std::move(now)) {}

  // Writes `line` unless a line of `kind` was written less than a minute ago.
  void report(const std::string& kind, const std::string& line);

 private:
  struct Kind {
    Clock::time_point lastWritten;
    uint64_t suppressed = 0;
  };
  std::function<void(const std::string&)> sink_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace pavenor
