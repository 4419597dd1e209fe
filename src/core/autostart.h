#pragma once
// Starting with the user's session, without opening the browser: registered where the system
// keeps such entries (Windows: the current user's Run key; Linux: an XDG autostart desktop
// file) and read back from there every time, so a change made outside the program shows.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/startup_failure.h"
#include "os/os.h"

namespace pavenor {

inline constexpr const char* kBackgroundArgument = "--background";
inline constexpr const char* kRunValueName = "PavenorOptimizer";
inline constexpr const char* kDesktopFileName = "pavenor-optimizer.desktop";

// The Run value's text: the executable's path in double quotes, then the argument.
std::string runCommand(const std::string& exe);

// The whole desktop entry whose Exec runs `exe` with the argument; an error for a path that a
// desktop entry cannot hold (control characters).
std::expected<std::string, Error> desktopEntry(const std::string& exe);

// $XDG_CONFIG_HOME/autostart when that is an absolute path, else $HOME/.config/autostart.
std::expected<std::string, Error> autostartFolder(const Os& os);

// On Windows, Task Manager and Settings keep an entry of the Run key but disable it through a
// value of the same name under Explorer\StartupApproved\Run: its first byte's low bit set. This
// value enables it again.
inline const std::vector<uint8_t> kRunApprovalEnabled = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Registered, pointing to this executable (on Windows the path compared as Windows compares file
// names), and not disabled where the system lets the user disable it.
std::expected<bool, StartupFailure> startsWithSession(Os& os);

// Registers (rewriting an entry that points elsewhere, and enabling one the user disabled in Task
// Manager) or removes the entry. Refused, when turning it on, while the executable lies in a
// temporary folder of the user: the entry would soon point nowhere.
std::expected<void, StartupFailure> setStartWithSession(Os& os, bool enabled);

}  // namespace pavenor
