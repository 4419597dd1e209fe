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

// False once the pidfd's process has exited (readable), zombie or reaped.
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

// /proc/loadavg counts the PIDs of the reader's namespace: they tell of /proc's processes only
// when /proc is of that namespace (the program's PID, as /proc sees it, is its only one).
bool procIsOfOurPidNamespace() {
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

// With hidepid, a process of another user appears in the listing when it takes the program's
// user, without any new PID.
bool procHidesProcesses() {
  std::string mounts;
  if (!readSmallFile("/proc/self/mountinfo", mounts)) return true;
  std::string_view rest(mounts);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == rest.npos ? std::string_view() : rest.substr(nl + 1);
    // "<id> <parent> <dev> <root> <mount point> <options> [tags] - <type> <source> <options>"
    size_t pos = 0;
    for (int field = 0; field < 4 && pos != line.npos; ++field) pos = line.find(' ', pos + 1);
    if (pos == line.npos || line.substr(pos + 1, 6) != "/proc ") continue;
    const size_t dash = line.find(" - proc ");
    if (dash == line.npos) continue;
    const size_t hide = line.find("hidepid=", dash);
    if (hide == line.npos) continue;
    const std::string_view value = line.substr(hide + 8, line.find_first_of(", ", hide) - hide - 8);
    if (value != "0" && value != "off") return true;
  }
  return false;
}

}  // namespace

size_t ProcScanner::defaultBudget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
  const rlim_t soft = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur;
  return static_cast<size_t>(soft / 4);
}

ProcScanner::ProcScanner(std::string root, size_t budget, const std::string& loadavg)
    : root_(std::move(root)), budget_(budget) {
  // pidfds name this system's processes: another root is only shaped like /proc.
  if (root_ != "/proc") return;
  exitSet_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (exitSet_ >= 0 && procIsOfOurPidNamespace() && !procHidesProcesses()) {
    loadavg_.emplace(loadavg);
  }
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
  char path[40];
  pidPath(pid, file, path);
  return ::openat(procFd_, path, O_RDONLY | O_CLOEXEC);
}

void ProcScanner::closeFds(Entry& e) {
  // Taken out of the exit set by hand: a child being spawned may briefly share the pidfd, and
  // the set forgets a descriptor only when its last copy closes.
  if (e.pidFd >= 0) ::epoll_ctl(exitSet_, EPOLL_CTL_DEL, e.pidFd, nullptr);
  for (int* fd : {&e.statFd, &e.statmFd, &e.commFd, &e.pidFd}) {
    if (*fd < 0) continue;
    ::close(*fd);
    *fd = -1;
    --kept_;
  }
}

void ProcScanner::watch(uint32_t pid, Entry& e) {
  if (exitSet_ < 0 || kept_ + 2 > budget_) return;
  const long pidfd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U);
  if (pidfd < 0) return;
  const int comm = openIn(pid, "comm");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = pid;
  if (comm < 0 || ::epoll_ctl(exitSet_, EPOLL_CTL_ADD, static_cast<int>(pidfd), &ev) != 0) {
    if (comm >= 0) ::close(comm);
    ::close(static_cast<int>(pidfd));
    return;
  }
  e.pidFd = static_cast<int>(pidfd);
  e.commFd = comm;
  kept_ += 2;
}

