/*
 * Forces percentages into range and reads one process's counters, asking for fewer rights when the
 * first set is refused.
 */
#include "sampling/counters.h"

#include <cmath>

namespace pavenor {

double roundOneDecimal(double x) {
  return std::round(x * 10) / 10;
}

double clamp(double x) {
  // NaN fails both comparisons below and would reach the rounding, so it is turned to 0 first.
  if (std::isnan(x) || std::isinf(x)) return 0;
  if (x < 0) return 0;
  if (x > 100) return 100;
  return roundOneDecimal(x);
}

std::optional<SystemTimes> readSystemTimes(Os& os) {
  return os.systemTimes();
}

ProcessUsage usageAndRAM(Os& os, uint32_t pid) {
  auto handle = os.openProcess(pid, kReadAccess);
  if (!handle) handle = os.openProcess(pid, kReadAccessFallback);
  if (!handle) return {};
  const auto times = (*handle)->times();
  if (!times) return {};
  const auto ws = (*handle)->workingSet();
  return ProcessUsage{times->Creation, times->Cpu, ws.value_or(0), true};
}

}  // namespace pavenor
