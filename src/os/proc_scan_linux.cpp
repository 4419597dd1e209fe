#include "os/proc_scan_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace pavenor::proc {

namespace {

// Room for "<pid>/task/<tid>/cmdline".
using Path = char[64];

// "<pid>/<file>" into `path`, for the *at calls relative to the /proc descriptor.
void pidPath(uint32_t pid, const char* file, Path& path) {
  char* end = std::to_chars(path, path + 12, pid).ptr;
  *end++ = '/';
  const size_t len = std::strlen(file);
  std::memcpy(end, file, len + 1);
}

// "<pid>/task/<tid>/<file>".
void threadPath(uint32_t pid, uint32_t tid, const char* file, Path& path) {
  char* end = std::to_chars(path, path + 12, pid).ptr;
  std::memcpy(end, "/task/", 6);
  end = std::to_chars(end + 6, end + 18, tid).ptr;
  *end++ = '/';
  std::memcpy(end, file, std::strlen(file) + 1);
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

// False once the pidfd's process has ended (readable): every thread gone, zombie or reaped.
bool alive(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

// A read of a process's own files that failed for another reason than the process having
// ended, or being another user's behind /proc's hidepid.
bool unexpectedFailure(int err) {
  return err != ENOENT && err != ESRCH && err != EACCES && err != EPERM;
}

bool listedIn(const std::vector<uint32_t>& sorted, uint32_t pid) {
  return std::binary_search(sorted.begin(), sorted.end(), pid);
}

void sortUnique(std::vector<uint32_t>& pids) {
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
}

}  // namespace

size_t ProcScanner::defaultBudget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
  const rlim_t soft = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur;
  return static_cast<size_t>(soft / 4);
}

ProcScanner::ProcScanner(std::string root, std::optional<size_t> budget)
    : root_(std::move(root)), budget_(budget), budgetNow_(budget.value_or(defaultBudget())) {
  // pidfds name the processes of the program's PID namespace: another root is only shaped like
  // /proc, and a /proc of another namespace numbers its processes otherwise.
  if (root_ == "/proc" && procPidsAreOurs()) exitSet_ = ::epoll_create1(EPOLL_CLOEXEC);
}

ProcScanner::~ProcScanner() {
  for (auto& [pid, e] : entries_) closeFds(e);
  if (dir_) ::closedir(dir_);  // closes procFd_ too
  if (exitSet_ >= 0) ::close(exitSet_);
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
  Path path;
  pidPath(pid, file, path);
  return ::openat(procFd_, path, O_RDONLY | O_CLOEXEC);
}

void ProcScanner::closeFd(int& fd) {
  if (fd < 0) return;
  ::close(fd);
  fd = -1;
  --kept_;
}

void ProcScanner::closeFds(Entry& e) {
  // Taken out of the exit set by hand: a child being spawned may briefly share the pidfd, and
  // the set forgets a descriptor only when its last copy closes.
  if (e.pidFd >= 0) ::epoll_ctl(exitSet_, EPOLL_CTL_DEL, e.pidFd, nullptr);
  for (int* fd : {&e.statFd, &e.statmFd, &e.commFd, &e.pidFd}) closeFd(*fd);
}

bool ProcScanner::openPidfd(uint32_t pid, Entry& e) {
  if (exitSet_ < 0 || !room(1)) return false;
  const long pidfd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U);
  if (pidfd < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = pid;
  if (::epoll_ctl(exitSet_, EPOLL_CTL_ADD, static_cast<int>(pidfd), &ev) != 0) {
    ::close(static_cast<int>(pidfd));
    return false;
  }
  e.pidFd = static_cast<int>(pidfd);
  ++kept_;
  return true;
}

// Opened after the pidfd and before the check that its process still runs, so both are bound to
// the process whose stat line was read.
bool ProcScanner::openComm(uint32_t pid, Entry& e) {
  if (!room(1)) return false;
  e.commFd = openIn(pid, "comm");
  if (e.commFd < 0) return false;
  ++kept_;
  return true;
}

// The process exited: out of the exit set. Its comm descriptor stays, bound to it, to tell a
// zombie (still readable) from a new process under the same PID (the read fails).
void ProcScanner::markExited(uint32_t pid, Entry& e, std::vector<uint32_t>& exits) {
  ::epoll_ctl(exitSet_, EPOLL_CTL_DEL, e.pidFd, nullptr);
  closeFd(e.pidFd);
  e.exited = true;
  exits.push_back(pid);
}

void ProcScanner::drainExits(std::vector<uint32_t>& into) {
  if (exitSet_ < 0) return;
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(exitSet_, events, 64, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      const auto pid = static_cast<uint32_t>(events[i].data.u64);
      const auto it = entries_.find(pid);
      // Confirmed on the entry's own pidfd: a report may still name a descriptor closed since.
      if (it == entries_.end() || it->second.pidFd < 0 || alive(it->second.pidFd)) continue;
      markExited(pid, it->second, into);
    }
    if (n < 64) return;
  }
}

