/*
 * Converts between local times with a UTC offset and Unix seconds by integer arithmetic alone,
 * without a time zone database or shared state. unixSeconds subtracts the offset that parsing
 * extracted; localAt adds it before splitting days from seconds. Live ids carry no offset, so one
 * instant can have several.
 */
#include "record/live_clock.h"

#include <cstdio>

namespace pavenor {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years run from March, which puts the leap day last: January 2000 counts in 1999.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days before the month, counted from March: April gives (153 * 1 + 2) / 5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool digits(std::string_view text, size_t at, size_t count, int& out) {
  // On failure `out` may hold 0 or a partial number.
  if (at + count > text.size()) return false;
  out = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

int64_t unixSeconds(const LocalTime& t) {
  const int64_t days = daysFromCivil(t.Year, t.Month, t.Day);
  return days * 86400 + t.Hour * 3600 + t.Minute * 60 + t.Second - t.OffsetSeconds;
}

LocalTime localAt(int64_t unix, int offsetSeconds) {
  const int64_t local = unix + offsetSeconds;
  // Rounds down before 1970: local -1 gives day -1 and second 86399, not day 0 and a negative
  // time.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  const int64_t secs = local - days * 86400;
  // civil_from_days, the inverse of daysFromCivil.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // Takes out the leap days before dividing: the era's last day, 146096, gives 145999 / 365 = 399,
  // not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  return LocalTime{static_cast<int>(y),
                   static_cast<int>(m),
                   static_cast<int>(d),
                   static_cast<int>(secs / 3600),
                   static_cast<int>(secs / 60 % 60),
                   static_cast<int>(secs % 60),
                   offsetSeconds};
}

std::optional<LocalTime> parseRfc3339(std::string_view s) {
  LocalTime t;
  // The length check comes first: it keeps these indexes in range and leaves the zone at least one
  // character.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  if (!digits(s, 0, 4, t.Year) || !digits(s, 5, 2, t.Month) || !digits(s, 8, 2, t.Day) ||
      !digits(s, 11, 2, t.Hour) || !digits(s, 14, 2, t.Minute) || !digits(s, 17, 2, t.Second)) {
    return std::nullopt;
  }
  if (t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Day > 31 || t.Hour > 23 || t.Minute > 59 ||
      t.Second > 60) {
    return std::nullopt;
  }
  const std::string_view zone = s.substr(19);
  if (zone == "Z") return t;
  int hh = 0, mm = 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
      !digits(zone, 1, 2, hh) || !digits(zone, 4, 2, mm)) {
    return std::nullopt;
  }
  // The sign covers the minutes too: -05:30 gives -19800.
  t.OffsetSeconds = (zone[0] == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
  return t;
}

std::string liveId(const LocalTime& t) {
  // Six ints of up to 11 characters, the hyphen and the NUL take 68 bytes at most.
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", t.Year, t.Month, t.Day, t.Hour,
                t.Minute, t.Second);
  return buf;
}

bool isLiveId(std::string_view text) {
  if (text.size() != 15 || text[8] != '-') return false;
  // Checks shape only: 99999999-999999 passes.
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != 8 && (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

}  // namespace pavenor
