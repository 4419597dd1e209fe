#pragma once
// What the loopback server needs from the system beyond Boost.Asio: the open-file limit,
// sockets kept out of child processes, and socket error texts in the program's own form.

#include <cstdint>
#include <optional>
#include <string>

namespace pavenor {

// Raises the soft open-file limit to the hard limit (Linux). Gives the soft limit then in
// force, or nothing where the system has no per-process limit that sockets count against.
std::optional<uint64_t> raiseOpenFileLimit();

// Keeps a socket out of every child process: close-on-exec on Linux, not inheritable on
// Windows. `handle` is the socket's native handle. False when the system refused.
bool keepSocketFromChildren(uint64_t handle);

// The system's text, in UTF-8, for an error code of the socket layer (errno on Linux, Winsock
// and Win32 codes on Windows), as every other system message of the program is given.
std::string socketErrorText(int code);

}  // namespace pavenor
