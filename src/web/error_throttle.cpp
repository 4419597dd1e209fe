/*
 * Counts held-back lines per kind under the mutex, and calls the sink only after releasing it, so
 * a slow sink does not block other reporters and may itself call report().
 */
#include "web/error_throttle.h"

namespace pavenor {

void ErrorThrottle::report(const std::string& kind, const std::string& line) {
  std::string out;
  {
    std::lock_guard lock(mu_);
    const auto now = now_();
    auto [it, fresh] = kinds_.try_emplace(kind);
    Kind& k = it->second;
    if (!fresh && now - k.lastWritten < kPeriod) {
      ++k.suppressed;
      return;
    }
    out = line;
    if (k.suppressed > 0) {
      out += " (" + std::to_string(k.suppressed) + " more not logged since the previous line)";
    }
    k.lastWritten = now;
    k.suppressed = 0;
  }
  if (sink_) sink_(out);
}

}  // namespace pavenor
