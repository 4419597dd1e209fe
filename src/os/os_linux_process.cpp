// Process listing and counters on Linux, read from /proc. One small reader per /proc file; a
// process that cannot be read is skipped rather than failing the whole listing.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "os/nice_classes.h"
#include "os/os_linux.h"
#include "os/proc_linux.h"
#include "os/proc_scan_linux.h"

namespace pavenor {

namespace proc {

bool readSmallFile(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

KeptFile::KeptFile(std::string path)
    : path_(std::move(path)), fd_(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)) {}

KeptFile::~KeptFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool KeptFile::read(std::string& out) const {
  if (fd_ >= 0) {
    out.resize(8192);
    ssize_t n;
    do {
      n = ::pread(fd_, out.data(), out.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      out.resize(static_cast<size_t>(n));
      return true;
    }
  }
  return readSmallFile(path_, out);
}

namespace {

bool parseU64(std::string_view s, uint64_t& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The next blank-separated word of `s` from `pos`.
std::string_view nextWord(std::string_view s, size_t& pos) {
  while (pos < s.size() && s[pos] == ' ') ++pos;
  const size_t start = pos;
  while (pos < s.size() && s[pos] != ' ' && s[pos] != '\n') ++pos;
  return s.substr(start, pos - start);
}

}  // namespace

bool parseStatView(std::string_view text, StatView& out) {
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so it ends at the last ')'.
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return false;
  }
  out.comm = text.substr(open + 1, close - open - 1);
  out.startcode = out.endcode = 0;
  out.flags = 0;
  out.threads = 0;
  size_t pos = close + 1;
  // Fields after comm start with field 3 (state); the code addresses (26, 27) may be missing.
  for (int field = 3; field <= 27; ++field) {
    const std::string_view word = nextWord(text, pos);
    if (word.empty()) return field > 22;
    uint64_t value = 0;
    switch (field) {
      case 3:
        out.state = word.front();
        break;
      case 4:
        if (!parseU64(word, value) || value > UINT32_MAX) return false;
        out.ppid = static_cast<uint32_t>(value);
        break;
      case 9:
        if (!parseU64(word, out.flags)) return false;
        break;
      case 14:
        if (!parseU64(word, out.utime)) return false;
        break;
      case 15:
        if (!parseU64(word, out.stime)) return false;
        break;
      case 20:
        if (!parseU64(word, out.threads)) return false;
        break;
      case 22:
        if (!parseU64(word, out.starttime)) return false;
        break;
      case 26:
        parseU64(word, out.startcode);
        break;
      case 27:
        parseU64(word, out.endcode);
        break;
      default:
        break;
    }
  }
  return true;
}

bool parseStat(std::string_view text, StatFields& out) {
  StatView v;
  if (!parseStatView(text, v)) return false;
  out.comm.assign(v.comm);
  out.state = v.state;
  out.ppid = v.ppid;
  out.utime = v.utime;
  out.stime = v.stime;
  out.starttime = v.starttime;
  return true;
}

bool parseStatm(std::string_view text, uint64_t& pages) {
  const size_t pos = text.find(' ');
  if (pos == std::string_view::npos) return false;
  const char* begin = text.data() + pos + 1;
  const auto [stop, ec] = std::from_chars(begin, text.data() + text.size(), pages);
  return ec == std::errc() && stop != begin;
}

uint64_t ticksTo100ns(uint64_t ticks) {
  static const uint64_t hz = [] {
    const long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<uint64_t>(v) : 100;
  }();
  return ticks / hz * 10'000'000 + ticks % hz * 10'000'000 / hz;
}

std::string baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool parseCpuLine(std::string_view text, SystemTimes& out) {
  if (!text.starts_with("cpu ")) return false;
  size_t pos = 3;
  uint64_t v[7] = {};  // user nice system idle iowait irq softirq
  for (auto& x : v) {
    if (!parseU64(nextWord(text, pos), x)) return false;
  }
  const uint64_t user = v[0], nice = v[1], system = v[2], idle = v[3], iowait = v[4], irq = v[5],
                 softirq = v[6];
  out.Idle = ticksTo100ns(idle + iowait);
  out.Kernel = ticksTo100ns(system + irq + softirq + idle + iowait);
  out.User = ticksTo100ns(user + nice);
  return true;
}

// /proc/self is the program as /proc numbers it: its NSpid line holds one PID when /proc is of
// the program's own namespace, and one more for each namespace between them otherwise.
bool procPidsAreOurs() {
  std::string status;
  if (!readSmallFile("/proc/self/status", status)) return false;
  const size_t at = status.find("\nNSpid:");
  if (at == std::string::npos) return false;
  const size_t end = status.find('\n', at + 1);
  const std::string_view line =
      std::string_view(status).substr(at + 7, end == std::string::npos ? end : end - at - 7);
  const size_t first = line.find_first_not_of(" \t");
  return first != std::string_view::npos && line.find_first_of(" \t", first) == line.npos;
}

bool parseMeminfo(std::string_view text, MemoryStatus& out) {
  bool total = false, avail = false;
  size_t lineStart = 0;
  while (lineStart < text.size()) {
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    if (key != "MemTotal" && key != "MemAvailable") continue;
    size_t pos = colon + 1;
    uint64_t kib = 0;
    if (!parseU64(nextWord(line, pos), kib)) return false;
    if (key == "MemTotal") {
      out.TotalPhys = kib * 1024;
      total = true;
    } else {
      out.AvailPhys = kib * 1024;
      avail = true;
    }
  }
  return total && avail;
}

}  // namespace proc

namespace {

// A process held through a pidfd. Every reading goes through /proc/<pid> (the listing's kept
// descriptors where it has them) and is only reported when the pidfd still shows the process
// alive afterwards: then the PID cannot have been reused in between, and what was read (or
// changed) belonged to the process that was opened. Lives no longer than the LinuxOs.
class LinuxProcessHandle : public ProcessHandle {
 public:
  LinuxProcessHandle(int pidfd, uint32_t pid, proc::ProcScanner& scanner, uint64_t bootTime)
      : pidfd_(pidfd), pid_(pid), scanner_(scanner), bootTime_(bootTime) {}
  ~LinuxProcessHandle() override { ::close(pidfd_); }
  LinuxProcessHandle(const LinuxProcessHandle&) = delete;
  LinuxProcessHandle& operator=(const LinuxProcessHandle&) = delete;

