#pragma once
// The nice values that stand for the Windows priority classes on Linux, and the class a nice
// value falls into (several values share one). Shared by the Linux layer and the test fake that
// imitates it.

#include <cstdint>
#include <optional>

namespace pavenor {

// Nice values standing for the Windows priority classes.
inline std::optional<int> niceForClass(uint32_t priorityClass) {
  switch (priorityClass) {
    case 0x40:
      return 19;
    case 0x4000:
      return 10;
    case 0x20:
      return 0;
    case 0x8000:
      return -5;
    case 0x80:
      return -10;
    case 0x100:
      return -20;
    default:
      return std::nullopt;
  }
}

inline uint32_t classForNice(int nice) {
  if (nice >= 15) return 0x40;
  if (nice >= 1) return 0x4000;
  if (nice == 0) return 0x20;
  if (nice >= -7) return 0x8000;
  if (nice >= -15) return 0x80;
  return 0x100;
}

}  // namespace pavenor
