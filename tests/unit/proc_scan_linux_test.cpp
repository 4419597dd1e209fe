// The kept process listing: its name cache against a /proc-shaped folder whose files the test
// rewrites, and against real processes that exec or take over a PID.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>

#include "os/os_linux.h"
#include "os/proc_scan_linux.h"
#include "sampling/recognition.h"
#include "unit/linux_procs.h"

namespace pavenor {
namespace {

using testing::eventually;
using testing::findRow;
using testing::holds;
using testing::processGone;
using testing::Reaped;
using testing::Spawned;
using testing::TempDir;

// A folder shaped like /proc: <pid>/stat, <pid>/exe and <pid>/cmdline.
class FakeProc {
 public:
  const std::string& root() const { return dir_.path(); }

  // Writes the stat line in place (the same file, as a kept descriptor sees it).
  void stat(uint32_t pid, const std::string& comm, char state, uint64_t start,
            uint64_t startcode = 4096, int threads = 1) {
    std::filesystem::create_directories(folder(pid));
    std::ofstream(folder(pid) + "/stat", std::ios::in | std::ios::out | std::ios::trunc)
        << pid << " (" << comm << ") " << state << " 1 1 1 0 -1 0 0 0 0 0 5 6 0 0 20 0 " << threads
        << " 0 " << start << " 1000 10 18446744073709551615 " << startcode << " " << startcode + 100
        << " 0\n";
  }
  void exe(uint32_t pid, const std::string& target) {
    std::filesystem::remove(folder(pid) + "/exe");
    std::filesystem::create_symlink(target, folder(pid) + "/exe");
  }
  void remove(uint32_t pid) { std::filesystem::remove_all(folder(pid)); }
  // Another user's process under /proc mounted with hidepid: listed, but not to be read.
  void refuseReading(uint32_t pid) {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(folder(pid) + "/stat", std::filesystem::perms::none);
  }

