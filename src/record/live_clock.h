#pragma once
// Times of a live's record: local times with their offset, turned into seconds since 1970 (UTC)
// so that points can be placed on a fixed grid, and back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/os.h"

namespace pavenor {

// Seconds since 1970-01-01 UTC of a local time.
int64_t unixSeconds(const LocalTime& t);
// The local time `offsetSeconds` from UTC at `unix`.
LocalTime localAt(int64_t unix, int offsetSeconds);
// Reads what rfc3339() writes (whole seconds; Z or ±hh:mm); nullopt for anything else.
std::optional<LocalTime> parseRfc3339(std::string_view text);

// A live's id: its local start time as YYYYMMDD-HHMMSS.
std::string liveId(const LocalTime& t);
// Exactly eight digits, a hyphen and six digits.
bool isLiveId(std::string_view text);

}  // namespace pavenor
