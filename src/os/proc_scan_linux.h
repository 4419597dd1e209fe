#pragma once
// The process listing kept between samples. Linux only.
//
// A sample needs, of each process, only that it exists, its name and its parent. The stat line
// that holds the parent is the dearest /proc file to read (the kernel sums every thread's times
// for it), while a name changes only at an exec or a rename, which change comm, and a parent
// only when the old parent exits. So each process of the real /proc is held by two descriptors
// kept across samples: its comm file, read with one pread per sample, and a pidfd in an epoll
// set, which becomes readable when the process exits (zombie or not: that is when its children
// are reparented). The stat line is read only for a new process, one whose comm changed or may
// hide an exec (a comm cut to its 15 characters), and the children of a process that exited.
// A kernel thread is not read at all after its first listing: it never execs, its parent
// (kthreadd) never exits, and its pidfd tells when it ends.
// /proc is listed again only when a PID was handed out since the last listing (the last field of
// /proc/loadavg moved): without one, no process can have appeared, so the last listing less the
// processes that ended is walked in its order instead (once a second listing under the same last
// PID has caught any process whose PID was handed out just before the first). A PID chosen by its
// creator (clone3's set_tid, for checkpoint restore) does not move that field: every eighth scan
// lists all the same. Descriptors of /proc entries stay bound to the process they were opened for,
// so a reused PID fails the old comm read and is taken as a new process.
//
// Beyond the descriptor budget, or under another root (tests), each process keeps its stat
// descriptor instead and is read whole every sample; a reused PID then shows another start time,
// an exec another comm or code addresses, and the name is looked up again.

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "os/proc_linux.h"

namespace pavenor::proc {

// Room for one stat line: comm is at most 64 bytes and the 50 numbers after it at most 20 each.
inline constexpr size_t kStatBufferSize = 2048;

class ProcScanner {
 public:
  // Reads the process folders under `root`. At most `budget` descriptors are kept (stat and
  // statm files together); the processes beyond are read by open-read-close. The default is a
  // quarter of the open-file limit. `loadavg` tells the last PID handed out (tests give their own).
  explicit ProcScanner(std::string root = "/proc", size_t budget = defaultBudget(),
                       const std::string& loadavg = "/proc/loadavg");
  ~ProcScanner();
  ProcScanner(const ProcScanner&) = delete;
  ProcScanner& operator=(const ProcScanner&) = delete;

  // Every live process but zombies into `rows`, reusing their storage; false when /proc could
  // not be listed (rows are then empty).
  bool scan(std::vector<snapProc>& rows);

  // Whether the last scan read the stat line, or the comm, of `pid` (what the watch spares).
  bool statReadInLastScan(uint32_t pid) const;
  bool commReadInLastScan(uint32_t pid) const;
  // Whether the last scan listed /proc, rather than walking the listing before it.
  bool listedInLastScan() const;

  // The stat or statm file of `pid` into `buf`, through the kept descriptor when there is one,
  // else opened and closed; the length read, or -1 with errno set. Whichever process now holds
  // the PID is read: the caller checks that it is the one it means.
  ssize_t readStat(uint32_t pid, char* buf, size_t size);
  ssize_t readStatm(uint32_t pid, char* buf, size_t size);

  size_t keptDescriptors() const;
  static size_t defaultBudget();

 private:
  struct Entry {
    int statFd = -1;
    int statmFd = -1;
    int commFd = -1;  // with pidFd: the process is watched rather than read whole
    int pidFd = -1;   // in the exit set until the process exits
    uint64_t start = 0, startcode = 0, endcode = 0;
    uint32_t parent = 0;
    std::string comm;
    std::string name;
    uint32_t seen = 0;      // the scan that last listed it
    uint32_t statRead = 0;  // the scan that last read its stat line
    uint32_t commRead = 0;  // the scan that last read its comm
    bool exited = false;    // a zombie, or reaped and not yet out of the listing
    bool kernel = false;    // a kernel thread
  };

  bool openProc();
  int openIn(uint32_t pid, const char* file) const;
  // Reads `file` of `pid` through e->*fd when kept, else opened by name; the opened descriptor
  // is kept when `keep` and the budget allow.
  ssize_t readInto(Entry* e, int Entry::*fd, uint32_t pid, const char* file, char* buf, size_t size,
                   bool keep = true);
  // The comm and pidfd descriptors of a new process, both or neither.
  void watch(uint32_t pid, Entry& e);
  // Reads and applies the stat line; false (with errno) when it cannot be read or parsed.
  bool refresh(uint32_t pid, Entry& e, char* buf, size_t size, char& state, bool keep);
  void markExited(uint32_t pid, Entry& e, std::vector<uint32_t>& exits);
  // Processes whose exit the epoll set reported since the last drain, into `into`.
  void drainExits(std::vector<uint32_t>& into);
  // readInto for `pid`'s entry, if the last scan listed it.
  ssize_t readListed(uint32_t pid, int Entry::*fd, const char* file, char* buf, size_t size);
  void closeFds(Entry& e);
  void lookUpName(uint32_t pid, std::string_view comm, std::string& name) const;
  // The last PID handed out in /proc's namespace, or 0 when it cannot be told.
  uint64_t lastPid();
  // One listed process into `rows` (or not), as the listing finds it.
  void visit(uint32_t pid, std::vector<snapProc>& rows, size_t& count, bool& complete, char* buf,
             size_t size);

  mutable std::mutex mu_;
  std::string root_;
  size_t budget_;
  size_t kept_ = 0;
  int procFd_ = -1;
  DIR* dir_ = nullptr;  // over procFd_
  int exitSet_ = -1;    // epoll over the pidfds; -1 when processes are not watched
  // Absent when PIDs handed out cannot be told: /proc is then listed every scan.
  std::optional<KeptFile> loadavg_;
  std::string loadavgText_;
  uint64_t listedAt_ = 0;  // the last PID handed out before the last complete scan, or 0
  bool listed_ = false;    // the last scan listed /proc
  bool settled_ = false;   // /proc was listed twice under the last PID handed out
  unsigned walks_ = 0;     // scans since the last listing
  uint32_t generation_ = 0;
  std::unordered_map<uint32_t, Entry> entries_;
  std::vector<uint32_t> exits_;      // reported before the listing, sorted
  std::vector<uint32_t> lateExits_;  // seen during the listing
  std::vector<uint32_t> unread_;     // kernel threads listed without a read, in listing order
  std::vector<uint32_t> order_;      // the processes of the last scan, in listing order
  std::vector<uint32_t> nextOrder_;  // those of the scan in progress
};

}  // namespace pavenor::proc