 private:
  std::string folder(uint32_t pid) const { return dir_.path() + "/" + std::to_string(pid); }
  TempDir dir_;
};

std::string nameOf(proc::ProcScanner& scanner, uint32_t pid) {
  std::vector<snapProc> rows;
  EXPECT_TRUE(scanner.scan(rows));
  const snapProc* row = findRow(rows, pid);
  return row ? row->name : "(not listed)";
}

TEST(ProcScanner, NameIsLookedUpOncePerPidStartCommAndCode) {
  FakeProc fake;
  fake.stat(100, "helper", 'S', 500);
  fake.exe(100, "/opt/a/helper.exe");
  proc::ProcScanner scanner(fake.root(), 16);
  ASSERT_EQ(nameOf(scanner, 100), "helper.exe");

  // The executable link alone changing is not looked at again: the name is cached.
  fake.exe(100, "/opt/b/TikTok LIVE Studio.exe");
  EXPECT_EQ(nameOf(scanner, 100), "helper.exe");

  // Each part of the key changing on its own brings a fresh look-up.
  struct Step {
    const char* what;
    std::string comm;
    uint64_t start, startcode;
    std::string target, want;
  };
  const Step steps[] = {
      {"PID reused (start time)", "helper", 900, 4096, "/x/TikTok LIVE Studio.exe",
       "TikTok LIVE Studio.exe"},
      {"exec (comm)", "Discord", 900, 4096, "/x/Discord.exe", "Discord.exe"},
      {"exec (code addresses)", "Discord", 900, 8192, "/x/DiscordPTB.exe", "DiscordPTB.exe"},
      {"exec to a deleted file", "other", 900, 8192, "/x/Other.exe (deleted)", "Other.exe"},
  };
  for (const auto& s : steps) {
    fake.stat(100, s.comm, 'S', s.start, s.startcode);
    fake.exe(100, s.target);
    EXPECT_EQ(nameOf(scanner, 100), s.want) << s.what;
  }
}

TEST(ProcScanner, ZombiesAndEndedProcessesLeaveWithTheirDescriptors) {
  FakeProc fake;
  for (uint32_t pid : {11u, 20u, 30u}) {
    fake.stat(pid, "p" + std::to_string(pid), 'S', pid);
    fake.exe(pid, "/bin/p" + std::to_string(pid));
  }
  proc::ProcScanner scanner(fake.root(), 16);
  std::vector<snapProc> rows;
  ASSERT_TRUE(scanner.scan(rows));
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(scanner.keptDescriptors(), 3u);

  fake.stat(20, "p20", 'Z', 20);
  fake.remove(30);
  fake.exe(11, "/bin/renamed");  // still cached: PID 11 is looked up again at the third scan
  ASSERT_TRUE(scanner.scan(rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pid, 11u);
  EXPECT_EQ(rows[0].name, "p11");
  EXPECT_EQ(rows[0].parent, 1u);
  // The zombie keeps its descriptor (it is still listed); the removed process gave its up.
  EXPECT_EQ(scanner.keptDescriptors(), 2u);
}

// A name is cached, and looked up again once in eight scans (each PID at its turn), or at every
// scan while it does not start with comm.
TEST(ProcScanner, NamesAreLookedUpAgainInTurn) {
  FakeProc fake;
  for (uint32_t pid = 8; pid <= 16; ++pid) {
    fake.stat(pid, "p", 'S', pid);
    fake.exe(pid, "/bin/p" + std::to_string(pid));
  }
  fake.stat(17, "script", 'S', 17);  // a script: its interpreter's name
  fake.exe(17, "/bin/dash");
  proc::ProcScanner scanner(fake.root(), 16);
  std::vector<snapProc> rows;
  ASSERT_TRUE(scanner.scan(rows));  // the first scan
  // Each new name starts with comm as the old one did: only its turn shows it.
  for (uint32_t pid = 8; pid <= 17; ++pid) fake.exe(pid, "/opt/pq" + std::to_string(pid));
  std::set<uint32_t> turnCame;
  for (uint32_t scan = 2; scan <= 9; ++scan) {
    ASSERT_TRUE(scanner.scan(rows));
    for (uint32_t pid = 8; pid <= 16; ++pid) {
      if (pid % 8 == scan % 8) turnCame.insert(pid);
      const snapProc* row = findRow(rows, pid);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->name, (turnCame.contains(pid) ? "pq" : "p") + std::to_string(pid))
          << "scan " << scan;
      EXPECT_EQ(scanner.nameCheckedInLastScan(pid), pid % 8 == scan % 8) << pid << ", " << scan;
    }
    EXPECT_TRUE(scanner.nameCheckedInLastScan(17)) << scan;
    EXPECT_EQ(findRow(rows, 17)->name, "pq17") << scan;
  }
}

// A main thread that ended (stat says Z) is the process's end only once no other thread is left.
TEST(ProcScanner, AZombieMainThreadWithOtherThreadsIsListed) {
  FakeProc fake;
  fake.stat(40, "leader-gone", 'Z', 40, 4096, 3);
  fake.exe(40, "/opt/Discord.exe");
  fake.stat(50, "zombie", 'Z', 50, 4096, 1);
  proc::ProcScanner scanner(fake.root(), 16);
  std::vector<snapProc> rows;
  ASSERT_TRUE(scanner.scan(rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pid, 40u);
  EXPECT_EQ(rows[0].name, "Discord.exe");
  fake.stat(40, "leader-gone", 'Z', 40, 4096, 1);  // its last other thread ended
  ASSERT_TRUE(scanner.scan(rows));
  EXPECT_TRUE(rows.empty());
}

TEST(ProcScanner, BeyondTheBudgetProcessesAreStillListed) {
  FakeProc fake;
  for (uint32_t pid = 1; pid <= 5; ++pid) {
    fake.stat(pid, "p", 'R', pid);
    fake.exe(pid, "/bin/p" + std::to_string(pid));
  }
  proc::ProcScanner scanner(fake.root(), 2);
  std::vector<snapProc> rows;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(scanner.scan(rows));
    EXPECT_EQ(rows.size(), 5u);
    EXPECT_EQ(scanner.keptDescriptors(), 2u);
  }
  for (uint32_t pid = 1; pid <= 5; ++pid) {
    fake.stat(pid, "p", 'R', pid + 100);  // every PID taken over by another process
    fake.exe(pid, "/bin/q" + std::to_string(pid));
  }
  ASSERT_TRUE(scanner.scan(rows));
  for (uint32_t pid = 1; pid <= 5; ++pid) {
    const snapProc* row = findRow(rows, pid);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->name, "q" + std::to_string(pid));
  }
}

TEST(ProcScanner, AProcessThatRefusesReadingIsLeftOutLikeOneThatEnded) {
  FakeProc fake;
  fake.stat(100, "mine", 'S', 500);
  fake.exe(100, "/opt/mine.exe");
  fake.stat(200, "theirs", 'S', 600);
  fake.refuseReading(200);
  // Root reads whatever the permissions say: the scan runs as nobody.
  const int result = testing::inChild([&] {
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      return 2;
    }
    proc::ProcScanner scanner(fake.root(), 16);
    std::vector<snapProc> rows;
    if (!scanner.scan(rows)) return 3;
    return rows.size() == 1 && rows[0].pid == 100 && rows[0].name == "mine.exe" ? 0 : 4;
  });
  EXPECT_EQ(result, 0);
}

