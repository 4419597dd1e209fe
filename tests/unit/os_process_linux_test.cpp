// The Linux process layer against real processes and real /proc files.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "os/os_linux.h"
#include "os/proc_linux.h"
#include "unit/linux_procs.h"

namespace pavenor {
namespace {

using testing::eventually;
using testing::findRow;
using testing::processGone;
using testing::Spawned;
using testing::TempDir;

// 100-ns units since 1601 of the current wall-clock time.
uint64_t fileTimeNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Seconds become 10,000,000 units each and nanoseconds are divided by 100. The constant is the
  // 11,644,473,600 seconds from 1601 to 1970 in the same units, so one second after the Unix epoch
  // gives 116,444,736,010,000,000.
  return static_cast<uint64_t>(ts.tv_sec) * 10'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 100 +
         116'444'736'000'000'000ULL;
}

// The name may itself hold blanks and parentheses, so it runs from the first opening to the last
// closing one. Stopping at the first ")" would give "TikTok LIVE" and shift every number read
// after it.
TEST(ProcParsers, StatKeepsCommWithBlanksAndParentheses) {
  const std::string text =
      "4242 (TikTok LIVE) (x).exe) S 17 4242 4242 0 -1 4194560 100 0 0 0 "
      "250 75 0 0 20 0 1 0 987654 1000 100 18446744073709551615\n";
  proc::StatFields f;
  ASSERT_TRUE(proc::parseStat(text, f));
  EXPECT_EQ(f.comm, "TikTok LIVE) (x).exe");
  EXPECT_EQ(f.state, 'S');
  EXPECT_EQ(f.ppid, 17u);
  EXPECT_EQ(f.utime, 250u);
  EXPECT_EQ(f.stime, 75u);
  EXPECT_EQ(f.starttime, 987654u);
  // The line ends long before the start time, so it is refused although its name and state are
  // readable.
  EXPECT_FALSE(proc::parseStat("4242 (short) S 1 2 3\n", f));
  EXPECT_FALSE(proc::parseStat("no parentheses", f));
}

TEST(ProcParsers, CpuLineCountsIdleInsideKernel) {
  // user nice system idle iowait irq softirq steal
  SystemTimes t;
  // The Idle total is idle plus iowait, 400 + 5 = 405. Kernel is system, irq and softirq plus that
  // idle time, 448 in all, and User is user plus nice, 12. The cpu0 line that follows must not be
  // added.
  ASSERT_TRUE(proc::parseCpuLine("cpu  10 2 30 400 5 6 7 0 0 0\ncpu0 1 1 1 1 1 1 1\n", t));
  const uint64_t tick = proc::ticksTo100ns(1);
  // With the usual 100 ticks a second, one tick is 100,000 units of 100 ns.
  EXPECT_EQ(tick, 10'000'000u / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK)));
  EXPECT_EQ(t.Idle, 405 * tick);
  EXPECT_EQ(t.Kernel, (30 + 6 + 7 + 400 + 5) * tick);
  EXPECT_EQ(t.User, 12 * tick);
  EXPECT_FALSE(proc::parseCpuLine("intr 1 2 3\n", t));
  // Three numbers stop short of the idle column, so there is nothing to compute idle time from.
  EXPECT_FALSE(proc::parseCpuLine("cpu  10 2 30\n", t));
}

TEST(ProcParsers, StatmGivesTheResidentPages) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t pages;
  };
  // The resident count is the second field. The largest 64-bit value is still accepted and one
  // more is refused, not wrapped to 0. A second field that is absent, empty or not a number is a
  // failure too.
  const Case cases[] = {
      {"1000 250 100 10 0 200 0\n", true, 250},
      {"1 18446744073709551615 0\n", true, 18446744073709551615ull},
      {"1 18446744073709551616 0\n", false, 0},  // beyond 64 bits
      {"1000", false, 0},
      {"1000 ", false, 0},
      {"1000 x", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    uint64_t pages = 0;
    EXPECT_EQ(proc::parseStatm(c.text, pages), c.ok) << c.text;
    // On failure only the return value matters; what the parser leaves in the output is not part
    // of the contract.
    if (c.ok) {
      EXPECT_EQ(pages, c.pages) << c.text;
    }
  }
}

