// The kept process listing in PID namespaces: PIDs chosen or wrapped on purpose, and a namespace
// that sees the host's /proc. Each case runs as the first process of a namespace of its own, in a
// forked copy of the test process, and skips where namespaces are not permitted.
#include <gtest/gtest.h>

#include <fstream>

#include "os/os_linux.h"
#include "os/proc_scan_linux.h"
#include "unit/linux_procs.h"

namespace pavenor {
namespace {

using testing::findRow;
using testing::holds;
using testing::inPidNamespace;
using testing::kNoNamespace;
using testing::Reaped;
using testing::spawnWithPid;
using testing::TempDir;

// What a body answers when the system refuses to choose a PID.
constexpr int kNoChosenPid = 78;

// The parent and comm of `pid` as its stat line says; false when it cannot be read.
bool statOf(uint32_t pid, std::string& comm, uint32_t& parent) {
  std::string text;
  proc::StatFields f;
  if (!proc::readSmallFile("/proc/" + std::to_string(pid) + "/stat", text) ||
      !proc::parseStat(text, f)) {
    return false;
  }
  comm = f.comm;
  parent = f.ppid;
  return true;
}

void expectRan(int result) {
  if (result == kNoNamespace) GTEST_SKIP() << "PID namespaces are not permitted here";
  if (result == kNoChosenPid) GTEST_SKIP() << "choosing a PID is not permitted here";
  EXPECT_EQ(result, 0) << "see the failure printed above";
}

// A parent read whole every sample (beyond the budget) ends and another process takes its PID
// before the next scan: its children, watched, show their new parent at that scan.
TEST(LinuxProcScanNamespace, AParentWhosePidIsReusedHandsItsChildrenOn) {
  TempDir dir;
  const std::string sleeper = dir.copy("/bin/sleep", "sleeper");
  expectRan(inPidNamespace(true, [&] {
    // This process is 1; the child 3 and its parent 5, so that 1 and 3 fill a budget of 4.
    Reaped parent{spawnWithPid(5, sleeper, 3)};
    if (parent.pid != 5) return kNoChosenPid;
    std::string comm;
    uint32_t up = 0;
    if (!holds(testing::eventually([&] {
                 std::string parentComm;
                 uint32_t parentUp = 0;
                 return statOf(3, comm, up) && comm == "sleeper" && up == 5 &&
                        statOf(5, parentComm, parentUp) && parentComm == "sleeper";
               }),
               "the parent and its child started")) {
      return 1;
    }
    proc::ProcScanner scanner("/proc", 4);
    std::vector<snapProc> rows;
    if (!scanner.scan(rows)) return 2;
    const snapProc* child = findRow(rows, 3);
    if (!holds(child && child->parent == 5, "the child listed under its parent")) return 3;
    if (!holds(scanner.watched(1) && scanner.watched(3) && !scanner.watched(5),
               "1 and 3 watched, 5 read whole")) {
      return 4;
    }
    ::kill(5, SIGKILL);
    int status = 0;
    if (::waitpid(5, &status, 0) != 5) return 5;
    parent.pid = 0;
    Reaped taker{spawnWithPid(5, sleeper)};
    if (!holds(taker.pid == 5, "another process under PID 5")) return 6;
    if (!holds(testing::eventually([&] { return statOf(3, comm, up) && up == 1; }),
               "the child reparented to 1")) {
      return 7;
    }
    if (!scanner.scan(rows)) return 8;
    child = findRow(rows, 3);
    if (!holds(child != nullptr, "the child listed")) return 9;
    return holds(child->parent == 1, "the child's parent 1, not " + std::to_string(child->parent))
               ? 0
               : 10;
  }));
}

uint64_t lastPidHandedOut() {
  std::string text;
  if (!proc::readSmallFile("/proc/loadavg", text)) return 0;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return std::stoull(text.substr(text.rfind(' ') + 1));
}

// After exactly as many PIDs as wrap around (pid_max lowered in the namespace), the last PID handed
// out is what it was at the last scan: a new process under it is listed at the next scan.
TEST(LinuxProcScanNamespace, AProcessStartedAcrossAnExactPidWrapIsListedAtOnce) {
  if (!testing::kernelAtLeast(6, 14)) {
    GTEST_SKIP() << "pid_max belongs to each PID namespace from Linux 6.14 only";
  }
  TempDir dir;
  const std::string wrapped = dir.copy("/bin/sleep", "wrapped");
  expectRan(inPidNamespace(true, [&] {
    // PIDs 1 to 300, then 300 alone (the lowest pid_max; 1 to 299 are kept after a wrap).
    if (!(std::ofstream("/proc/sys/kernel/pid_max") << "301" << std::flush)) return kNoNamespace;
    pid_t last = 0;
    while (last < 300) {
      last = testing::spawnChild("/bin/true", {});
      int status = 0;
      if (!holds(last > 0 && ::waitpid(last, &status, 0) == last, "PID handed out")) return 1;
    }
    proc::ProcScanner scanner;
    std::vector<snapProc> rows;
    if (!scanner.scan(rows) || !scanner.scan(rows)) return 2;
    const uint64_t before = lastPidHandedOut();
    Reaped late{testing::spawnChild(wrapped, {"60"})};
    if (!holds(late.pid == last && lastPidHandedOut() == before,
               "the PID wrapped exactly: " + std::to_string(late.pid))) {
      return 3;
    }
    std::string comm;
    uint32_t up = 0;
    if (!holds(testing::eventually([&] { return statOf(300, comm, up) && comm == "wrapped"; }),
               "the new process past its exec")) {
      return 4;
    }
    if (!scanner.scan(rows)) return 5;
    const snapProc* row = findRow(rows, 300);
    return holds(row && row->name == "wrapped", "the new process listed") ? 0 : 6;
  }));
}

// In a child PID namespace that kept the host's /proc, a PID in /proc is a host PID, while a
// pidfd opened by that number names whatever process of the namespace has it: none is used. The
// host process stays listed when the namespace's process under its number ends, and cannot be
// opened through that process.
TEST(LinuxProcScanNamespace, UnderTheHostProcNoPidfdNamesAnotherProcess) {
  TempDir dir;
  testing::Spawned host(dir.copy("/bin/sleep", "Discord.exe"), {"60"});
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(testing::eventually([&] {
    std::string comm;
    uint32_t up = 0;
    return statOf(host.pid(), comm, up) && comm == "Discord.exe";
  }));
  const std::string twinPath = dir.copy("/bin/sleep", "twin");
  const auto h = static_cast<pid_t>(host.pid());
  expectRan(inPidNamespace(false, [&] {
    Reaped twin{spawnWithPid(h, twinPath)};  // a process of this namespace under the same number
    if (twin.pid != h) return kNoChosenPid;
    proc::ProcScanner scanner;
    LinuxOs os;
    std::vector<snapProc> rows;
    for (int round = 0; round < 2; ++round) {
      if (!scanner.scan(rows)) return 1;
      const snapProc* row = findRow(rows, host.pid());
      if (!holds(row && row->name == "Discord.exe", "the host process listed")) return 2;
      const auto listed = os.snapshot();
      if (!holds(listed && findRow(*listed, host.pid()), "listed by the OS layer")) return 2;
    }
    if (!holds(!scanner.watches(), "no process watched through a pidfd")) return 3;
    if (!holds(!os.openProcess(host.pid(), kProcessQueryLimited).has_value(),
               "the host process not opened through the namespace's process")) {
      return 4;
    }
    ::kill(h, SIGKILL);
    int status = 0;
    if (::waitpid(h, &status, 0) != h) return 5;
    twin.pid = 0;
    if (!scanner.scan(rows)) return 6;
    const snapProc* row = findRow(rows, host.pid());
    if (!holds(row && row->name == "Discord.exe", "the host process still listed")) return 7;
    const auto listed = os.snapshot();
    return holds(listed && findRow(*listed, host.pid()), "listed by the OS layer too") ? 0 : 8;
  }));
}

}  // namespace
}  // namespace pavenor