TEST(ProcScanner, MissingFolderIsAFailedListing) {
  proc::ProcScanner scanner("/nonexistent-proc-folder", 16);
  std::vector<snapProc> rows{{1, 0, "stale"}};
  EXPECT_FALSE(scanner.scan(rows));
  EXPECT_TRUE(rows.empty());
}

// ---- real processes ----

// A copy of /bin/sh named `launcher` that waits for `trigger` to exist, then execs `target`.
std::vector<std::string> execWhenTriggered(const std::string& trigger, const std::string& target) {
  return {"-c", "while [ ! -e \"$0\" ]; do sleep 0.05; done; exec \"$1\" 60", trigger, target};
}

TEST(LinuxProcScan, ExecIntoALiveStudioNameIsSeen) {
  // The second launcher has the same first 15 characters, so the same comm, as LIVE Studio.
  for (const char* launcher : {"launcher.exe", "TikTok LIVE Stuff.exe"}) {
    TempDir dir;
    const std::string target = dir.copy("/bin/sleep", "TikTok LIVE Studio.exe");
    const std::string trigger = dir.path() + "/go";
    Spawned p(dir.copy("/bin/sh", launcher), execWhenTriggered(trigger, target));
    ASSERT_TRUE(p.started());
    LinuxOs os;  // one listing, kept across every snapshot below
    ASSERT_TRUE(eventually([&] {
      const auto rows = os.snapshot().value_or(std::vector<snapProc>{});
      const snapProc* row = findRow(rows, p.pid());
      return row && row->name == launcher;
    })) << launcher;
    const auto before = findLiveProcesses(os);
    EXPECT_TRUE(std::none_of(before.begin(), before.end(),
                             [&](const ProcessInfo& i) { return i.PID == p.pid(); }));
    std::ofstream(trigger) << "";
    EXPECT_TRUE(eventually([&] {
      const auto live = findLiveProcesses(os);
      return std::any_of(live.begin(), live.end(), [&](const ProcessInfo& i) {
        return i.PID == p.pid() && i.Name == "TikTok LIVE Studio.exe";
      });
    })) << launcher;
  }
}

// A forked copy of the test that renames itself (PR_SET_NAME) when told, then waits to be killed.
class Renamer {
 public:
  Renamer() {
    if (::pipe(pipe_) != 0) return;
    reaped_.pid = ::fork();
    if (reaped_.pid == 0) {
      ::close(pipe_[1]);
      char name[16] = {};
      if (::read(pipe_[0], name, sizeof name - 1) > 0) ::prctl(PR_SET_NAME, name);
      for (;;) ::pause();
    }
    ::close(pipe_[0]);
  }
  ~Renamer() { ::close(pipe_[1]); }  // then `reaped_` kills and reaps the copy
  Renamer(const Renamer&) = delete;
  Renamer& operator=(const Renamer&) = delete;
  uint32_t pid() const { return static_cast<uint32_t>(reaped_.pid); }
  bool rename(const std::string& to) {
    return ::write(pipe_[1], to.data(), to.size()) == static_cast<ssize_t>(to.size());
  }

 private:
  int pipe_[2] = {-1, -1};
  Reaped reaped_;
};

std::string commOf(uint32_t pid) {
  std::string text;
  proc::readSmallFile("/proc/" + std::to_string(pid) + "/comm", text);
  return text;
}

