#pragma once
// The process listing kept between samples. Linux only.
//
// Each listed process keeps the descriptor of its /proc/<pid>/stat file open, read with one
// pread per sample; a process that ends makes that read fail, and its descriptor is closed. New
// PIDs come from the /proc listing, opened relative to a kept /proc descriptor. Names are looked
// up once per process instance: a reused PID has another start time, and an exec changes comm
// (and the code addresses), so either way the name is looked up again.

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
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
  // quarter of the open-file limit.
  explicit ProcScanner(std::string root = "/proc", size_t budget = defaultBudget());
  ~ProcScanner();
  ProcScanner(const ProcScanner&) = delete;
  ProcScanner& operator=(const ProcScanner&) = delete;

  // Every live process but zombies into `rows`, reusing their storage; false when /proc could
  // not be listed (rows are then empty).
  bool scan(std::vector<snapProc>& rows);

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
    uint64_t start = 0, startcode = 0, endcode = 0;
    std::string comm;
    std::string name;
    uint32_t seen = 0;  // the scan that last listed it
  };

  bool openProc();
  int openIn(uint32_t pid, const char* file) const;
  ssize_t readInto(Entry* e, int Entry::*fd, uint32_t pid, const char* file, char* buf,
                   size_t size);
  // readInto for `pid`'s entry, if the last scan listed it.
  ssize_t readListed(uint32_t pid, int Entry::*fd, const char* file, char* buf, size_t size);
  void closeFds(Entry& e);
  void lookUpName(uint32_t pid, std::string_view comm, std::string& name) const;

  mutable std::mutex mu_;
  std::string root_;
  size_t budget_;
  size_t kept_ = 0;
  int procFd_ = -1;
  DIR* dir_ = nullptr;  // over procFd_
  uint32_t generation_ = 0;
  std::unordered_map<uint32_t, Entry> entries_;
};

}  // namespace pavenor::proc