TEST(ProcParsers, MeminfoNeedsTotalAndAvailable) {
  MemoryStatus m;
  // The kB figures are multiplied by 1024, so 16384000 kB becomes 16,777,216,000 bytes. MemFree
  // stands between the two wanted lines and must not be taken for MemAvailable, not even when the
  // latter is absent, as in the last check.
  ASSERT_TRUE(proc::parseMeminfo(
      "MemTotal:       16384000 kB\nMemFree:  1 kB\nMemAvailable:    6144000 kB\n", m));
  EXPECT_EQ(m.TotalPhys, 16384000ull * 1024);
  EXPECT_EQ(m.AvailPhys, 6144000ull * 1024);
  EXPECT_FALSE(proc::parseMeminfo("MemTotal:       16384000 kB\nMemFree:  1 kB\n", m));
}

// Two of the file names are longer than the 15 characters the kernel keeps in comm, so a snapshot
// that relied on comm would cut them short and fail here.
TEST(LinuxProcesses, SnapshotNamesCopiesByTheirFileNameWithParent) {
  TempDir dir;
  const std::string live = dir.copy("/bin/sleep", "TikTok LIVE Studio.exe");
  const std::string discord = dir.copy("/bin/sleep", "Discord.exe");
  const std::string removed = dir.copy("/bin/sleep", "Removed Later.exe");
  Spawned a(live, {"60"});
  Spawned b(discord, {"60"});
  Spawned c(removed, {"60"});
  ASSERT_TRUE(a.started() && b.started() && c.started());
  // A child that has been forked but has not yet executed its copy still shows this program's
  // name, so the snapshot is repeated until the new names appear. The file is removed only
  // afterwards, because the child needs it to start.
  ASSERT_TRUE(eventually([&] {
    LinuxOs os;
    const auto rows = os.snapshot().value();
    const auto* r = findRow(rows, c.pid());
    return r && r->name == "Removed Later.exe" && findRow(rows, a.pid()) &&
           findRow(rows, a.pid())->name == "TikTok LIVE Studio.exe";
  }));
  std::filesystem::remove(removed);  // the link now ends in " (deleted)"

  LinuxOs os;
  const auto rows = os.snapshot().value();
  const uint32_t self = static_cast<uint32_t>(::getpid());
  for (const auto& [sp, want] :
       {std::pair{&a, "TikTok LIVE Studio.exe"}, std::pair{&b, "Discord.exe"},
        std::pair{&c, "Removed Later.exe"}}) {
    const snapProc* row = findRow(rows, sp->pid());
    ASSERT_NE(row, nullptr) << want;
    EXPECT_EQ(row->name, want);
    EXPECT_EQ(row->parent, self);
  }
  const snapProc* me = findRow(rows, self);
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->parent, static_cast<uint32_t>(::getppid()));
  // The three children and this process already make four rows.
  EXPECT_GT(rows.size(), 3u);
}

TEST(LinuxProcesses, EndedButUnreapedChildIsNotListed) {
  TempDir dir;
  Spawned child(dir.copy("/bin/sh", "Discord.exe"), {"-c", "exit 0"});
  ASSERT_TRUE(child.started());
  // Nothing reaps the child before the snapshot, so processGone has to count a zombie as gone for
  // this wait to end.
  ASSERT_TRUE(eventually([&] { return processGone(child.pid()); }));
  LinuxOs os;
  EXPECT_EQ(findRow(os.snapshot().value(), child.pid()), nullptr);  // a zombie until reaped below
}

TEST(LinuxProcesses, TimesAndWorkingSetOfARealProcess) {
  TempDir dir;
  // The times taken on either side of the start bracket the creation time that the handle must
  // report.
  const uint64_t before = fileTimeNow();
  // The loop uses only shell builtins, so the processor time is charged to this process and not to
  // children of its own.
  Spawned busy(dir.copy("/bin/sh", "busy.exe"), {"-c", "while :; do :; done"});
  ASSERT_TRUE(busy.started());
  const uint64_t after = fileTimeNow();

  LinuxOs os;
  auto handle = os.openProcess(busy.pid(), kProcessQueryLimited);
  ASSERT_TRUE(handle.has_value()) << handle.error().Message;
  const auto first = (*handle)->times();
  ASSERT_TRUE(first.has_value());
  // Boot time counts in whole seconds and start time in clock ticks.
  EXPECT_GE(first->Creation + 20'000'000, before);
  // The margin on both sides is 20,000,000 units, which is two seconds.
  EXPECT_LE(first->Creation, after + 20'000'000);

  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const auto second = (*handle)->times();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Creation, first->Creation);
  EXPECT_GT(second->Cpu, first->Cpu);
  // The bound is 0.5 s in 100-ns units: the 0.4 s sleep plus 0.1 s for delays around the two
  // readings.
  EXPECT_LE(second->Cpu - first->Cpu, 5'000'000u);  // at most one processor for ~0.4 s

  const auto ws = (*handle)->workingSet();
  ASSERT_TRUE(ws.has_value());
  std::string statm;
  // The working set is checked against a second reading of statm, which works because the loop's
  // resident pages are not expected to change between the two.
  ASSERT_TRUE(proc::readSmallFile("/proc/" + std::to_string(busy.pid()) + "/statm", statm));
  // The text after the first blank starts with the resident pages, and stoull stops at the next
  // blank.
  const uint64_t pages = std::stoull(statm.substr(statm.find(' ') + 1));
  EXPECT_EQ(*ws, pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_GT(*ws, 0u);
}

