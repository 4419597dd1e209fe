#include "os/os_linux.h"

#include "os/net_stats_linux.h"
#include "os/proc_linux.h"
#include "os/proc_scan_linux.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

extern char** environ;

namespace pavenor {

Error errnoError(int err) {
  uint32_t code = static_cast<uint32_t>(err);
  // Windows answers access denied where a folder stands in a file's way, too.
  if (err == EPERM || err == EACCES || err == EISDIR) code = kErrorAccessDenied;
  if (err == ESRCH || err == ENOENT) code = kErrorInvalidParameter;
  if (err == ENOTDIR) code = kErrorDirectory;
  if (err == ENOSPC || err == EDQUOT) code = kErrorDiskFull;
  if (err == EROFS) code = kErrorWriteProtect;
  return Error::system(code, std::strerror(err));
}

namespace {

Error fileError(const char* op, const std::string& path, int err) {
  Error e = errnoError(err);
  return e.wrap(std::string(op) + " " + path + ": ");
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

namespace {

constexpr uint64_t kEpoch1601To1970 = 116'444'736'000'000'000;  // 100-ns units

}  // namespace

uint64_t readBootTime() {
  std::string text;
  uint64_t seconds = 0;  // unknown: counted from 1970, as before
  if (proc::readSmallFile("/proc/stat", text)) {
    if (const size_t at = text.find("\nbtime "); at != std::string::npos) {
      std::from_chars(text.data() + at + 7, text.data() + text.size(), seconds);
    }
  }
  return seconds * 10'000'000 + kEpoch1601To1970;
}

std::string readBootId() {
  std::string id;
  if (!proc::readSmallFile("/proc/sys/kernel/random/boot_id", id)) return "";
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// Read once per run: btime follows wall-clock steps, and creation times compared within a run
// (or with a base recorded in this boot, see useCreationBase) must not move with it.
LinuxOs::LinuxOs()
    : bootTime_(readBootTime()),
      scanner_(std::make_unique<proc::ProcScanner>()),
      pidsAreOurs_(proc::procPidsAreOurs()),
      net_(std::make_unique<proc::NetStats>()) {}
LinuxOs::~LinuxOs() = default;

std::optional<CreationBase> LinuxOs::creationBase() {
  std::string id = readBootId();
  if (id.empty()) return std::nullopt;
  return CreationBase{std::move(id), bootTime_.load()};
}

void LinuxOs::useCreationBase(const CreationBase& base) {
  bootTime_.store(base.BootTime);
}

std::string LinuxOs::env(const std::string& name) const {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::vector<std::string> LinuxOs::fallbackDataRoots() const {
  std::vector<std::string> roots;
  if (auto xdg = env("XDG_DATA_HOME"); !xdg.empty()) roots.push_back(xdg);
  if (auto home = env("HOME"); !home.empty()) roots.push_back(home + "/.local/share");
  return roots;
}

std::expected<std::vector<uint8_t>, Error> LinuxOs::randomBytes(size_t count) {
  std::vector<uint8_t> out(count);
  size_t filled = 0;
  while (filled < count) {
    const ssize_t n = ::getrandom(out.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errnoError(errno));
    }
    filled += static_cast<size_t>(n);
  }
  return out;
}

bool LinuxOs::elevated() {
  return ::geteuid() == 0;
}

int64_t LinuxOs::logicalProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

void LinuxOs::openBrowser(const std::string& url, std::function<void(int)> onFailure) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The launcher, and a browser it may start, must hold none of the program's descriptors (the
  // listening socket among them): they outlive the program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // SIGPIPE is ignored in the program only: the launcher and the browser get it back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::string program = "xdg-open";
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "xdg-open", &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    onFailure(2);  // as ShellExecute reports a handler that cannot be found
    return;
  }
  // xdg-open may run the browser in the foreground; its exit is awaited aside.
  std::thread([pid, onFailure = std::move(onFailure)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      onFailure(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
  }).detach();
}

LocalTime LinuxOs::localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return LocalTime{tm.tm_year + 1900,
                   tm.tm_mon + 1,
                   tm.tm_mday,
                   tm.tm_hour,
                   tm.tm_min,
                   tm.tm_sec,
                   static_cast<int>(tm.tm_gmtoff)};
}

std::chrono::nanoseconds LinuxOs::monotonicNow() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

std::expected<void, Error> LinuxOs::createDirectories(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(fileError("mkdir", part, errno));
    }
  }
  return {};
}

std::expected<std::string, Error> LinuxOs::readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::unexpected(fileError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fileError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::expected<void, Error> LinuxOs::writeFileDurable(const std::string& path,
                                                     const std::string& bytes) {
  // O_EXCL: a name already taken (a link planted there included) is refused, never followed.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.fd < 0) return std::unexpected(fileError("open", path, errno));
  // A full disk leaves the new file empty or cut short: it holds nothing worth keeping.
  const auto fail = [&path](const char* op) {
    const int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(fileError(op, path, err));
  };
  if (!writeAll(fd.fd, bytes.data(), bytes.size())) return fail("write");
  if (::fsync(fd.fd) != 0) return fail("sync");
  const int fdNum = fd.fd;
  fd.fd = -1;
  if (::close(fdNum) != 0) return fail("close");
  return {};
}

std::expected<void, Error> LinuxOs::replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(fileError("rename", from + " " + to, errno));
  }
  // Make the rename itself durable: sync the folder that holds both names. A file system that
  // cannot sync a folder (EINVAL) offers nothing more to wait for; any other failure means the
  // rename may not survive a power loss, and is reported.
  const auto slash = to.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : to.substr(0, slash == 0 ? 1 : slash);
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.fd >= 0 && ::fsync(dfd.fd) != 0 && errno != EINVAL) {
    return std::unexpected(fileError("sync", dir, errno));
  }
  return {};
}

std::expected<void, Error> LinuxOs::removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return std::unexpected(fileError("remove", path, errno));
  }
  return {};
}

std::expected<std::function<void(const std::string&)>, Error> LinuxOs::openAppend(
    const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fileError("open", path, errno));
  auto holder = std::make_shared<Fd>(fd);
  return [holder](const std::string& chunk) { writeAll(holder->fd, chunk.data(), chunk.size()); };
}

std::unique_ptr<Os> makeSystemOs() {
  // A closed standard output or error (the program piped into `head`, say) must fail the write,
  // not end the program with changes in force; children get the default back (runChild,
  // openBrowser).
  ::signal(SIGPIPE, SIG_IGN);
  return std::make_unique<LinuxOs>();
}

}  // namespace pavenor
