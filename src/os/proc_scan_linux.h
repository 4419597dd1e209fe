#pragma once
// The process listing kept between samples. Linux only.
//
// A sample needs, of each process, only that it exists, its name and its parent. The stat line
// that holds the parent is the dearest /proc file to read (the kernel sums every thread's times
// for it), while a name changes only at an exec or a rename, which change comm, and a parent
// only when the old parent exits. So each process of the real /proc is held by two descriptors
// kept across samples: its comm file, read with one pread per sample, and a pidfd in an epoll
// set, which becomes readable when the process has ended (every thread, zombie or not: that is
// when its children are reparented). The stat line is read only for a new process, one whose
// comm changed or may hide an exec (a comm cut to its 15 characters), and the children of a
// process that exited. An exec that keeps comm shows only in the executable: a process whose
// name does not start with its comm (a script, a renamed process) has its name looked up again
// every sample, and every other process once in eight scans.
// A kernel thread is held by its pidfd alone and not read at all after its first listing: it
// never execs, its parent (kthreadd) never exits, and its pidfd tells when it ends.
// /proc is listed at every scan. Descriptors of /proc entries stay bound to the process they
// were opened for, so a reused PID fails the old comm read and is taken as a new process.
//
// Beyond the descriptor budget, under another root (tests) or when /proc shows the PIDs of
// another PID namespace than the program's (where a pidfd would name another process), a process
// keeps at most its stat descriptor and is read whole every sample; a reused PID then shows
// another start time (the old process's exit), an exec another comm or code addresses, and the
// name is looked up again. A process is watched as soon as the budget has room for it.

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
  // Reads the process folders under `root`. At most `budget` descriptors are kept (stat, statm
  // and comm files and pidfds together); the processes beyond are read by open-read-close.
  // Without a budget, a quarter of the open-file limit in force at each scan (the program raises
  // its limit after the scanner is built).
  explicit ProcScanner(std::string root = "/proc", std::optional<size_t> budget = std::nullopt);
  ~ProcScanner();
  ProcScanner(const ProcScanner&) = delete;
  ProcScanner& operator=(const ProcScanner&) = delete;

  // Every live process but zombies into `rows`, reusing their storage; false when /proc could
  // not be listed (rows are then empty).
  bool scan(std::vector<snapProc>& rows);

  // Whether the last scan read the stat line, the comm, or looked the name up again, of `pid`.
  bool statReadInLastScan(uint32_t pid) const;
  bool commReadInLastScan(uint32_t pid) const;
  bool nameCheckedInLastScan(uint32_t pid) const;
  // Whether `pid` is watched through a pidfd, and the descriptors kept for it.
  bool watched(uint32_t pid) const;
  size_t descriptorsOf(uint32_t pid) const;
  // Whether processes are watched at all (pidfds name /proc's processes).
  bool watches() const { return exitSet_ >= 0; }

  // The stat or statm file of `pid` into `buf`, through the kept descriptor when there is one,
  // else opened and closed; the length read, or -1 with errno set. Whichever process now holds
  // the PID is read: the caller checks that it is the one it means.
  ssize_t readStat(uint32_t pid, char* buf, size_t size);
  ssize_t readStatm(uint32_t pid, char* buf, size_t size);

  size_t keptDescriptors() const;
  // A quarter of the soft open-file limit in force.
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
    uint32_t seen = 0;         // the scan that last listed it
    uint32_t statRead = 0;     // the scan that last read its stat line; 0 before the first
    uint32_t commRead = 0;     // the scan that last read its comm
    uint32_t nameChecked = 0;  // the scan that last looked its name up again
    bool exited = false;       // a zombie, or reaped and not yet out of the listing
    bool kernel = false;       // a kernel thread
  };
  // What a stat read told beyond the entry's fields.
  struct Read {
    char state = '?';
    uint64_t threads = 0;
    bool replaced = false;  // another process than the one read before holds the PID
  };

  bool openProc();
  int openIn(uint32_t pid, const char* file) const;
  bool room(size_t more) const { return kept_ + more <= budgetNow_; }
  // Reads `file` of `pid` through e->*fd when kept, else opened by name; the opened descriptor
  // is kept when `keep` and the budget allow.
  ssize_t readInto(Entry* e, int Entry::*fd, uint32_t pid, const char* file, char* buf, size_t size,
                   bool keep = true);
  // The pidfd of a process in the exit set; false when there is no room or it cannot be opened.
  bool openPidfd(uint32_t pid, Entry& e);
  // The comm descriptor of a process whose pidfd is open; false when there is no room.
  bool openComm(uint32_t pid, Entry& e);
  // Reads and applies the stat line; false (with errno) when it cannot be read or parsed.
  bool refresh(uint32_t pid, Entry& e, char* buf, size_t size, Read& read, bool keep);
  void markExited(uint32_t pid, Entry& e, std::vector<uint32_t>& exits);
  // Processes whose exit the epoll set reported since the last drain, into `into`.
  void drainExits(std::vector<uint32_t>& into);
  // readInto for `pid`'s entry, if the last scan listed it.
  ssize_t readListed(uint32_t pid, int Entry::*fd, const char* file, char* buf, size_t size);
  void closeFd(int& fd);
  void closeFds(Entry& e);
  // The name as a listing shows it; a process whose main thread has ended is looked up through
  // another of its threads (not for kernel threads, which have none).
  void lookUpName(uint32_t pid, std::string_view comm, std::string& name, bool kernel) const;
  // `file` of `pid`'s thread `tid` into `name` as lookUpName takes it; false when unreadable.
  bool nameFrom(const char* path, std::string& name) const;
  // One listed process into `rows` (or not), as the listing finds it.
  void visit(uint32_t pid, std::vector<snapProc>& rows, size_t& count, bool& complete, char* buf,
             size_t size);

  mutable std::mutex mu_;
  std::string root_;
  std::optional<size_t> budget_;  // fixed by the caller; else from the open-file limit
  size_t budgetNow_ = 0;
  size_t kept_ = 0;
  int procFd_ = -1;
  DIR* dir_ = nullptr;  // over procFd_
  int exitSet_ = -1;    // epoll over the pidfds; -1 when processes are not watched
  uint32_t generation_ = 0;
  std::unordered_map<uint32_t, Entry> entries_;
  std::vector<uint32_t> exits_;      // reported before the listing, sorted
  std::vector<uint32_t> lateExits_;  // seen during the listing
  std::vector<uint32_t> unread_;     // kernel threads listed without a read, in listing order
  std::string checked_;              // a name looked up again, to compare
};

}  // namespace pavenor::proc
