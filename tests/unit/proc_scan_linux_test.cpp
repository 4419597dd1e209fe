// The kept process listing: its name cache against a /proc-shaped folder whose files the test
// rewrites, and against real processes that exec or take over a PID.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <fstream>

#include "os/os_linux.h"
#include "os/proc_scan_linux.h"
#include "sampling/recognition.h"
#include "unit/linux_procs.h"

namespace pavenor {
namespace {

using testing::eventually;
using testing::findRow;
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
            uint64_t startcode = 4096) {
    std::filesystem::create_directories(folder(pid));
    std::ofstream(folder(pid) + "/stat", std::ios::in | std::ios::out | std::ios::trunc)
        << pid << " (" << comm << ") " << state << " 1 1 1 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 "
        << start << " 1000 10 18446744073709551615 " << startcode << " " << startcode + 100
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
  for (uint32_t pid : {10u, 20u, 30u}) {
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
  fake.exe(10, "/bin/renamed");  // still cached
  ASSERT_TRUE(scanner.scan(rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pid, 10u);
  EXPECT_EQ(rows[0].name, "p10");
  EXPECT_EQ(rows[0].parent, 1u);
  // The zombie keeps its descriptor (it is still listed); the removed process gave its up.
  EXPECT_EQ(scanner.keptDescriptors(), 2u);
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

// Without a PID handed out since the last two listings (a loadavg whose last field the test sets),
// the last listing is walked again: what ended leaves and a rename is seen, and a new process
// comes in only with the next PID told, or at the eighth scan.
TEST(LinuxProcScan, WithoutANewPidTheLastListingIsWalked) {
  TempDir dir;
  const std::string loadavg = dir.path() + "/loadavg";
  const auto handOut = [&](int last) {
    std::ofstream(loadavg, std::ios::in | std::ios::out | std::ios::trunc)
        << "0.00 0.01 0.05 1/123 " << last << "\n";
  };
  handOut(500);
  Renamer renamer;
  Spawned ending(dir.copy("/bin/sleep", "ending"), {"60"});
  ASSERT_TRUE(renamer.pid() > 0 && ending.started());
  proc::ProcScanner scanner("/proc", proc::ProcScanner::defaultBudget(), loadavg);
  std::vector<snapProc> rows;
  // The second listing under the same last PID catches a process that got its PID just before
  // the first and was not in /proc yet; only then is the listing walked.
  for (int listing = 1; listing <= 2; ++listing) {
    ASSERT_TRUE(scanner.scan(rows));
    EXPECT_TRUE(scanner.listedInLastScan()) << listing;
  }
  ASSERT_NE(findRow(rows, renamer.pid()), nullptr);
  ASSERT_NE(findRow(rows, ending.pid()), nullptr);
  const std::vector<snapProc> listed = rows;

  Spawned late(dir.copy("/bin/sleep", "late"), {"60"});
  ASSERT_TRUE(late.started());
  ASSERT_TRUE(scanner.scan(rows));
  EXPECT_FALSE(scanner.listedInLastScan());
  EXPECT_EQ(findRow(rows, late.pid()), nullptr);
  // The rows of the listing, in its order, less any process of the system that ended meanwhile.
  size_t at = 0;
  for (const auto& row : rows) {
    while (at < listed.size() && listed[at].pid != row.pid) ++at;
    ASSERT_LT(at, listed.size()) << row.pid << " is not where the listing had it";
    EXPECT_EQ(row.parent, listed[at].parent) << row.pid;
    EXPECT_EQ(row.name, listed[at].name) << row.pid;
  }
  EXPECT_NE(findRow(rows, renamer.pid()), nullptr);

  ASSERT_TRUE(renamer.rename("walked"));
  ASSERT_TRUE(eventually([&] { return commOf(renamer.pid()) == "walked\n"; }));
  const uint32_t ended = ending.pid();
  ending.end();
  ASSERT_TRUE(scanner.scan(rows));
  EXPECT_FALSE(scanner.listedInLastScan());
  EXPECT_TRUE(scanner.statReadInLastScan(renamer.pid()));
  EXPECT_EQ(findRow(rows, ended), nullptr);

  handOut(501);
  ASSERT_TRUE(scanner.scan(rows));
  EXPECT_TRUE(scanner.listedInLastScan());
  EXPECT_NE(findRow(rows, late.pid()), nullptr);
  Spawned between(dir.copy("/bin/sleep", "between"), {"60"});
  ASSERT_TRUE(between.started());
  ASSERT_TRUE(scanner.scan(rows));
  EXPECT_TRUE(scanner.listedInLastScan());
  EXPECT_NE(findRow(rows, between.pid()), nullptr);

  // A PID chosen by its creator moves nothing: the eighth scan lists anyway.
  Spawned chosen(dir.copy("/bin/sleep", "chosen"), {"60"});
  ASSERT_TRUE(chosen.started());
  for (int walk = 1; walk <= 7; ++walk) {
    ASSERT_TRUE(scanner.scan(rows));
    EXPECT_FALSE(scanner.listedInLastScan()) << walk;
    EXPECT_EQ(findRow(rows, chosen.pid()), nullptr) << walk;
  }
  ASSERT_TRUE(scanner.scan(rows));
  EXPECT_TRUE(scanner.listedInLastScan());
  EXPECT_NE(findRow(rows, chosen.pid()), nullptr);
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
