// Where the running program lives, for the session's autostart entry that starts it again.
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
  // None refused: no Linux desktop runs a program from inside an archive the way Explorer does
  // with a zip, and builds and test runs commonly live under /tmp.
  return {};
}

}  // namespace pavenor