TEST(LinuxProcScan, OnlyNewRenamedAndOrphanedProcessesAreReadWhole) {
  TempDir dir;
  Spawned parent(dir.copy("/bin/sh", "parent-sh"),
                 {"-c", "\"$0\" 60 & wait", dir.copy("/bin/sleep", "orphan-to-be")});
  Renamer renamer;
  ASSERT_TRUE(parent.started() && renamer.pid() > 0);
  proc::ProcScanner scanner;
  std::vector<snapProc> rows;
  uint32_t child = 0;
  ASSERT_TRUE(eventually([&] {
    if (!scanner.scan(rows)) return false;
    for (const auto& r : rows) {
      if (r.parent == parent.pid() && r.name == "orphan-to-be") child = r.pid;
    }
    return child != 0;
  }));
  ASSERT_TRUE(scanner.scan(rows));
  ASSERT_TRUE(scanner.scan(rows));  // the child's first scan may have been its last one
  for (uint32_t pid : {parent.pid(), child, renamer.pid()}) {
    EXPECT_NE(findRow(rows, pid), nullptr) << pid;
    EXPECT_FALSE(scanner.statReadInLastScan(pid)) << pid << ": nothing changed";
    EXPECT_TRUE(scanner.commReadInLastScan(pid)) << pid;
  }

  // A rename changes comm, whose read is what every scan does.
  ASSERT_TRUE(renamer.rename("renamed"));
  ASSERT_TRUE(eventually([&] { return commOf(renamer.pid()) == "renamed\n"; }));
  ASSERT_TRUE(scanner.scan(rows));
  EXPECT_TRUE(scanner.statReadInLastScan(renamer.pid()));
  EXPECT_FALSE(scanner.statReadInLastScan(child));

  // The parent exits (a zombie until reaped here): its child has another parent at once.
  ::kill(static_cast<pid_t>(parent.pid()), SIGKILL);
  ASSERT_TRUE(eventually([&] { return processGone(parent.pid()); }));
  ASSERT_TRUE(scanner.scan(rows));
  EXPECT_EQ(findRow(rows, parent.pid()), nullptr) << "a zombie is not listed";
  const snapProc* orphan = findRow(rows, child);
  ASSERT_NE(orphan, nullptr);
  EXPECT_NE(orphan->parent, parent.pid());
  EXPECT_TRUE(scanner.statReadInLastScan(child));
  EXPECT_EQ(orphan->parent, [&] {
    proc::StatFields f;
    std::string text;
    proc::readSmallFile("/proc/" + std::to_string(child) + "/stat", text);
    proc::parseStat(text, f);
    return f.ppid;
  }());
  ::kill(static_cast<pid_t>(child), SIGKILL);
}

// Kernel threads never exec and their parent never exits: after their first listing nothing of
// theirs is read, and they are listed as first read. Every other process has its comm read.
TEST(LinuxProcScan, KernelThreadsAreListedWithoutReads) {
  proc::ProcScanner scanner;
  std::vector<snapProc> first, rows;
  ASSERT_TRUE(scanner.scan(first));
  ASSERT_TRUE(scanner.scan(rows));
  size_t kernel = 0, others = 0;
  for (const auto& row : rows) {
    const snapProc* before = findRow(first, row.pid);
    std::string text;
    proc::StatView v;
    if (!before || !proc::readSmallFile("/proc/" + std::to_string(row.pid) + "/stat", text) ||
        !proc::parseStatView(text, v)) {
      continue;  // new, or gone since
    }
    if ((v.flags & proc::kKernelThreadFlag) != 0) {
      ++kernel;
      EXPECT_FALSE(scanner.commReadInLastScan(row.pid)) << row.pid;
      EXPECT_FALSE(scanner.statReadInLastScan(row.pid)) << row.pid;
      EXPECT_EQ(row.name, before->name) << row.pid;
      EXPECT_EQ(row.parent, before->parent) << row.pid;
      // Watched by its pidfd alone.
      EXPECT_TRUE(scanner.watched(row.pid)) << row.pid;
      EXPECT_EQ(scanner.descriptorsOf(row.pid), 1u) << row.pid;
    } else {
      ++others;
      EXPECT_TRUE(scanner.commReadInLastScan(row.pid)) << row.pid;
    }
  }
  EXPECT_GT(others, 0u);
  if (kernel == 0) GTEST_SKIP() << "no kernel thread is visible in this PID namespace";
}