// The process exited: out of the exit set. Its comm descriptor stays, bound to it, to tell a
// zombie (still readable) from a new process under the same PID (the read fails).
void ProcScanner::markExited(uint32_t pid, Entry& e, std::vector<uint32_t>& exits) {
  ::epoll_ctl(exitSet_, EPOLL_CTL_DEL, e.pidFd, nullptr);
  ::close(e.pidFd);
  e.pidFd = -1;
  --kept_;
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
    ::close(e->*fd);
    e->*fd = -1;
    --kept_;
  }
  const int opened = openIn(pid, file);
  if (opened < 0) return -1;
  const ssize_t n = preadAll(opened, buf, size);
  const int saved = errno;
  if (n > 0 && e && keep && kept_ < budget_) {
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

bool ProcScanner::listedInLastScan() const {
  std::lock_guard lock(mu_);
  return listed_;
}

// "<load> <load> <load> <running>/<threads> <last PID>": the last PID moves with every process
// or thread created in the namespace (it could come back to the same value only after handing out
// every PID up to pid_max between two scans).
uint64_t ProcScanner::lastPid() {
  if (!loadavg_ || !loadavg_->read(loadavgText_)) return 0;
  std::string_view line(loadavgText_);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  const size_t space = line.rfind(' ');
  if (space == line.npos || line.substr(0, space).find('/') == line.npos) return 0;
  uint64_t pid = 0;
  const auto [end, ec] = std::from_chars(line.data() + space + 1, line.data() + line.size(), pid);
  return ec == std::errc() && end == line.data() + line.size() ? pid : 0;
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

// The stat descriptor is kept (`keep`) only for a process whose stat line is read every sample;
// a watched one's rare reads open and close it (the tree's and Discord's readings keep theirs).
bool ProcScanner::refresh(uint32_t pid, Entry& e, char* buf, size_t size, char& state, bool keep) {
  const ssize_t len = readInto(&e, &Entry::statFd, pid, "stat", buf, size, keep);
  StatView v;
  if (len == 0) errno = ESRCH;  // an empty stat file: the process is going
  if (len <= 0) return false;
  if (!parseStatView({buf, static_cast<size_t>(len)}, v)) {
    errno = ESRCH;  // cut short: taken as ended, as a failed read
    return false;
  }
  e.statRead = generation_;
  if (e.start != v.starttime || e.comm != v.comm || e.startcode != v.startcode ||
      e.endcode != v.endcode || e.name.empty()) {
    e.start = v.starttime;
    e.startcode = v.startcode;
    e.endcode = v.endcode;
    e.comm.assign(v.comm);
    e.exited = false;  // another process instance, or an exec
    lookUpName(pid, v.comm, e.name);
  }
  e.parent = v.ppid;
  e.kernel = (v.flags & kKernelThreadFlag) != 0;
  state = v.state;
  return true;
}

void ProcScanner::visit(uint32_t pid, std::vector<snapProc>& rows, size_t& count, bool& complete,
                        char* buf, size_t size) {
  nextOrder_.push_back(pid);
  auto [it, fresh] = entries_.try_emplace(pid);
  Entry& e = it->second;
  bool stale = true;  // its stat line is to be read
  bool cut = false;   // read every sample all the same
  if (e.commFd >= 0 && e.kernel && !e.exited && !listedIn(exits_, e.parent)) {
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
      // name starts alike; kernel threads never exec.
      cut = e.comm.size() == 15 && pid != 2 && e.parent != 2;
      stale = now != e.comm || cut || listedIn(exits_, e.parent);
    }
  }
  if (fresh) watch(pid, e);
  const bool watched = e.pidFd >= 0;
  if (stale) {
    char state = '?';
    if (!refresh(pid, e, buf, size, state, !watched || cut)) {
      if (unexpectedFailure(errno)) complete = false;  // still finished, to keep order
      return;                                          // ended: leaves below
    }
    if (watched && !alive(e.pidFd)) {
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
    if (state == 'Z' || state == 'X') {  // ended, only not yet reaped
      if (!watched && !e.exited) {
        e.exited = true;
        lateExits_.push_back(pid);
      }
      return;
    }
  } else {
    e.seen = generation_;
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
  exits_.clear();
  lateExits_.clear();
  unread_.clear();
  nextOrder_.clear();
  drainExits(exits_);
  sortUnique(exits_);
  char buf[kStatBufferSize];
  size_t count = 0;
  bool complete = true;
  const uint64_t handedOut = lastPid();
  constexpr unsigned kWalksPerListing = 7;
  // A PID is handed out before its process shows in /proc: the listing that read a last PID may
  // have missed that PID's process, so only a second listing under the same last PID is trusted.
  const bool still = handedOut != 0 && handedOut == listedAt_;
  listed_ = !still || !settled_ || walks_ >= kWalksPerListing;
  walks_ = listed_ ? 0 : walks_ + 1;
  if (listed_) settled_ = still;
  if (listed_) {
    ::rewinddir(dir_);
    while (const dirent* d = ::readdir(dir_)) {
      uint64_t number = 0;
      const std::string_view digits(d->d_name);
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      if (ec != std::errc() || end != digits.data() + digits.size() || number > UINT32_MAX) {
        continue;
      }
      visit(static_cast<uint32_t>(number), rows, count, complete, buf, sizeof buf);
    }
  } else {
    for (const uint32_t pid : order_) visit(pid, rows, count, complete, buf, sizeof buf);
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
      char state = '?';
      if (found == entries_.end() ||
          !refresh(row.pid, found->second, buf, sizeof buf, state, found->second.pidFd < 0) ||
          (found->second.pidFd >= 0 && !alive(found->second.pidFd))) {
        continue;  // gone since: the next scan sees it
      }
      row.parent = found->second.parent;
      row.name.assign(found->second.name);
    }
  }
  // The next scan walks this one's processes, those still known, when no PID is handed out.
  std::erase_if(nextOrder_, [&](uint32_t pid) { return !entries_.contains(pid); });
  order_.swap(nextOrder_);
  listedAt_ = complete ? handedOut : 0;
  settled_ = settled_ && complete;
  if (!complete) rows.clear();
  return complete;
}

}  // namespace pavenor::proc