  std::expected<ProcessTimes, Error> times() override {
    char text[proc::kStatBufferSize];
    const ssize_t n = scanner_.readStat(pid_, text, sizeof text);
    if (n < 0) return std::unexpected(gone(errno));
    proc::StatView f;
    if (!proc::parseStatView({text, static_cast<size_t>(n)}, f)) {
      return std::unexpected(errnoError(EIO));
    }
    if (!alive()) return std::unexpected(errnoError(ESRCH));
    return ProcessTimes{proc::ticksTo100ns(f.starttime) + bootTime_,
                        proc::ticksTo100ns(f.utime) + proc::ticksTo100ns(f.stime)};
  }

  std::expected<uint64_t, Error> workingSet() override {
    char buf[256];
    const ssize_t n = scanner_.readStatm(pid_, buf, sizeof buf);
    if (n < 0) return std::unexpected(gone(errno));
    uint64_t pages = 0;
    if (!proc::parseStatm({buf, static_cast<size_t>(n)}, pages)) {
      return std::unexpected(errnoError(EIO));
    }
    // A main thread that ended before the others (pthread_exit) took its view of the memory
    // with it: the threads still running share the process's memory and show it.
    if (pages == 0) pages = threadResidentPages();
    if (!alive()) return std::unexpected(errnoError(ESRCH));
    static const uint64_t pageSize = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return pages * pageSize;
  }

  std::expected<uint32_t, Error> priorityClass() override {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid_));
    if (nice == -1 && errno != 0) return std::unexpected(errnoError(errno));
    if (!alive()) return std::unexpected(errnoError(ESRCH));
    return classForNice(nice);
  }