// What the watched listing reports is what reading every stat line reports.
TEST(LinuxProcScan, WatchedListingMatchesTheWholeReading) {
  proc::ProcScanner watched;
  proc::ProcScanner whole("/proc", 0);  // no descriptor kept: every process read whole
  std::vector<snapProc> a, b;
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(watched.scan(a));
    ASSERT_TRUE(whole.scan(b));
    size_t compared = 0;
    for (const auto& row : a) {
      const snapProc* other = findRow(b, row.pid);
      // Started or ended in between; a kernel worker's name follows its current work queue.
      if (!other || row.pid == 2 || row.parent == 2) continue;
      ++compared;
      EXPECT_EQ(row.parent, other->parent) << row.pid;
      EXPECT_EQ(row.name, other->name) << row.pid;
    }
    EXPECT_GT(compared, 0u);
  }
  EXPECT_EQ(whole.keptDescriptors(), 0u);
  EXPECT_GE(watched.keptDescriptors(), 2 * a.size() / 2);
}

// Every scan lists /proc: a process is listed from the first scan after it started, whatever PIDs
// were handed out in between (here none: its PID chosen by its creator), and what ended leaves.
TEST(LinuxProcScan, EveryScanListsNewProcesses) {
  TempDir dir;
  Renamer renamer;
  Spawned ending(dir.copy("/bin/sleep", "ending"), {"60"});
  ASSERT_TRUE(renamer.pid() > 0 && ending.started());
  proc::ProcScanner scanner;
  std::vector<snapProc> rows;
  for (int listing = 1; listing <= 2; ++listing) ASSERT_TRUE(scanner.scan(rows));
  ASSERT_NE(findRow(rows, renamer.pid()), nullptr);
  ASSERT_NE(findRow(rows, ending.pid()), nullptr);

  Spawned late(dir.copy("/bin/sleep", "late"), {"60"});
  ASSERT_TRUE(late.started());
  ASSERT_TRUE(eventually([&] { return commOf(late.pid()) == "late\n"; }));  // past its exec
  ASSERT_TRUE(scanner.scan(rows));
  const snapProc* row = findRow(rows, late.pid());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->name, "late");

  ASSERT_TRUE(renamer.rename("walked"));
  ASSERT_TRUE(eventually([&] { return commOf(renamer.pid()) == "walked\n"; }));
  const uint32_t ended = ending.pid();
  ending.end();
  ASSERT_TRUE(scanner.scan(rows));
  EXPECT_TRUE(scanner.statReadInLastScan(renamer.pid()));
  EXPECT_EQ(findRow(rows, ended), nullptr);

  // A PID chosen by its creator (clone3's set_tid) moves no count of PIDs handed out.
  Reaped chosen{testing::spawnWithPid(static_cast<pid_t>(ended), dir.copy("/bin/sleep", "chosen"))};
  if (chosen.pid == 0) GTEST_SKIP() << "choosing a PID: " << std::strerror(errno);
  ASSERT_TRUE(eventually([&] { return commOf(ended) == "chosen\n"; }));
  ASSERT_TRUE(scanner.scan(rows));
  row = findRow(rows, ended);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->name, "chosen");
}

// The descriptor budget follows the open-file limit in force (the program raises its soft limit
// only after the listing is built), and processes read whole for want of room are watched once
// there is room.
TEST(LinuxProcScan, BudgetFollowsTheOpenFileLimitAndUnwatchedProcessesAreWatchedLater) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 4096) {
    GTEST_SKIP() << "the hard open-file limit is " << limit.rlim_max;
  }
  const int result = testing::inChild([&] {
    rlimit desktop = limit;
    desktop.rlim_cur = 64;  // `ulimit -Sn 64`: a quarter is 16 descriptors
    if (::setrlimit(RLIMIT_NOFILE, &desktop) != 0) return 2;
    proc::ProcScanner scanner;
    std::vector<snapProc> rows;
    if (!scanner.scan(rows) || !scanner.scan(rows)) return 3;
    if (!holds(scanner.keptDescriptors() <= 16, "at most 16 descriptors under a limit of 64")) {
      return 4;
    }
    const auto unwatched =
        std::ranges::count_if(rows, [&](const snapProc& r) { return !scanner.watched(r.pid); });
    if (!holds(unwatched > 0, "some processes read whole")) return 5;
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return 6;
    std::vector<snapProc> before;
    if (!scanner.scan(before) || !scanner.scan(rows)) return 7;
    size_t compared = 0;
    for (const auto& r : rows) {
      if (!findRow(before, r.pid) || processGone(r.pid)) continue;
      ++compared;
      if (!holds(scanner.watched(r.pid), "PID " + std::to_string(r.pid) + " watched")) return 8;
    }
    return holds(compared >= static_cast<size_t>(unwatched), "the processes compared") ? 0 : 9;
  });
  EXPECT_EQ(result, 0);
}

