#include <windows.h>

#include "os/net.h"
#include "os/os_windows.h"

namespace pavenor {

// Windows counts sockets against no per-process limit that a program could raise.
std::optional<uint64_t> raiseOpenFileLimit() {
  return std::nullopt;
}

bool keepSocketFromChildren(uint64_t handle) {
  return SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)),
                              HANDLE_FLAG_INHERIT, 0) != 0;
}

std::string socketErrorText(int code) {
  return systemMessage(static_cast<uint32_t>(code));
}

}  // namespace pavenor
