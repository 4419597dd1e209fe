// Child processes with a time limit on Linux: found through PATH (absolute entries only, so never
// the current directory), stdin from /dev/null, stdout and stderr into one pipe, in a process
// group of their own that is killed as a whole at the deadline.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "os/os_linux.h"

extern char** environ;

namespace pavenor {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

struct Closer {
  int fd = -1;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<std::string> findInPath(const std::string& program, const std::string& pathVar) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    // Only an absolute name is taken as it is; a relative one would depend on the current folder.
    if (program.front() == '/' && isExecutableFile(program)) return program;
    return std::nullopt;
  }
  size_t start = 0;
  while (start <= pathVar.size()) {
    size_t end = pathVar.find(':', start);
    if (end == std::string::npos) end = pathVar.size();
    const std::string_view dir(pathVar.data() + start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += program;
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::expected<ChildResult, Error> LinuxOs::runChild(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;

  const auto path = findInPath(program, env("PATH"));
  if (!path) {
    return std::unexpected(
        Error::text("exec: \"" + program + "\": executable file not found in $PATH"));
  }

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::unexpected(errnoError(errno).wrap("pipe: "));
  Closer readEnd{pipeFds[0]};
  Closer writeEnd{pipeFds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // nothing else of the program's
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t noSignals, defaults;
  sigemptyset(&noSignals);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &noSignals);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvStore;
  argvStore.reserve(args.size() + 1);
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(errnoError(rc).wrap("fork/exec " + *path + ": "));
  ::close(writeEnd.fd);
  writeEnd.fd = -1;
  {
    // Known until reaped, so that shutdown can end the group; started after shutdown: ended now.
    std::lock_guard lock(childrenMu_);
    if (closing_) {
      ::kill(-pid, SIGKILL);
    } else {
      childGroups_.insert(pid);
    }
  }

  // The child's pidfd reports its end without reaping it, so its process group stays valid for
  // the kill at the deadline. Without pidfds the end is polled for.
  Closer childFd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U))};

  ChildResult result;
  bool outputOpen = true;
  bool exited = false;
  char buf[8192];
  while (outputOpen || !exited) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.TimedOut = true;
      break;
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (outputOpen) fds[count++] = {readEnd.fd, POLLIN, 0};
    if (!exited && childFd.fd >= 0) fds[count++] = {childFd.fd, POLLIN, 0};
    const int timeout = childFd.fd >= 0 || exited
                            ? static_cast<int>(std::min<long long>(left, 60000))
                            : static_cast<int>(std::min<long long>(left, 10));
    const int n = ::poll(fds, count, timeout);
    if (n < 0 && errno != EINTR) {
      result.TimedOut = true;  // cannot wait any more: end it as at the deadline
      break;
    }
    if (outputOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t got = ::read(readEnd.fd, buf, sizeof buf);
      if (got > 0) {
        result.Output.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        outputOpen = false;
      }
    }
    if (!exited) {
      if (childFd.fd >= 0) {
        const pollfd& p = fds[count - 1];
        exited = (p.revents & POLLIN) != 0;
      } else {
        siginfo_t info{};
        exited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 info.si_pid == pid;
      }
    }
  }
  {
    // Forgotten before it is reaped: a reaped group's id may be given to another process.
    std::lock_guard lock(childrenMu_);
    childGroups_.erase(pid);
    if (result.TimedOut) ::kill(-pid, SIGKILL);
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.ExitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.ExitStatus = 128 + WTERMSIG(status);
  }
  return result;
}

void LinuxOs::killChildren() {
  std::lock_guard lock(childrenMu_);
  closing_ = true;
  for (int group : childGroups_) ::kill(-group, SIGKILL);
}

}  // namespace pavenor