TEST(LinuxProcesses, HandleOfAnEndedProcessReadsNothing) {
  TempDir dir;
  Spawned child(dir.copy("/bin/sleep", "short.exe"), {"60"});
  ASSERT_TRUE(child.started());
  LinuxOs os;
  // The handle is opened while the process lives and kept past its end. Every later call has to
  // notice that the process is gone, and not read or change whatever holds the PID by then.
  auto handle = os.openProcess(child.pid(), kProcessQueryLimited | kProcessSetInformation);
  ASSERT_TRUE(handle.has_value());
  child.end();  // killed and reaped: the PID may now be reused by anyone
  const auto t = (*handle)->times();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Code, kErrorInvalidParameter);
  EXPECT_FALSE((*handle)->workingSet().has_value());
  EXPECT_FALSE((*handle)->priorityClass().has_value());
  // 0x4000 is a valid class, so the error can only come from the ended process and not from the
  // argument.
  const auto set = (*handle)->setPriorityClass(0x4000);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Code, kErrorInvalidParameter);
}

TEST(LinuxProcesses, MissingPidGivesTheSystemsMessage) {
  TempDir dir;
  Spawned child(dir.copy("/bin/sleep", "gone.exe"), {"60"});
  ASSERT_TRUE(child.started());
  // The PID of a child that has just been reaped is used, so the number is well formed but names
  // no process.
  const uint32_t pid = child.pid();
  child.end();
  LinuxOs os;
  const auto h = os.openProcess(pid, kProcessQueryLimited);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Code, kErrorInvalidParameter);
  // The text is the one the system gives for ESRCH, while the code is the Windows one for an
  // invalid parameter.
  EXPECT_EQ(h.error().Message, "No such process");
}

TEST(LinuxProcesses, PriorityClassesMapToNiceValues) {
  TempDir dir;
  Spawned child(dir.copy("/bin/sleep", "nice.exe"), {"60"});
  ASSERT_TRUE(child.started());
  LinuxOs os;
  auto h = os.openProcess(child.pid(), kProcessQueryLimited | kProcessSetInformation);
  ASSERT_TRUE(h.has_value());
  // Setting: IDLE 19, BELOW_NORMAL 10, NORMAL 0 (and the higher classes when privileged).
  struct Case {
    uint32_t cls;
    int nice;
  };
  std::vector<Case> cases{{0x40, 19}, {0x4000, 10}};
  // Going down to nice 0 or below takes privileges that an ordinary user lacks, so these classes
  // are tried only as root.
  if (::geteuid() == 0)
    cases.insert(cases.end(), {{0x20, 0}, {0x8000, -5}, {0x80, -10}, {0x100, -20}});
  for (const auto& c : cases) {
    ASSERT_TRUE((*h)->setPriorityClass(c.cls).has_value()) << std::hex << c.cls;
    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, child.pid()), c.nice);
    // No class has the value 0, so a failed reading cannot pass for the expected one.
    EXPECT_EQ((*h)->priorityClass().value_or(0), c.cls);
  }
  const auto bad = (*h)->setPriorityClass(0x1234);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Code, kErrorInvalidParameter);

  // Reading: nice >= 15 IDLE, 1..14 BELOW_NORMAL, 0 NORMAL, -7..-1 ABOVE, -15..-8 HIGH, else
  // REALTIME. Only what this user may set is checked.
  const std::pair<int, uint32_t> reads[] = {{19, 0x40},  {15, 0x40},   {14, 0x4000}, {1, 0x4000},
                                            {0, 0x20},   {-1, 0x8000}, {-7, 0x8000}, {-8, 0x80},
                                            {-15, 0x80}, {-16, 0x100}, {-20, 0x100}};
  // The nice values are set directly, because setPriorityClass never produces most of them. They
  // sit on both sides of each limit: 15 reads as IDLE and 14 as BELOW_NORMAL, -7 as ABOVE and -8
  // as HIGH.
  for (const auto& [nice, cls] : reads) {
    if (::setpriority(PRIO_PROCESS, child.pid(), nice) != 0) continue;
    EXPECT_EQ((*h)->priorityClass().value_or(0), cls) << nice;
  }
}

