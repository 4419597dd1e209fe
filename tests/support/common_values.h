#pragma once
// Values that many test files use alike, defined once: the test files are also compiled several
// to a translation unit, where a second definition would clash.

#include <cstdint>

#include "web/assets.h"

namespace pavenor::testing {

// The listener's address and the session token of a program under test, and the page it serves.
inline constexpr const char* kListener = "127.0.0.1:5123";
inline constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
inline const EmbeddedFile kPageFiles[] = {{"index.html", "__TOKEN__"}};

// The journal of a program whose data folder is /data.
inline constexpr const char* kStatePath = "/data/state.json";

// Power plans as powercfg names them (the High performance one in upper case, as some systems do).
inline constexpr const char* kBalanced = "381b4222-f694-41f0-9685-ff5bb260df2e";
inline constexpr const char* kHighUpper = "8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C";

// Windows priority classes, as the OS layer reports them.
inline constexpr uint32_t kNormal = 0x20, kBelow = 0x4000, kAbove = 0x8000;

}  // namespace pavenor::testing
