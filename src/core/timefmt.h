#pragma once

#include <string>

#include "os/os.h"

namespace pavenor {

// 2026-03-14T21:07:45-03:00, with Z for a zero offset.
std::string rfc3339(const LocalTime& t);
// 2026/03/14 21:07:45, the prefix of every log line.
std::string logStamp(const LocalTime& t);

}  // namespace pavenor
