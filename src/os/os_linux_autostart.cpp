// Where the running program lives, for the session's autostart entry that starts it again, and
// the temporary folders it must not be registered from.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "os/os_linux.h"

namespace pavenor {

std::expected<std::string, Error> LinuxOs::executablePath() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return std::unexpected(errnoError(errno));
  if (static_cast<size_t>(n) == path.size()) {
    return std::unexpected(Error::text("executable path too long"));
  }
  path.resize(static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

std::vector<std::string> LinuxOs::temporaryFolders() {
  // An archive manager that runs a program from inside an archive extracts it to $TMPDIR, or
  // /tmp without it; /tmp is often emptied at each boot. Resolved as /proc/self/exe is.
  std::vector<std::string> folders;
  for (const std::string& folder : {env("TMPDIR"), std::string("/tmp")}) {
    if (!folder.starts_with('/')) continue;
    char resolved[PATH_MAX];
    if (!::realpath(folder.c_str(), resolved)) continue;
    if (std::ranges::find(folders, std::string(resolved)) == folders.end()) {
      folders.emplace_back(resolved);
    }
  }
  return folders;
}

}  // namespace pavenor
