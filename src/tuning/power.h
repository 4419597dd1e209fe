#pragma once
// Power plans through the system's powercfg.exe: read the active plan, tell whether High
// performance exists, activate a plan. No state of its own; callers hold the state lock.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "os/os.h"

namespace pavenor {

// Windows's standard High performance plan, the only plan the program knows by itself.
inline constexpr const char* kHighPerformanceGUID = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";
inline constexpr std::chrono::milliseconds kPowerLimit{5000};

// Offset of the leftmost 8-4-4-4-12 hexadecimal GUID in `text` (any letter case), or npos.
size_t findPowerGUID(std::string_view text);

// Runs "powercfg.exe" with `args` (found through PATH) and gives its combined output. Past the
// 5-second limit the error is "context deadline exceeded", whatever the run gave; a failed start
// or non-zero exit is "powercfg: " and the reason. Output is never part of an error.
std::expected<std::string, Error> commandPower(Os& os, const std::vector<std::string>& args);

// The active plan, lower case.
std::expected<std::string, Error> currentPowerGUID(Os& os);

// Whether the plan list names High performance; any failure counts as no.
bool highPlanAvailable(Os& os);

// Activates `guid`, which must be one GUID and nothing else; otherwise nothing runs.
std::expected<void, Error> setPowerGUID(Os& os, const std::string& guid);

}  // namespace pavenor
