#pragma once
// Small helpers shared by the fake system tools, which build for both systems.

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fixture {

inline long currentPid() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

// Tests pass Unix paths; under Wine they are reached through the Z: drive.
inline std::string localPath(std::string path) {
#ifdef _WIN32
  if (path.starts_with('/')) path = "Z:" + path;
#endif
  return path;
}

}  // namespace fixture
