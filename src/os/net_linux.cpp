/*
 * Sets limits and flags on Linux file descriptors and gives the system's text for errno values.
 */
#include <fcntl.h>
#include <sys/resource.h>

#include <cstring>

#include "os/net.h"

namespace pavenor {

std::optional<uint64_t> raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // If the system refuses, lim stays as read: soft 1024 and hard 4096 give 4096 on success, 1024
    // otherwise.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(lim.rlim_cur);
}

bool keepSocketFromChildren(uint64_t handle) {
  const int fd = static_cast<int>(handle);
  const int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

std::string socketErrorText(int code) {
  return std::strerror(code);
}

}  // namespace pavenor