// A kept descriptor that fails belongs to a process that ended (a new process under the same
// PID has a /proc entry of its own), so it is closed and the file opened again by name.
ssize_t ProcScanner::readInto(Entry* e, int Entry::*fd, uint32_t pid, const char* file, char* buf,
                              size_t size, bool keep) {
  if (e && e->*fd >= 0) {
    const ssize_t n = preadAll(e->*fd, buf, size);
    if (n > 0) return n;
    closeFd(e->*fd);
  }
  const int opened = openIn(pid, file);
  if (opened < 0) return -1;
  const ssize_t n = preadAll(opened, buf, size);
  const int saved = errno;
  if (n > 0 && e && keep && room(1)) {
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

bool ProcScanner::statReadInLastScan(uint32_t pid) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(pid);
  return it != entries_.end() && it->second.statRead == generation_;
}

bool ProcScanner::commReadInLastScan(uint32_t pid) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(pid);
  return it != entries_.end() && it->second.commRead == generation_;
}

bool ProcScanner::nameCheckedInLastScan(uint32_t pid) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(pid);
  return it != entries_.end() && it->second.nameChecked == generation_;
}

bool ProcScanner::watched(uint32_t pid) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(pid);
  return it != entries_.end() && it->second.pidFd >= 0;
}

size_t ProcScanner::descriptorsOf(uint32_t pid) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(pid);
  if (it == entries_.end()) return 0;
  const Entry& e = it->second;
  return (e.statFd >= 0) + (e.statmFd >= 0) + (e.commFd >= 0) + (e.pidFd >= 0);
}

