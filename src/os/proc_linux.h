#pragma once
// Readers of /proc files, each telling whether it worked. Linux only.

#include <cstdint>
#include <string>
#include <string_view>

#include "os/os.h"

namespace pavenor::proc {

// Reads a whole (small, virtual) file; false with errno set when it cannot be opened or read.
bool readSmallFile(const std::string& path, std::string& out);

// A system-wide /proc file read every sample (/proc/stat, /proc/meminfo): opened once and read
// from its start with one pread, rather than opened, read to its end and closed each time. Only
// its beginning is read (what the parsers need comes first); when the kept descriptor cannot be
// opened or read, the whole file is read by name. Safe from several threads.
class KeptFile {
 public:
  explicit KeptFile(std::string path);
  ~KeptFile();
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;
  bool read(std::string& out) const;

 private:
  std::string path_;
  int fd_ = -1;
};

// The fields of /proc/<pid>/stat the program uses (ticks where they are times).
struct StatFields {
  std::string comm;
  char state = '?';
  uint32_t ppid = 0;
  uint64_t utime = 0, stime = 0, starttime = 0;
};
bool parseStat(std::string_view text, StatFields& out);

// The same without copying comm, which points into the parsed text; also the code addresses,
// which change at an exec.
struct StatView {
  std::string_view comm;
  char state = '?';
  uint32_t ppid = 0;
  uint64_t utime = 0, stime = 0, starttime = 0;
  uint64_t threads = 0;                 // running threads, a zombie main thread included
  uint64_t startcode = 0, endcode = 0;  // 0 for kernel threads and processes of other users
  uint64_t flags = 0;                   // the kernel's PF_* task flags
};

// Set in a kernel thread's flags for its whole life: it runs no program, so it never execs.
inline constexpr uint64_t kKernelThreadFlag = 0x00200000;
bool parseStatView(std::string_view text, StatView& out);

// The "cpu" line of /proc/stat in 100-ns units, shaped like GetSystemTimes (kernel holds idle).
bool parseCpuLine(std::string_view text, SystemTimes& out);

// The resident page count, the second field of /proc/<pid>/statm.
bool parseStatm(std::string_view text, uint64_t& pages);

// Whether /proc numbers processes as the program's own PID namespace does (its PIDs are those
// pidfd_open and the other system calls take): false for a /proc of another namespace, as seen
// from a child namespace that kept the host's /proc.
bool procPidsAreOurs();

// MemTotal and MemAvailable of /proc/meminfo, in bytes; false when either is missing.
bool parseMeminfo(std::string_view text, MemoryStatus& out);

uint64_t ticksTo100ns(uint64_t ticks);
std::string baseName(std::string_view path);

}  // namespace pavenor::proc
