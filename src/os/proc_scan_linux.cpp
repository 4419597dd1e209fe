#include "os/proc_scan_linux.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace pavenor::proc {

namespace {

// "<pid>/<file>" into `path`, for the *at calls relative to the /proc descriptor.
void pidPath(uint32_t pid, const char* file, char (&path)[40]) {
  char* end = std::to_chars(path, path + 12, pid).ptr;
  *end++ = '/';
  const size_t len = std::strlen(file);
  std::memcpy(end, file, len + 1);
}

ssize_t preadAll(int fd, char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::pread(fd, buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::string_view baseOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

size_t ProcScanner::defaultBudget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
  const rlim_t soft = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur;
  return static_cast<size_t>(soft / 4);
}

ProcScanner::ProcScanner(std::string root, size_t budget)
    : root_(std::move(root)), budget_(budget) {}

ProcScanner::~ProcScanner() {
  for (auto& [pid, e] : entries_) closeFds(e);
  if (dir_) ::closedir(dir_);  // closes procFd_ too
}

bool ProcScanner::openProc() {
  if (dir_) return true;
  const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  dir_ = ::fdopendir(fd);
  if (!dir_) {
    ::close(fd);
    return false;
  }
  procFd_ = fd;
  return true;
}

int ProcScanner::openIn(uint32_t pid, const char* file) const {
  char path[40];
  pidPath(pid, file, path);
  return ::openat(procFd_, path, O_RDONLY | O_CLOEXEC);
}

void ProcScanner::closeFds(Entry& e) {
  for (int* fd : {&e.statFd, &e.statmFd}) {
    if (*fd < 0) continue;
    ::close(*fd);
    *fd = -1;
    --kept_;
  }
}

// A kept descriptor that fails belongs to a process that ended (a new process under the same
// PID has a /proc entry of its own), so it is closed and the file opened again by name.
ssize_t ProcScanner::readInto(Entry* e, int Entry::*fd, uint32_t pid, const char* file, char* buf,
                              size_t size) {
  if (e && e->*fd >= 0) {
    const ssize_t n = preadAll(e->*fd, buf, size);
    if (n > 0) return n;
    ::close(e->*fd);
    e->*fd = -1;
    --kept_;
  }
  const int opened = openIn(pid, file);
  if (opened < 0) return -1;
  const ssize_t n = preadAll(opened, buf, size);
  const int saved = errno;
  if (n > 0 && e && kept_ < budget_) {
    e->*fd = opened;
    ++kept_;
  } else {
    ::close(opened);
  }
  errno = saved;
  return n;
}

ssize_t ProcScanner::readListed(uint32_t pid, int Entry::*fd, const char* file, char* buf,
                                size_t size) {
  std::lock_guard lock(mu_);
  if (!openProc()) return -1;
  const auto it = entries_.find(pid);
  return readInto(it == entries_.end() ? nullptr : &it->second, fd, pid, file, buf, size);
}

ssize_t ProcScanner::readStat(uint32_t pid, char* buf, size_t size) {
  return readListed(pid, &Entry::statFd, "stat", buf, size);
}

ssize_t ProcScanner::readStatm(uint32_t pid, char* buf, size_t size) {
  return readListed(pid, &Entry::statmFd, "statm", buf, size);
}

size_t ProcScanner::keptDescriptors() const {
  std::lock_guard lock(mu_);
  return kept_;
}

// The executable's file name (without a trailing " (deleted)"), else the base name of argv[0],
// else comm.
void ProcScanner::lookUpName(uint32_t pid, std::string_view comm, std::string& name) const {
  char path[40];
  pidPath(pid, "exe", path);
  char link[4096];
  const ssize_t n = ::readlinkat(procFd_, path, link, sizeof link);
  if (n > 0 && static_cast<size_t>(n) < sizeof link) {
    std::string_view target(link, static_cast<size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (target.ends_with(deleted)) target.remove_suffix(deleted.size());
    if (const std::string_view base = baseOf(target); !base.empty()) {
      name.assign(base);
      return;
    }
  }
  if (const int fd = openIn(pid, "cmdline"); fd >= 0) {
    // Only argv[0] matters: read until its terminating NUL.
    std::string argv0;
    char chunk[4096];
    for (;;) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      const std::string_view part(chunk, static_cast<size_t>(got));
      const size_t nul = part.find('\0');
      argv0.append(part.substr(0, nul));
      if (nul != std::string_view::npos) break;
    }
    ::close(fd);
    if (const std::string_view base = baseOf(argv0); !base.empty()) {
      name.assign(base);
      return;
    }
  }
  name.assign(comm);
}

bool ProcScanner::scan(std::vector<snapProc>& rows) {
  std::lock_guard lock(mu_);
  if (!openProc()) {
    rows.clear();
    return false;
  }
  ::rewinddir(dir_);
  if (++generation_ == 0) generation_ = 1;  // 0 marks an entry no scan has listed
  char buf[kStatBufferSize];
  size_t count = 0;
  bool complete = true;
  while (const dirent* d = ::readdir(dir_)) {
    uint64_t pid = 0;
    const std::string_view digits(d->d_name);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size() || pid > UINT32_MAX) continue;
    const auto [it, fresh] = entries_.try_emplace(static_cast<uint32_t>(pid));
    Entry& e = it->second;
    const ssize_t len =
        readInto(&e, &Entry::statFd, static_cast<uint32_t>(pid), "stat", buf, sizeof buf);
    // A process that could not be read for another reason than having ended, or than being
    // another user's behind /proc's hidepid, leaves the list incomplete; it is still finished, so
    // that the kept descriptors stay in order.
    if (len < 0 && errno != ENOENT && errno != ESRCH && errno != EACCES && errno != EPERM) {
      complete = false;
    }
    StatView v;
    if (len <= 0 || !parseStatView({buf, static_cast<size_t>(len)}, v)) continue;  // ended
    e.seen = generation_;
    if (v.state == 'Z' || v.state == 'X') continue;  // ended, only not yet reaped
    if (fresh || e.start != v.starttime || e.comm != v.comm || e.startcode != v.startcode ||
        e.endcode != v.endcode) {
      e.start = v.starttime;
      e.startcode = v.startcode;
      e.endcode = v.endcode;
      e.comm.assign(v.comm);
      lookUpName(static_cast<uint32_t>(pid), v.comm, e.name);
    }
    if (count == rows.size()) rows.emplace_back();
    snapProc& row = rows[count++];
    row.pid = static_cast<uint32_t>(pid);
    row.parent = v.ppid;
    row.name.assign(e.name);
  }
  rows.resize(count);
  // Processes no longer listed (or no longer readable) leave, with their descriptors.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.seen == generation_) {
      ++it;
      continue;
    }
    closeFds(it->second);
    it = entries_.erase(it);
  }
  if (!complete) rows.clear();
  return complete;
}

}  // namespace pavenor::proc
