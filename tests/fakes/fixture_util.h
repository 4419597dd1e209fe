#pragma once
// Small helpers shared by the fake system tools, which build for both systems.

#include <cstdio>
#include <fstream>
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

// Writes `bytes` beside `path` and renames it over `path`, so that a reader (or a run killed
// half-way) never meets a half-written file.
inline bool replaceWith(const std::string& path, const std::string& bytes) {
  const std::string temporary = path + "." + std::to_string(currentPid()) + ".tmp";
  if (!(std::ofstream(temporary, std::ios::binary | std::ios::trunc) << bytes)) return false;
#ifdef _WIN32
  return MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
  return std::rename(temporary.c_str(), path.c_str()) == 0;
#endif
}

}  // namespace fixture
