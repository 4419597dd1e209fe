#pragma once
// Starting with the user's session, without opening the browser: registered where the system
// keeps such entries (Windows: the current user's Run key; Linux: an XDG autostart desktop
// file) and read back from there every time, so a change made outside the program shows.

#include <expected>
#include <string>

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

// Registered, and pointing to this executable.
std::expected<bool, Error> startsWithSession(Os& os);

// Registers (rewriting an entry that points elsewhere) or removes the entry.
std::expected<void, Error> setStartWithSession(Os& os, bool enabled);

}  // namespace pavenor