#ifdef PAVENOR_MAIN_EXIT
char stateOf(uint32_t pid) {
  std::string text;
  if (!proc::readSmallFile("/proc/" + std::to_string(pid) + "/stat", text)) return '?';
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

size_t threadCount(uint32_t pid) {
  const auto ids = threadIds(pid);
  return ids ? ids->size() : 0;
}

// A process whose main thread ended before its other threads (pthread_exit) lives on: listed under
// its name (a LIVE Studio whose comm is cut to 15 characters, read every sample) until its last
// thread ends, whether it is watched or read whole, and whether its main thread ended before the
// first listing or after.
TEST(LinuxProcScan, AProcessWhoseMainThreadEndedIsListedUntilItsLastThreadEnds) {
  struct Case {
    const char* what;
    std::optional<size_t> budget;
    bool endedFirst;
  };
  const Case cases[] = {
      {"watched, ended before the first listing", std::nullopt, true},
      {"watched, ended after it", std::nullopt, false},
      {"read whole, ended before the first listing", 0, true},
      {"read whole, ended after it", 0, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string trigger = dir.path() + "/go";
    if (c.endedFirst) std::ofstream(trigger) << "";
    Spawned p(dir.copy(PAVENOR_MAIN_EXIT, "TikTok LIVE Studio.exe"), {trigger});
    ASSERT_TRUE(p.started());
    const uint32_t pid = p.pid();
    proc::ProcScanner scanner("/proc", c.budget);
    std::vector<snapProc> rows;
    if (!c.endedFirst) {
      ASSERT_TRUE(eventually([&] { return threadCount(pid) == 2 && stateOf(pid) != 'Z'; }));
      ASSERT_TRUE(scanner.scan(rows));
      const snapProc* row = findRow(rows, pid);
      ASSERT_NE(row, nullptr) << c.what;
      ASSERT_EQ(row->name, "TikTok LIVE Studio.exe") << c.what;
      std::ofstream(trigger) << "";
    }
    ASSERT_TRUE(eventually([&] { return stateOf(pid) == 'Z' && threadCount(pid) == 2; })) << c.what;
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(scanner.scan(rows));
      const snapProc* row = findRow(rows, pid);
      ASSERT_NE(row, nullptr) << c.what << ", scan " << round;
      EXPECT_EQ(row->name, "TikTok LIVE Studio.exe") << c.what << ", scan " << round;
      EXPECT_TRUE(std::ranges::any_of(liveEntries(rows), [&](const ProcessInfo& i) {
        return i.PID == pid;
      })) << c.what;
    }
    // Its last thread ends: now the zombie it is, until reaped.
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(eventually([&] { return threadCount(pid) == 1 && stateOf(pid) == 'Z'; })) << c.what;
    ASSERT_TRUE(scanner.scan(rows));
    EXPECT_EQ(findRow(rows, pid), nullptr) << c.what;
  }
}

TEST(LinuxProcScan, MemoryOfAProcessWhoseMainThreadEndedIsReadThroughAnotherThread) {
  TempDir dir;
  Spawned p(dir.copy(PAVENOR_MAIN_EXIT, "Discord.exe"), {});
  ASSERT_TRUE(p.started());
  const uint32_t pid = p.pid();
  ASSERT_TRUE(eventually([&] { return stateOf(pid) == 'Z' && threadCount(pid) == 2; }));
  LinuxOs os;
  ASSERT_TRUE(eventually(
      [&] { return findRow(os.snapshot().value_or(std::vector<snapProc>{}), pid) != nullptr; }));
  auto h = os.openProcess(pid, kProcessQueryLimited);
  ASSERT_TRUE(h.has_value());
  for (int round = 0; round < 2; ++round) {  // the second through the descriptors kept
    const auto ws = (*h)->workingSet();
    ASSERT_TRUE(ws.has_value()) << round;
    EXPECT_GE(*ws, uint64_t{8} << 20) << round << ": the 8 MiB the process touched";
    EXPECT_TRUE((*h)->times().has_value()) << round;
  }
  p.end();
  EXPECT_FALSE((*h)->workingSet().has_value());
}
#endif

// Writes `text` as an executable script.
void writeScript(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

std::string exeOf(uint32_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// A script named like the program it runs is listed under its interpreter's name; when it execs
// that program, comm stays the same. A name that does not start with comm is looked up again at
// every scan: the exec shows at the first scan after it, watched or read whole.
TEST(LinuxProcScan, AnExecThatKeepsCommShowsAtTheNextScan) {
  for (const std::optional<size_t> budget : {std::optional<size_t>(), std::optional<size_t>(0)}) {
    const char* what = budget ? "read whole" : "watched";
    TempDir dir;
    std::filesystem::create_directory(dir.path() + "/real");
    const std::string real = dir.copy("/bin/sleep", "real/Discord.exe");
    const std::string trigger = dir.path() + "/go";
    writeScript(dir.path() + "/Discord.exe",
                "#!/bin/sh\nwhile [ ! -e \"$1\" ]; do sleep 0.05; done\nexec \"$2\" 60\n");
    Spawned p(dir.path() + "/Discord.exe", {trigger, real});
    ASSERT_TRUE(p.started());
    const std::string interpreter =
        std::filesystem::canonical("/bin/sh").filename().string();  // dash, or bash
    proc::ProcScanner scanner("/proc", budget);
    std::vector<snapProc> rows;
    ASSERT_TRUE(eventually([&] {
      const snapProc* row = scanner.scan(rows) ? findRow(rows, p.pid()) : nullptr;
      return row && row->name == interpreter && commOf(p.pid()) == "Discord.exe\n";
    })) << what;
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(scanner.scan(rows));
      EXPECT_TRUE(scanner.nameCheckedInLastScan(p.pid())) << what << ", scan " << round;
      EXPECT_FALSE(isDiscordProcess(findRow(rows, p.pid())->name)) << what;
    }
    std::ofstream(trigger) << "";
    ASSERT_TRUE(eventually([&] { return exeOf(p.pid()) == real; })) << what;
    ASSERT_EQ(commOf(p.pid()), "Discord.exe\n");
    ASSERT_TRUE(scanner.scan(rows));
    const snapProc* row = findRow(rows, p.pid());
    ASSERT_NE(row, nullptr) << what;
    EXPECT_EQ(row->name, "Discord.exe") << what;
    EXPECT_TRUE(std::ranges::any_of(discordEntries(rows), [&](const ProcessInfo& i) {
      return i.PID == p.pid();
    })) << what;
  }
}

// Every other name is looked up again once in eight scans: an exec that keeps comm and the start
// of the name (a program started through a link named "foo" that runs "foosh", then execs another
// link "foo" to "foo-other") shows within eight scans.
TEST(LinuxProcScan, EveryNameIsLookedUpAgainWithinEightScans) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/a");
  std::filesystem::create_directory(dir.path() + "/b");
  std::filesystem::create_symlink(dir.copy("/bin/sh", "a/foosh"), dir.path() + "/foo");
  std::filesystem::create_symlink(dir.copy("/bin/sleep", "b/foo-other"), dir.path() + "/b/foo");
  const std::string trigger = dir.path() + "/go";
  Spawned p(dir.path() + "/foo",
            {"-c", "while [ ! -e \"$0\" ]; do sleep 0.05; done; exec \"$1\" 60", trigger,
             dir.path() + "/b/foo"});
  ASSERT_TRUE(p.started());
  proc::ProcScanner scanner;
  std::vector<snapProc> rows;
  ASSERT_TRUE(eventually([&] {
    const snapProc* row = scanner.scan(rows) ? findRow(rows, p.pid()) : nullptr;
    return row && row->name == "foosh" && commOf(p.pid()) == "foo\n";
  }));
  int checks = 0;
  for (int round = 0; round < 8; ++round) {
    ASSERT_TRUE(scanner.scan(rows));
    checks += scanner.nameCheckedInLastScan(p.pid());
    EXPECT_FALSE(scanner.statReadInLastScan(p.pid())) << round;
  }
  EXPECT_EQ(checks, 1) << "once in eight scans";

  std::ofstream(trigger) << "";
  ASSERT_TRUE(eventually([&] { return exeOf(p.pid()) == dir.path() + "/b/foo-other"; }));
  ASSERT_EQ(commOf(p.pid()), "foo\n");
  int scans = 0;
  std::string name;
  while (scans < 8 && name != "foo-other") {
    ASSERT_TRUE(scanner.scan(rows));
    ++scans;
    const snapProc* row = findRow(rows, p.pid());
    name = row ? row->name : "(not listed)";
  }
  EXPECT_EQ(name, "foo-other") << "after " << scans << " scans";
}

TEST(LinuxProcScan, ReusedPidIsNamedAfterItsNewProcess) {
  TempDir dir;
  // Same comm for both ("TikTok LIVE Stu"); only the process instance tells them apart.
  Spawned old(dir.copy("/bin/sleep", "TikTok LIVE Stuff.exe"), {"60"});
  ASSERT_TRUE(old.started());
  const pid_t pid = static_cast<pid_t>(old.pid());
  LinuxOs os;
  ASSERT_TRUE(eventually([&] {
    const auto rows = os.snapshot().value_or(std::vector<snapProc>{});
    const snapProc* row = findRow(rows, old.pid());
    return row && row->name == "TikTok LIVE Stuff.exe";
  }));
  old.end();
  ASSERT_TRUE(processGone(static_cast<uint32_t>(pid)));

  const std::string live = dir.copy("/bin/sleep", "TikTok LIVE Studio.exe");
  Reaped again{testing::spawnWithPid(pid, live)};
  if (again.pid == 0) GTEST_SKIP() << "choosing a PID needs privileges";
  ASSERT_EQ(again.pid, pid);
  EXPECT_TRUE(eventually([&] {
    const auto rows = os.snapshot().value_or(std::vector<snapProc>{});
    const snapProc* row = findRow(rows, static_cast<uint32_t>(pid));
    return row && row->name == "TikTok LIVE Studio.exe";
  }));
}

TEST(LinuxProcScan, HandleReadsMatchTheFilesAndEndWithTheProcess) {
  TempDir dir;
  Spawned p(dir.copy("/bin/sleep", "Discord.exe"), {"60"});
  ASSERT_TRUE(p.started());
  const uint32_t pid = p.pid();
  LinuxOs os;
  ASSERT_TRUE(eventually(
      [&] { return findRow(os.snapshot().value_or(std::vector<snapProc>{}), pid) != nullptr; }));
  auto h = os.openProcess(pid, kProcessQueryLimited);
  ASSERT_TRUE(h.has_value());
  const auto resident = [&]() -> uint64_t {
    std::string statm;
    if (!proc::readSmallFile("/proc/" + std::to_string(pid) + "/statm", statm)) return 0;
    return std::stoull(statm.substr(statm.find(' ') + 1)) *
           static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  };
  // Read twice: the second time through the descriptors the first reading left open. The
  // process may still be mapping its libraries: the working set is compared once the resident
  // size holds still around the handle's reading.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE((*h)->times().has_value()) << round;
    uint64_t seen = 0, before = 0, after = 0;
    EXPECT_TRUE(eventually([&] {
      before = resident();
      const auto ws = (*h)->workingSet();
      after = resident();
      seen = ws.value_or(0);
      return ws.has_value() && before == after && *ws == after;
    })) << round
        << ": working set " << seen << ", statm " << before << " then " << after;
  }
  p.end();
  EXPECT_FALSE((*h)->times().has_value());
  EXPECT_FALSE((*h)->workingSet().has_value());
  EXPECT_EQ(findRow(os.snapshot().value_or(std::vector<snapProc>{}), pid), nullptr);
}

}  // namespace
}  // namespace pavenor