  // Sets the nice value of every thread, as a Windows priority class applies to the whole
  // process; the main thread first, whose failure is the answer.
  std::expected<void, Error> setPriorityClass(uint32_t priorityClass) override {
    const auto nice = niceForClass(priorityClass);
    if (!nice) return std::unexpected(Error::system(kErrorInvalidParameter, std::strerror(EINVAL)));
    if (!alive()) return std::unexpected(errnoError(ESRCH));
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid_), *nice) != 0) {
      return std::unexpected(errnoError(errno));
    }
    std::expected<void, Error> others;
    if (const auto ids = threadIds(pid_)) {
      others = setOtherThreads(pid_, *ids, [&](uint32_t) { return *nice; });
    }
    if (!alive()) return std::unexpected(errnoError(ESRCH));
    return others;
  }

  std::expected<std::optional<int>, Error> priorityFloor() override {
    if (niceCapable()) return std::optional(-20);
    std::string text;
    if (!proc::readSmallFile("/proc/" + std::to_string(pid_) + "/limits", text)) {
      return std::unexpected(gone(errno));
    }
    constexpr std::string_view label = "\nMax nice priority";
    const size_t at = text.find(label);
    if (at == std::string::npos) return std::unexpected(errnoError(EIO));
    size_t pos = at + label.size();
    const std::string_view soft = proc::nextWord(text, pos);
    int floor = -20;
    if (soft != "unlimited") {
      uint64_t limit = 0;
      if (!proc::parseU64(soft, limit)) return std::unexpected(errnoError(EIO));
      floor = limit >= 40 ? -20 : 20 - static_cast<int>(limit);  // nice >= 20 - limit
    }
    if (!alive()) return std::unexpected(errnoError(ESRCH));
    return std::optional(floor);
  }

  std::expected<std::optional<std::vector<ThreadPriority>>, Error> threadPriorities() override {
    auto nices = readThreadNices(pid_);
    if (!nices) return std::unexpected(nices.error());
    if (!alive()) return std::unexpected(errnoError(ESRCH));
    return std::optional(std::move(*nices));
  }

  std::expected<void, Error> setThreadPriorities(const std::vector<ThreadPriority>& threads,
                                                 int others) override {
    if (!alive()) return std::unexpected(errnoError(ESRCH));
    if (auto set = writeThreadNices(pid_, threads, others); !set) return set;
    if (!alive()) return std::unexpected(errnoError(ESRCH));
    return {};
  }

 private:
  // CAP_SYS_NICE in the calling thread's effective set: any nice value of any process.
  static bool niceCapable() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32))) != 0;
  }

  bool alive() const {
    pollfd p{pidfd_, POLLIN, 0};
    for (;;) {
      const int n = ::poll(&p, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      return n == 0;  // readable means the process has exited
    }
  }

  // The resident pages as the first other thread that shows any sees them; 0 when none does.
  uint64_t threadResidentPages() const {
    const auto ids = threadIds(pid_);
    if (!ids) return 0;
    const std::string base = "/proc/" + std::to_string(pid_) + "/task/";
    std::string text;
    for (const uint32_t tid : *ids) {
      uint64_t pages = 0;
      if (tid != pid_ && proc::readSmallFile(base + std::to_string(tid) + "/statm", text) &&
          proc::parseStatm(text, pages) && pages != 0) {
        return pages;
      }
    }
    return 0;
  }

  // A /proc file that cannot be opened: the process has gone, unless the system says otherwise.
  static Error gone(int err) { return errnoError(err == ENOENT ? ESRCH : err); }

  int pidfd_;
  uint32_t pid_;
  proc::ProcScanner& scanner_;
  uint64_t bootTime_;
};

// The PID of a pidfd's process as /proc numbers it (the Pid line of its fdinfo); 0 when unknown.
uint32_t pidfdPid(int pidfd) {
  std::string info;
  if (!proc::readSmallFile("/proc/self/fdinfo/" + std::to_string(pidfd), info)) return 0;
  const size_t at = info.find("\nPid:");
  if (at == std::string::npos) return 0;
  size_t pos = at + 5;
  while (pos < info.size() && (info[pos] == ' ' || info[pos] == '\t')) ++pos;
  uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(info.data() + pos, info.data() + info.size(), pid);
  return ec == std::errc() && (end == info.data() + info.size() || *end == '\n') ? pid : 0;
}

}  // namespace

std::optional<std::vector<snapProc>> LinuxOs::snapshot() {
  std::vector<snapProc> rows;
  if (!scanner_->scan(rows)) return std::nullopt;
  return rows;
}

bool LinuxOs::snapshotInto(std::vector<snapProc>& rows) {
  return scanner_->scan(rows);
}

std::optional<SystemTimes> LinuxOs::systemTimes() {
  std::string text;
  SystemTimes t;
  if (!systemStat_.read(text) || !proc::parseCpuLine(text, t)) return std::nullopt;
  return t;
}

std::optional<MemoryStatus> LinuxOs::memoryStatus() {
  std::string text;
  MemoryStatus m;
  if (!meminfo_.read(text) || !proc::parseMeminfo(text, m)) {
    return std::nullopt;
  }
  return m;
}

// The access rights matter only on Windows: any process may be read through /proc here, and a
// change the user may not make fails when it is made.
std::expected<std::unique_ptr<ProcessHandle>, Error> LinuxOs::openProcess(uint32_t pid,
                                                                          uint32_t /*access*/) {
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U);
  if (fd < 0) return std::unexpected(errnoError(errno));
  // Where /proc numbers processes otherwise than the program's namespace, the PID opened is
  // another process's, or the same only when both numbers agree (the pidfd tells which, as /proc
  // numbers it): a process that cannot be named here is as one that has gone.
  if (!pidsAreOurs_ && pidfdPid(static_cast<int>(fd)) != pid) {
    ::close(static_cast<int>(fd));
    return std::unexpected(errnoError(ESRCH));
  }
  return std::make_unique<LinuxProcessHandle>(static_cast<int>(fd), pid, *scanner_,
                                              bootTime_.load());
}

}  // namespace pavenor
