#pragma once
// The Linux OS layer: /proc, nice values and POSIX processes standing in for Win32.

#include <atomic>
#include <mutex>
#include <set>

#include "os/os.h"
#include "os/proc_linux.h"

namespace pavenor {

namespace proc {
class ProcScanner;
class NetStats;
}  // namespace proc

class LinuxOs : public Os {
 public:
  LinuxOs();
  ~LinuxOs() override;
  LinuxOs(const LinuxOs&) = delete;
  LinuxOs& operator=(const LinuxOs&) = delete;

  std::string systemName() const override { return "linux"; }
  std::string env(const std::string& name) const override;
  char pathSeparator() const override { return '/'; }
  std::vector<std::string> fallbackDataRoots() const override;
  std::expected<std::vector<uint8_t>, Error> randomBytes(size_t count) override;
  bool elevated() override;
  int64_t logicalProcessors() override;
  void openBrowser(const std::string& url, std::function<void(int)> onFailure) override;

  LocalTime localNow() override;
  std::chrono::nanoseconds monotonicNow() override;
  void sleepFor(std::chrono::milliseconds duration) override;

  std::expected<bool, Error> lockForLife(const std::string& path) override;
  void watchEndRequests(std::function<void()> onRequest) override;

  std::expected<void, Error> createDirectories(const std::string& path) override;
  std::expected<std::string, Error> readFile(const std::string& path) override;
  std::expected<void, Error> writeFileDurable(const std::string& path,
                                              const std::string& bytes) override;
  std::expected<void, Error> replaceFile(const std::string& from, const std::string& to) override;
  std::expected<void, Error> removeFile(const std::string& path) override;
  std::expected<std::function<void(const std::string&)>, Error> openAppend(
      const std::string& path) override;

  std::optional<std::vector<snapProc>> snapshot() override;
  bool snapshotInto(std::vector<snapProc>& rows) override;
  std::optional<SystemTimes> systemTimes() override;
  std::optional<MemoryStatus> memoryStatus() override;
  std::expected<std::unique_ptr<ProcessHandle>, Error> openProcess(uint32_t pid,
                                                                   uint32_t access) override;
  std::optional<CreationBase> creationBase() override;
  void useCreationBase(const CreationBase& base) override;

  bool networkInterfaces(std::vector<InterfaceOctets>& rows) override;
  bool tcpSegments(std::vector<TcpSegments>& rows) override;
  LinkKind defaultLink() override;

  std::expected<ChildResult, Error> runChild(const std::string& program,
                                             const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit) override;
  void killChildren() override;

  std::expected<std::string, Error> executablePath() override;
  std::vector<std::string> temporaryFolders() override;

 private:
  std::atomic<uint64_t> bootTime_;  // 100 ns since 1601; creation times count from it
  std::mutex childrenMu_;
  std::set<int> childGroups_;  // process groups of runChild children not yet reaped
  bool closing_ = false;       // killChildren ran: a child started later is killed at once
  // The process listing and its descriptors, kept from one snapshot to the next.
  std::unique_ptr<proc::ProcScanner> scanner_;
  bool pidsAreOurs_;  // /proc numbers processes as pidfd_open does
  proc::KeptFile systemStat_{"/proc/stat"};
  proc::KeptFile meminfo_{"/proc/meminfo"};
  std::unique_ptr<proc::NetStats> net_;  // the network counters' kept descriptors
};

// errno as the program's error: the system's text, with the code Windows gives in the same
// situation where one is looked at: EPERM/EACCES as access denied (5), ESRCH/ENOENT as invalid
// parameter (87), ENOTDIR as "not a directory" (267), ENOSPC/EDQUOT as disk full (112) and EROFS
// as write-protected (19); other values as they are.
Error errnoError(int err);

// The executable that `program` names: an absolute name as it is, a bare name through the
// absolute entries of `pathVar`; never a name relative to the current folder.
std::optional<std::string> findInPath(const std::string& program, const std::string& pathVar);

// The system's boot time from /proc/stat's btime, in 100-ns units since 1601 (1970 when unknown).
// The kernel derives btime from the wall clock, so it moves when the clock is stepped.
uint64_t readBootTime();
// /proc/sys/kernel/random/boot_id, empty when unreadable.
std::string readBootId();

// Thread ids listed in /proc/<pid>/task, ascending (os_linux_threads.cpp).
std::expected<std::vector<uint32_t>, Error> threadIds(uint32_t pid);
// Sets every listed thread but the main one to its value; the first refusal other than a thread
// that has ended is the answer.
std::expected<void, Error> setOtherThreads(uint32_t pid, const std::vector<uint32_t>& threads,
                                           const std::function<int(uint32_t)>& valueFor);
// Nice values of every thread of `pid`, ascending by thread id.
std::expected<std::vector<ThreadPriority>, Error> readThreadNices(uint32_t pid);
// The main thread first (its failure is the answer), then every other thread still running: its
// listed value, else `others`.
std::expected<void, Error> writeThreadNices(uint32_t pid, const std::vector<ThreadPriority>& nices,
                                            int others);

}  // namespace pavenor