TEST(LinuxProcesses, ChangingAnotherUsersProcessIsAccessDenied) {
  // A forked child without privileges tries to raise this process's priority.
  const pid_t target = ::getpid();
  // The child aims at this very process, so the old value is kept and put back before the
  // assertions on the result, in case the change went through.
  const int before = ::getpriority(PRIO_PROCESS, 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves only through _exit, so it never returns into the test runner it was forked
  // from. Its status tells the outcome: 0 access denied, 1 another error, 2 the change was
  // allowed, 3 the privileges could not be dropped, 4 the process could not be opened.
  if (pid == 0) {
    // Root could change any process, so it first becomes an unprivileged user. Any other user
    // stays as it is, since raising a priority is refused to it even on its own process.
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    LinuxOs os;
    auto h = os.openProcess(static_cast<uint32_t>(target), kProcessSetInformation);
    if (!h) ::_exit(4);
    const auto r = (*h)->setPriorityClass(0x80);
    ::_exit(r.has_value() ? 2 : (r.error().isAccessDenied() ? 0 : 1));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::setpriority(PRIO_PROCESS, 0, before);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LinuxProcesses, SystemTimesAndMemoryAreSane) {
  LinuxOs os;
  const auto t1 = os.systemTimes();
  ASSERT_TRUE(t1.has_value());
  // Kernel time includes idle time, so it can never be the smaller of the two.
  EXPECT_GE(t1->Kernel, t1->Idle);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t2 = os.systemTimes();
  ASSERT_TRUE(t2.has_value());
  EXPECT_GE(t2->Kernel + t2->User, t1->Kernel + t1->User);

  const auto m = os.memoryStatus();
  ASSERT_TRUE(m.has_value());
  // The page count from sysconf is a second source for the total, and the two may differ by one
  // percent.
  const uint64_t physical = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                            static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_GT(m->AvailPhys, 0u);
  EXPECT_LE(m->AvailPhys, m->TotalPhys);
  EXPECT_NEAR(static_cast<double>(m->TotalPhys), static_cast<double>(physical),
              static_cast<double>(physical) * 0.01);
}

// ---- child processes ----

TEST(LinuxChild, FindsProgramsOnlyThroughAbsolutePathEntries) {
  TempDir dir;
  const std::string tool = dir.copy("/bin/true", "powercfg.exe");
  std::filesystem::create_directory(dir.path() + "/sub");
  std::filesystem::create_directory(dir.path() + "/sub/powershell.exe");  // a folder, not a file
  {
    // A file made by fopen has no execute permission, which is what the plain.exe case needs.
    std::FILE* f = std::fopen((dir.path() + "/sub/plain.exe").c_str(), "w");
    std::fclose(f);
  }
  const std::string abs = dir.path();
  struct Case {
    std::string program, path;
    std::optional<std::string> want;
  };
  // Cutting the leading slash off the folder's path turns it into a relative entry. A program
  // given by its absolute path needs no PATH, while a relative name with a slash is refused even
  // though it would lead to the tool from that folder.
  const Case cases[] = {
      {"powercfg.exe", "/nonexistent:" + abs, tool},
      {"powercfg.exe", abs + "/", tool},
      {"powercfg.exe", ":.:sub:" + abs.substr(1), std::nullopt},  // empty and relative entries
      {"powershell.exe", abs + "/sub", std::nullopt},
      {"plain.exe", abs + "/sub", std::nullopt},  // not executable
      {tool, "", tool},
      {"sub/../powercfg.exe", abs, std::nullopt},
      {"", abs, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findInPath(c.program, c.path), c.want) << c.program << " in " << c.path;
  }
}

// Runs with PATH replaced, and the current directory changed, for one call.
struct ScopedEnv {
  // Both old values are read by the member initialisers, which run before the constructor changes
  // anything. getenv may return null, which a std::string must not be built from.
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::filesystem::path oldCwd = std::filesystem::current_path();
  ScopedEnv(const std::string& path, const std::string& cwd) {
    ::setenv("PATH", path.c_str(), 1);
    std::filesystem::current_path(cwd);
  }
  // PATH and the current directory belong to the whole process. Declared after the TempDir, this
  // object is destroyed first, so the process has left the folder before it is removed.
  ~ScopedEnv() {
    ::setenv("PATH", oldPath.c_str(), 1);
    std::filesystem::current_path(oldCwd);
  }
};

TEST(LinuxChild, NeverRunsAProgramFromTheCurrentDirectory) {
  TempDir dir;
  dir.copy("/bin/true", "powershell.exe");
  // By shell rules both "." and the empty entry mean the current directory, where the copy waits
  // to be found.
  ScopedEnv env(".::/nonexistent", dir.path());
  LinuxOs os;
  const auto r = os.runChild("powershell.exe", {}, std::chrono::seconds(5));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message, "exec: \"powershell.exe\": executable file not found in $PATH");
}

TEST(LinuxChild, CombinesOutputInOrderWithEmptyInputAndExitStatus) {
  LinuxOs os;
  // The "sh" after the script becomes $0 and the last argument $1, so its blanks must survive. cat
  // ends at once only if the input is empty; otherwise the script would hang until the deadline.
  const auto r = os.runChild(
      "sh", {"-c", "echo one; echo two >&2; cat; echo \"$1 end\"; exit 3", "sh", "arg with blanks"},
      std::chrono::seconds(10));
  ASSERT_TRUE(r.has_value()) << r.error().Message;
  EXPECT_FALSE(r->TimedOut);
  EXPECT_EQ(r->ExitStatus, 3);
  EXPECT_EQ(r->Output, "one\ntwo\narg with blanks end\n");
}

TEST(LinuxChild, LargeOutputIsCollectedWhole) {
  LinuxOs os;
  // This is more than the 65,536 bytes a Linux pipe holds by default, so the output has to be read
  // while the child runs, or head would block. It is all zero bytes, so its length cannot come
  // from a terminator.
  const auto r = os.runChild("sh", {"-c", "head -c 300000 /dev/zero"}, std::chrono::seconds(10));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ExitStatus, 0);
  EXPECT_EQ(r->Output.size(), 300000u);
}

