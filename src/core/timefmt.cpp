/*
 * Formats a local time with snprintf, which bounds each write to the buffer; only rfc3339()
 * includes the UTC offset.
 */
#include "core/timefmt.h"

#include <cstdio>
#include <cstdlib>

namespace pavenor {

std::string rfc3339(const LocalTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour,
                t.Minute, t.Second);
  std::string out = buf;
  if (t.OffsetSeconds == 0) return out + "Z";
  // The sign is written separately, so the minutes come from the absolute value: -12600 s gives
  // 210 minutes, hence -03:30.
  const int off = std::abs(t.OffsetSeconds) / 60;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.OffsetSeconds < 0 ? '-' : '+', off / 60,
                off % 60);
  return out + buf;
}

std::string logStamp(const LocalTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour,
                t.Minute, t.Second);
  return buf;
}

}  // namespace pavenor