// The executable's file name (without a trailing " (deleted)"), else the base name of argv[0].
bool ProcScanner::nameFrom(const char* path, std::string& name) const {
  const std::string_view file = baseOf(path);
  if (file == "exe") {
    char link[4096];
    const ssize_t n = ::readlinkat(procFd_, path, link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return false;
    std::string_view target(link, static_cast<size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (target.ends_with(deleted)) target.remove_suffix(deleted.size());
    const std::string_view base = baseOf(target);
    if (base.empty()) return false;
    name.assign(base);
    return true;
  }
  const int fd = ::openat(procFd_, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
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
  const std::string_view base = baseOf(argv0);
  if (base.empty()) return false;
  name.assign(base);
  return true;
}

// The executable's file name, else the base name of argv[0], else comm. Both go with the main
// thread's memory when it ends before the others (pthread_exit): another thread still has them.
void ProcScanner::lookUpName(uint32_t pid, std::string_view comm, std::string& name,
                             bool kernel) const {
  Path path;
  for (const char* file : {"exe", "cmdline"}) {
    pidPath(pid, file, path);
    if (nameFrom(path, name)) return;
  }
  if (!kernel) {
    pidPath(pid, "task", path);
    const int fd = ::openat(procFd_, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* tasks = fd >= 0 ? ::fdopendir(fd) : nullptr) {
      bool found = false;
      while (const dirent* d = found ? nullptr : ::readdir(tasks)) {
        uint32_t tid = 0;
        const std::string_view digits(d->d_name);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), tid);
        if (ec != std::errc() || end != digits.data() + digits.size() || tid == pid) continue;
        for (const char* file : {"exe", "cmdline"}) {
          threadPath(pid, tid, file, path);
          if (!found) found = nameFrom(path, name);
        }
      }
      ::closedir(tasks);
      if (found) return;
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  name.assign(comm);
}

// The stat descriptor is kept (`keep`) only for a process whose stat line is read every sample;
// a watched one's rare reads open and close it (the tree's and Discord's readings keep theirs).
bool ProcScanner::refresh(uint32_t pid, Entry& e, char* buf, size_t size, Read& read, bool keep) {
  const ssize_t len = readInto(&e, &Entry::statFd, pid, "stat", buf, size, keep);
  StatView v;
  if (len == 0) errno = ESRCH;  // an empty stat file: the process is going
  if (len <= 0) return false;
  if (!parseStatView({buf, static_cast<size_t>(len)}, v)) {
    errno = ESRCH;  // cut short: taken as ended, as a failed read
    return false;
  }
  read.replaced = e.statRead != 0 && e.start != v.starttime;
  e.statRead = generation_;
  e.kernel = (v.flags & kKernelThreadFlag) != 0;
  if (e.start != v.starttime || e.comm != v.comm || e.startcode != v.startcode ||
      e.endcode != v.endcode || e.name.empty()) {
    e.start = v.starttime;
    e.startcode = v.startcode;
    e.endcode = v.endcode;
    e.comm.assign(v.comm);
    e.exited = false;  // another process instance, or an exec
    lookUpName(pid, v.comm, e.name, e.kernel);
  }
  e.parent = v.ppid;
  read.state = v.state;
  read.threads = v.threads;
  return true;
}

void ProcScanner::visit(uint32_t pid, std::vector<snapProc>& rows, size_t& count, bool& complete,
                        char* buf, size_t size) {
  auto [it, fresh] = entries_.try_emplace(pid);
  Entry& e = it->second;
  bool stale = true;  // its stat line is to be read
  bool cut = false;   // read every sample all the same
  if (e.pidFd >= 0 && e.kernel && !listedIn(exits_, e.parent)) {
    stale = false;
    unread_.push_back(pid);
  } else if (e.commFd >= 0) {
    char comm[128];
    const ssize_t n = preadAll(e.commFd, comm, sizeof comm);
    e.commRead = generation_;
    if (n <= 0) {
      // Reaped, and the PID already taken by a new process.
      if (!e.exited) lateExits_.push_back(pid);
      closeFds(e);
      e = Entry{};
      fresh = true;
    } else if (e.exited) {
      e.seen = generation_;  // a zombie
      return;
    } else {
      std::string_view now(comm, static_cast<size_t>(n));
      if (now.ends_with('\n')) now.remove_suffix(1);
      // A comm cut to 15 characters stays the same across an exec of another program whose
      // name starts alike.
      cut = e.comm.size() == 15;
      stale = now != e.comm || cut || listedIn(exits_, e.parent);
    }
  } else if (e.kernel && e.exited) {
    // Its end came from its pidfd, its only descriptor: what holds the PID now is read as new.
    e = Entry{};
    fresh = true;
  }
  // A name that does not start with comm may hide an exec that kept comm (a script named like
  // the program it runs, a process that renamed itself): it is looked up again every sample;
  // every other name once in eight scans, so that none stays stale beyond eight samples.
  if (!fresh && !e.kernel && !e.exited &&
      (pid % 8 == generation_ % 8 || !std::string_view(e.name).starts_with(e.comm))) {
    e.nameChecked = generation_;
    lookUpName(pid, e.comm, checked_, false);
    if (checked_ != e.name) {
      e.name.clear();  // looked up with the stat line read below
      stale = true;
    }
  }
  // A process is watched as soon as there is room for it (a kernel thread by its pidfd alone):
  // the pidfd is opened before its stat line is read, the comm after, and the pidfd confirms
  // both once the line is read.
  if (stale && e.pidFd < 0 && e.commFd < 0 && !e.exited && exitSet_ >= 0 &&
      kept_ - (e.statFd >= 0) + (e.kernel ? 1 : 2) <= budgetNow_) {
    closeFd(e.statFd);
    openPidfd(pid, e);
  }
  if (!stale) {
    e.seen = generation_;
  } else {
    Read read;
    if (!refresh(pid, e, buf, size, read, e.pidFd < 0 || cut)) {
      if (unexpectedFailure(errno)) complete = false;  // still finished, to keep order
      return;                                          // ended: leaves below
    }
    if (read.replaced) lateExits_.push_back(pid);  // the process read before has ended
    if (e.pidFd >= 0 && e.commFd < 0 && !e.kernel && !openComm(pid, e)) {
      closeFds(e);  // read whole after all
    }
    if (e.pidFd >= 0 && !alive(e.pidFd)) {
      // Ended while being read: what was read may belong to a new process under its PID.
      if (fresh) {
        closeFds(e);
        lateExits_.push_back(pid);
        return;
      }
      markExited(pid, e, lateExits_);
      e.seen = generation_;
      return;
    }
    e.seen = generation_;
    // A zombie main thread with other threads running is a process that lives on: it has ended
    // when its pidfd says so (above) or, unwatched, when no other thread is left.
    if (read.state == 'X' || (read.state == 'Z' && (e.pidFd < 0 && read.threads <= 1))) {
      if (e.pidFd < 0 && !e.exited) {
        e.exited = true;
        lateExits_.push_back(pid);
      }
      return;
    }
  }
  if (count == rows.size()) rows.emplace_back();
  snapProc& row = rows[count++];
  row.pid = pid;
  row.parent = e.parent;
  row.name.assign(e.name);
}

bool ProcScanner::scan(std::vector<snapProc>& rows) {
  std::lock_guard lock(mu_);
  if (!openProc()) {
    rows.clear();
    return false;
  }
  if (++generation_ == 0) generation_ = 1;  // 0 marks an entry no scan has listed
  budgetNow_ = budget_ ? *budget_ : defaultBudget();
  exits_.clear();
  lateExits_.clear();
  unread_.clear();
  drainExits(exits_);
  sortUnique(exits_);
  char buf[kStatBufferSize];
  size_t count = 0;
  bool complete = true;
  ::rewinddir(dir_);
  while (const dirent* d = ::readdir(dir_)) {
    uint64_t number = 0;
    const std::string_view digits(d->d_name);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size() || number > UINT32_MAX) continue;
    visit(static_cast<uint32_t>(number), rows, count, complete, buf, sizeof buf);
  }
  rows.resize(count);
  // A kernel thread listed unread that ended meanwhile may have left its PID to a new process,
  // which the row would show under the thread's name: it leaves this listing, and the next scan
  // reads whatever holds the PID then.
  if (!unread_.empty()) {
    const size_t before = lateExits_.size();
    drainExits(lateExits_);
    if (lateExits_.size() != before) {
      std::vector<uint32_t> ended(lateExits_.begin() + static_cast<ptrdiff_t>(before),
                                  lateExits_.end());
      sortUnique(ended);
      sortUnique(unread_);
      std::erase_if(rows, [&](const snapProc& row) {
        return listedIn(ended, row.pid) && listedIn(unread_, row.pid);
      });
    }
  }
  // Processes no longer listed (or no longer readable) leave, with their descriptors; those not
  // yet known to have exited did so since the last scan.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.seen == generation_) {
      ++it;
      continue;
    }
    if (!it->second.exited) lateExits_.push_back(it->first);
    closeFds(it->second);
    it = entries_.erase(it);
  }
  // Children of processes that exited during the listing, read before it was known, have been
  // reparented since.
  if (!lateExits_.empty()) {
    sortUnique(lateExits_);
    for (snapProc& row : rows) {
      if (!listedIn(lateExits_, row.parent)) continue;
      const auto found = entries_.find(row.pid);
      Read read;
      if (found == entries_.end() ||
          !refresh(row.pid, found->second, buf, sizeof buf, read, found->second.pidFd < 0) ||
          (found->second.pidFd >= 0 && !alive(found->second.pidFd))) {
        continue;  // gone since: the next scan sees it
      }
      row.parent = found->second.parent;
      row.name.assign(found->second.name);
    }
  }
  if (!complete) rows.clear();
  return complete;
}

}  // namespace pavenor::proc
