#pragma once
// The low-level readings every figure of a sample is made of, and the two rules shared by all
// figures: the percentage clamp and the rounding to one decimal.

#include <cstdint>
#include <optional>

#include "os/os.h"

namespace pavenor {

// Rights asked when opening a process only to read it, and the fallback when those are refused.
inline constexpr uint32_t kReadAccess =
    kProcessQueryLimited | kProcessQueryInformation | kProcessVmRead;  // 0x1410
inline constexpr uint32_t kReadAccessFallback = kProcessQueryLimited;

// x × 10 rounded half away from zero, divided by 10: 0.25 → 0.3, 99.95 → 100.
double roundOneDecimal(double x);

// A percentage forced into 0..100 (NaN and infinities give 0), then rounded to one decimal.
double clamp(double x);

// Idle, kernel (idle included) and user time of the whole system; nothing when unreadable.
std::optional<SystemTimes> readSystemTimes(Os& os);

// Counters of one process. OK is false when it could not be opened or its times not read; a
// failed memory reading only leaves WorkingSet at 0.
struct ProcessUsage {
  uint64_t Creation = 0;    // 100 ns since 1601
  uint64_t Cpu = 0;         // kernel + user, 100 ns
  uint64_t WorkingSet = 0;  // bytes
  bool OK = false;
};
ProcessUsage usageAndRAM(Os& os, uint32_t pid);

}  // namespace pavenor