TEST(LinuxChild, DeadlineKillsTheChildAndItsChildren) {
  LinuxOs os;
  const auto start = std::chrono::steady_clock::now();
  // The shell prints the PID of its background sleep, which is how the test learns which
  // grandchild to look for. The last echo is never reached.
  const auto r = os.runChild("sh", {"-c", "sleep 30 & echo $!; sleep 30; echo never"},
                             std::chrono::milliseconds(500));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->TimedOut);
  EXPECT_NE(r->ExitStatus, 0);
  // Ten seconds lies well between the 500 ms deadline and the 30 s sleeps, so waiting for either
  // sleep would show.
  EXPECT_LT(took, std::chrono::seconds(10));
  const uint32_t grandchild = static_cast<uint32_t>(std::stoul(r->Output));
  EXPECT_TRUE(eventually([&] { return processGone(grandchild); }));
}

TEST(LinuxChild, ClosedOutputDoesNotEndTheWaitBeforeTheChild) {
  LinuxOs os;
  // The reader sees the end of the output at once while the child goes on for 30 s. A timeout
  // proves that the wait is for the process and not for its output.
  const auto r =
      os.runChild("sh", {"-c", "exec >/dev/null 2>&1; sleep 30"}, std::chrono::milliseconds(400));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->TimedOut);
}

TEST(LinuxChild, StartFailureIsAnError) {
  TempDir dir;
  const std::string script = dir.path() + "/broken.exe";
  {
    // The file is executable, so the search finds it, but it has neither a program header nor a #!
    // line, so the system refuses to execute it. That separates a failed start from a program not
    // found.
    std::FILE* f = std::fopen(script.c_str(), "w");
    std::fputs("not a program\n", f);
    std::fclose(f);
    ::chmod(script.c_str(), 0755);
  }
  ScopedEnv env(dir.path(), dir.path());
  LinuxOs os;
  const auto r = os.runChild("broken.exe", {}, std::chrono::seconds(5));
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 tests for a prefix; the system's reason follows and is left open.
  EXPECT_EQ(r.error().Message.rfind("fork/exec " + script + ": ", 0), 0u) << r.error().Message;
}

}  // namespace
}  // namespace pavenor
