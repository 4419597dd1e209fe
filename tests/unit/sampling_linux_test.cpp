// Samples of real processes: copies of /bin/sh and /bin/sleep under LIVE Studio and Discord
// names, measured through the Linux OS layer.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <sstream>

#include "os/os_linux.h"
#include "os/proc_linux.h"
#include "sampling/monitor.h"
#include "sampling/recognition.h"
#include "sampling/sampler.h"
#include "unit/linux_procs.h"

namespace pavenor {
namespace {

using testing::eventually;
using testing::Spawned;
using testing::TempDir;

bool listed(const std::vector<ProcessInfo>& list, uint32_t pid) {
  return std::any_of(list.begin(), list.end(), [&](const ProcessInfo& p) { return p.PID == pid; });
}

// CPU time (utime + stime) of one process in ticks, read here without the program's code.
uint64_t cpuTicks(uint32_t pid) {
  std::string text;
  if (!proc::readSmallFile("/proc/" + std::to_string(pid) + "/stat", text)) return 0;
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return utime + stime;
}

// A fake LIVE Studio running `script`; its tree grows to `descendants` processes.
struct FakeLive {
  TempDir dir;
  Spawned proc;
  FakeLive(const std::string& script)
      : proc(dir.copy("/bin/sh", "TikTok LIVE Studio.exe"), {"-c", script}) {}
  bool treeHas(size_t count) {
    LinuxOs os;
    const auto rows = os.snapshot().value();
    const auto tree = processTree(rows, proc.pid());
    // Forked children briefly carry the parent's name before their exec.
    const auto live = liveEntries(rows);
    const size_t sameName =
        std::count_if(tree.begin(), tree.end(), [&](uint32_t pid) { return listed(live, pid); });
    return tree.size() == count && sameName == 1;
  }
};

TEST(LinuxSampling, LiveTreeWithChildAndGrandchild) {
  FakeLive live("/bin/sh -c '/bin/sleep 60; :' & wait");
  ASSERT_TRUE(live.proc.started());
  ASSERT_TRUE(eventually([&] { return live.treeHas(3); }));
  LinuxOs os;
  Sampler sampler(os, os.logicalProcessors());
  const Metrics m = sampler.collectPlatform(live.proc.pid());
  EXPECT_EQ(m.LivePID, live.proc.pid());
  EXPECT_EQ(m.LiveCount, 3);
  EXPECT_GT(m.LiveRAMMB, 0);
  ASSERT_TRUE(listed(*m.Processes, live.proc.pid()));
  EXPECT_GT(m.RAMTotalGB, 0);
  EXPECT_GT(m.RAM, 0);
  EXPECT_EQ(m.CPU, 0);  // first sample
}

TEST(LinuxSampling, BusyChildShowsOneProcessorOfAll) {
  FakeLive live("/bin/sh -c 'while :; do :; done' & wait");
  ASSERT_TRUE(live.proc.started());
  ASSERT_TRUE(eventually([&] { return live.treeHas(2); }));
  LinuxOs os;
  const auto cores = os.logicalProcessors();
  Sampler sampler(os, cores);
  uint32_t busy = 0;
  for (uint32_t pid : processTree(os.snapshot().value(), live.proc.pid())) {
    if (pid != live.proc.pid()) busy = pid;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t ticks0 = cpuTicks(busy);
  sampler.collectPlatform(live.proc.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const Metrics m = sampler.collectPlatform(live.proc.pid());
  const uint64_t ticks1 = cpuTicks(busy);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  const double oneProcessor = 100.0 / static_cast<double>(cores);
  const double observed = static_cast<double>(ticks1 - ticks0) /
                          static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds /
                          static_cast<double>(cores) * 100;
  EXPECT_EQ(m.LiveCount, 2);
  // One processor of all at most; on a machine busy with other work the loop gets less, so the
  // figure is compared with the loop's own CPU time over the same interval.
  EXPECT_LE(m.LiveCPU, oneProcessor + 2);
  EXPECT_GT(m.LiveCPU, 0);
  EXPECT_NEAR(m.LiveCPU, observed, observed * 0.15 + 1.5);
  EXPECT_GT(m.CPU, 0);
}

TEST(LinuxSampling, DiscordCopiesAreCountedWithMemory) {
  TempDir dir;
  Spawned a(dir.copy("/bin/sleep", "Discord.exe"), {"60"});
  Spawned b(dir.copy("/bin/sleep", "DiscordCanary.exe"), {"60"});
  ASSERT_TRUE(a.started() && b.started());
  LinuxOs os;
  ASSERT_TRUE(eventually([&] {
    const auto d = discordEntries(os.snapshot().value());
    return listed(d, a.pid()) && listed(d, b.pid());
  }));
  Sampler sampler(os, os.logicalProcessors());
  const DiscordMetrics d = sampler.collectPlatform(0).Discord;
  EXPECT_TRUE(d.Running);
  ASSERT_TRUE(d.Processes.has_value());
  EXPECT_TRUE(listed(*d.Processes, a.pid()));
  EXPECT_TRUE(listed(*d.Processes, b.pid()));
  EXPECT_EQ(d.Count, static_cast<int64_t>(d.Processes->size()));
  EXPECT_GE(d.Count, 2);
  EXPECT_GT(d.RAMMB, 0);
}

TEST(LinuxSampling, EndedInstanceGivesWayToTheNextLowestPid) {
  TempDir dir;
  const std::string exe = dir.copy("/bin/sleep", "TikTok LIVE Studio.exe");
  Spawned first(exe, {"60"});
  Spawned second(exe, {"60"});
  ASSERT_TRUE(first.started() && second.started());
  Spawned& low = first.pid() < second.pid() ? first : second;
  const uint32_t lowPid = low.pid();
  const uint32_t highPid = first.pid() < second.pid() ? second.pid() : first.pid();
  LinuxOs os;
  ASSERT_TRUE(eventually([&] {
    const auto live = findLiveProcesses(os);
    return listed(live, lowPid) && listed(live, highPid);
  }));

  Logger log(os);
  State state("token", "/tmp");
  Controller c{state, os, log, os.logicalProcessors()};
  Monitor monitor(c, [](std::function<void()>) {});
  state.selected = lowPid;
  monitor.sampleOnce();
  EXPECT_EQ(state.selected, lowPid);

  low.end();
  monitor.sampleOnce();
  std::lock_guard lock(state.mu);
  EXPECT_FALSE(listed(*state.latest.Processes, lowPid));
  EXPECT_TRUE(listed(*state.latest.Processes, highPid));
  // Other LIVE Studio copies on this machine may hold lower PIDs; the lowest one is followed.
  EXPECT_EQ(state.selected, state.latest.Processes->front().PID);
  EXPECT_EQ(state.latest.LivePID, state.selected);
  EXPECT_LE(state.selected, highPid);
}

// A fake LIVE Studio (a copy of sh running `script`) that is a child subreaper: orphans in its
// tree are reparented to it.
class SubreaperLive {
 public:
  explicit SubreaperLive(const std::string& script) {
    const std::string exe = dir_.copy("/bin/sh", "TikTok LIVE Studio.exe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_CHILD_SUBREAPER, 1);  // kept across the exec
      ::execl(exe.c_str(), exe.c_str(), "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~SubreaperLive() { testing::endGroup(pid_); }
  SubreaperLive(const SubreaperLive&) = delete;
  SubreaperLive& operator=(const SubreaperLive&) = delete;
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

 private:
  TempDir dir_;
  pid_t pid_ = 0;
};

const snapProc* childOf(const std::vector<snapProc>& rows, uint32_t parent) {
  for (const auto& r : rows) {
    if (r.parent == parent) return &r;
  }
  return nullptr;
}

// LIVE Studio → a shell → sleep. When the shell ends, the sleep leaves the tree at the next
// sample, unless LIVE Studio is a subreaper and adopts it.
TEST(LinuxSampling, GrandchildWhoseParentEndsIsReparentedAtTheNextSample) {
  // LIVE Studio outlives the shell, as the real one outlives its helpers.
  const std::string script = "/bin/sh -c '/bin/sleep 60 & wait' & wait; /bin/sleep 60";
  for (const bool subreaper : {false, true}) {
    std::unique_ptr<FakeLive> plain;
    std::unique_ptr<SubreaperLive> adopting;
    uint32_t root = 0;
    if (subreaper) {
      adopting = std::make_unique<SubreaperLive>(script);
      root = adopting->pid();
    } else {
      plain = std::make_unique<FakeLive>(script);
      root = plain->proc.pid();
    }
    ASSERT_GT(root, 0u);
    LinuxOs os;  // one listing across the samples, as the program keeps it
    uint32_t middle = 0, grandchild = 0;
    ASSERT_TRUE(eventually([&] {
      const auto rows = os.snapshot().value();
      const snapProc* m = childOf(rows, root);
      const snapProc* g = m ? childOf(rows, m->pid) : nullptr;
      if (!g || g->name != "sleep") return false;
      middle = m->pid;
      grandchild = g->pid;
      return processTree(rows, root).size() == 3;
    })) << subreaper;
    ::kill(static_cast<pid_t>(middle), SIGKILL);
    ASSERT_TRUE(eventually([&] { return testing::processGone(middle); }));
    const auto rows = os.snapshot().value();
    const snapProc* g = testing::findRow(rows, grandchild);
    ASSERT_NE(g, nullptr);
    const auto tree = processTree(rows, root);
    const bool inTree = std::find(tree.begin(), tree.end(), grandchild) != tree.end();
    EXPECT_NE(g->parent, middle) << subreaper;
    EXPECT_EQ(inTree, subreaper);
    if (subreaper) {
      EXPECT_EQ(g->parent, root);
    }
    ::kill(static_cast<pid_t>(grandchild), SIGKILL);
  }
}

}  // namespace
}  // namespace pavenor
