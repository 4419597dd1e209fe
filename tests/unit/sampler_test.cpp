/*
 * Drives the sampler with a fake system whose clock, counters and process rows are set by hand,
 * and checks the figures of each sample. CPU shares come from differences between two samples, so
 * most tests take a first sample as a baseline, add counter time, move the clock and sample again.
 * Free functions for the followed PID, the process tree and the CPU formula are also tested alone.
 * Process CPU counts in units of 100 ns, so 10'000'000 is one second, and the sampler is set to 8
 * processors.
 */
#include "sampling/sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "fakes/fake_os.h"
#include "sampling/recognition.h"
#include "support/tree_by_passes.h"

namespace pavenor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeOs;
using testing::FakeProcess;

constexpr uint64_t kMiBytes = 1024 * 1024;
constexpr uint64_t kGiBytes = 1024 * kMiBytes;

// The creation value is fixed per PID, so a process keeps its identity from sample to sample until
// a test changes it.
FakeProcess proc(uint32_t pid, uint32_t parent, std::string name, uint64_t cpu, uint64_t ws) {
  FakeProcess p;
  p.pid = pid;
  p.parent = parent;
  p.name = std::move(name);
  p.creation = 1000 + pid;
  p.cpu = cpu;
  p.workingSet = ws;
  return p;
}
FakeProcess live(uint32_t pid, uint32_t parent = 1, uint64_t cpu = 0, uint64_t ws = 0) {
  return proc(pid, parent, "TikTok LIVE Studio.exe", cpu, ws);
}
FakeProcess helper(uint32_t pid, uint32_t parent, uint64_t cpu = 0, uint64_t ws = 0) {
  return proc(pid, parent, "helper.exe", cpu, ws);
}
FakeProcess discord(uint32_t pid, uint64_t cpu = 0, uint64_t ws = 0) {
  return proc(pid, 1, "Discord.exe", cpu, ws);
}

// Drops order and repeats, so callers that care about repeats must compare sizes as well.
std::set<uint32_t> asSet(const std::vector<uint32_t>& v) {
  return {v.begin(), v.end()};
}

using testing::treeByPasses;

// One sampler lives through the whole test because it carries the counters of the previous sample.
// The order of samples within a test is therefore part of what it checks.
struct SamplerTest : ::testing::Test {
  FakeOs os;
  Sampler sampler{os, 8};

  // Moves the clock before sampling, so gap is the time since the previous sample.
  Metrics sampleAfter(std::chrono::nanoseconds gap, uint32_t selected = 0) {
    os.monotonic += gap;
    return sampler.collectPlatform(selected);
  }
  // Adds to a running total, as the system's counters do; the sampler has to take the difference
  // itself.
  void addCpu(uint32_t pid, uint64_t delta) { os.find(pid)->cpu += delta; }
};

TEST_F(SamplerTest, FirstSampleHasNoCpuFiguresButEverythingElse) {
  os.cores = 8;
  os.sysTimes = SystemTimes{5'000'000, 9'000'000, 4'000'000};
  os.memory = MemoryStatus{16 * kGiBytes, 6 * kGiBytes};
  os.processes = {live(400, 1, 90'000'000, 300 * kMiBytes), helper(410, 400, 5'000'000, kMiBytes),
                  discord(600, 70'000'000, 2 * kMiBytes)};
  const Metrics m = sampler.collectPlatform(0);
  EXPECT_EQ(m.CPU, 0);
  EXPECT_EQ(m.LiveCPU, 0);
  EXPECT_EQ(m.Discord.CPU, 0);
  // 6 of 16 GiB are available, so 10 are used: 10 / 16 = 62.5 %.
  EXPECT_EQ(m.RAM, 62.5);
  EXPECT_EQ(m.RAMTotalGB, 16);
  EXPECT_EQ(m.RAMUsedGB, 10);
  EXPECT_EQ(m.LivePID, 400u);
  EXPECT_EQ(m.LiveCount, 2);
  // 300 MiB for the top process and 1 MiB for its helper.
  EXPECT_EQ(m.LiveRAMMB, 301);
  EXPECT_EQ(m.Discord.RAMMB, 2);
  EXPECT_EQ(m.SampleTime, "2026-03-14T21:07:45-03:00");
  EXPECT_TRUE(m.GPU == GPUData{});
}

TEST_F(SamplerTest, SystemCpuFromTimeDeltas) {
  // The values are idle, kernel and user time, and kernel time includes idle. Busy time is thus
  // kernel plus user minus idle.
  os.sysTimes = SystemTimes{10'000'000, 20'000'000, 30'000'000};
  EXPECT_EQ(sampleAfter(seconds(1)).CPU, 0);
  // Kernel delta 4,000,000 of which idle 3,000,000, user delta 2,000,000: busy 3 of 6.
  os.sysTimes = SystemTimes{13'000'000, 24'000'000, 32'000'000};
  EXPECT_EQ(sampleAfter(seconds(1)).CPU, 50);
  // Kernel time unchanged: no figure.
  os.sysTimes = SystemTimes{13'000'000, 24'000'000, 40'000'000};
  EXPECT_EQ(sampleAfter(seconds(1)).CPU, 0);
  // Unreadable: 0, and the previous times are kept for the next reading.
  os.sysTimes.reset();
  EXPECT_EQ(sampleAfter(seconds(1)).CPU, 0);
  os.sysTimes = SystemTimes{14'000'000, 26'000'000, 40'000'000};  // +1M idle of 2M kernel, +0 user
  // Measured against the last readable times, 13, 24 and 40 million: 2 million in total less 1
  // million idle leaves half busy.
  EXPECT_EQ(sampleAfter(seconds(1)).CPU, 50);
  // More idle than the total would be nonsense: no figure, but the times are taken.
  os.sysTimes = SystemTimes{24'000'000, 27'000'000, 40'000'000};
  // Idle grew by 10 million but kernel and user together by only 1 million.
  EXPECT_EQ(sampleAfter(seconds(1)).CPU, 0);
  os.sysTimes = SystemTimes{24'000'000, 28'000'000, 43'000'000};  // all busy
  // Kernel grew by 1 million and user by 3 million with no idle time. Had the odd reading before
  // not been taken as the new baseline, idle would again exceed the total.
  EXPECT_EQ(sampleAfter(seconds(1)).CPU, 100);
}

// A previous kernel time of 0 counts as no baseline, so the second sample has no figure either.
// The third has one: 1 million idle of 2 million kernel gives 50.
TEST_F(SamplerTest, SystemCpuNeedsANonZeroPreviousKernelTime) {
  os.sysTimes = SystemTimes{0, 0, 0};
  sampleAfter(seconds(1));
  os.sysTimes = SystemTimes{1'000'000, 2'000'000, 2'000'000};
  EXPECT_EQ(sampleAfter(seconds(1)).CPU, 0);
  os.sysTimes = SystemTimes{2'000'000, 4'000'000, 2'000'000};
  EXPECT_EQ(sampleAfter(seconds(1)).CPU, 50);
}

TEST_F(SamplerTest, MemoryFigures) {
  struct Case {
    std::optional<MemoryStatus> mem;
    double ram, used, total;
  };
  // Figures are rounded to one decimal: a third of a GiB free of 3 leaves 2.67 used, shown as 2.7
  // and 88.9 %. With more available than installed, used must be 0, since an unsigned subtraction
  // would wrap to a huge number.
  const Case cases[] = {
      {MemoryStatus{16 * kGiBytes, 6 * kGiBytes}, 62.5, 10, 16},
      {MemoryStatus{8 * kGiBytes, 8 * kGiBytes}, 0, 0, 8},
      {MemoryStatus{3 * kGiBytes, kGiBytes / 3}, 88.9, 2.7, 3},
      {MemoryStatus{0, 0}, 0, 0, 0},
      {std::nullopt, 0, 0, 0},
      {MemoryStatus{4 * kGiBytes, 5 * kGiBytes}, 0, 0, 4},  // more available than installed
  };
  for (const auto& c : cases) {
    os.memory = c.mem;
    const Metrics m = sampleAfter(seconds(1));
    EXPECT_EQ(m.RAM, c.ram);
    EXPECT_EQ(m.RAMUsedGB, c.used);
    EXPECT_EQ(m.RAMTotalGB, c.total);
  }
}

TEST(Followed, SelectionOrLowestPid) {
  const std::vector<ProcessInfo> two = {{400, "a"}, {700, "b"}};
  EXPECT_EQ(followedPid(two, 0), 400u);
  EXPECT_EQ(followedPid(two, 700), 700u);
  // A selection that is not in the list is ignored and the lowest PID is followed, while an empty
  // list gives 0.
  EXPECT_EQ(followedPid(two, 555), 400u);
  EXPECT_EQ(followedPid({}, 555), 0u);
}

// Without a selection, the top of a tree is followed rather than a helper that holds a lower PID
// (Windows hands PIDs out in no order); when the top has the lowest PID, nothing changes.
TEST(Followed, TopOfTheTreeBeforeHelpers) {
  // Puts the rows in ascending PID order before they go to followedPid. liveEntries sorts its own
  // list, so both arguments arrive in the same order.
  const auto rowsOf = [](std::vector<snapProc> rows) {
    std::sort(rows.begin(), rows.end(),
              [](const snapProc& a, const snapProc& b) { return a.pid < b.pid; });
    return rows;
  };
  const snapProc explorer{4, 0, "explorer.exe"};
  struct Case {
    const char* what;
    std::vector<snapProc> rows;
    uint32_t selected, want;
  };
  // A top is a live process whose direct parent is not a live process. With two trees, 10 hangs
  // under 800 and drops out, which leaves 500 and 800, so 500 wins. Only the direct parent counts:
  // 20 sits under crashpad.exe and is a top although 900 is its grandparent. Where two processes
  // name each other as parent there is no top, and the lowest PID is the fallback.
  const Case cases[] = {
      {"helper below its top",
       {explorer, {100, 900, "TikTok LIVE Studio.exe"}, {900, 4, "TikTok LIVE Studio.exe"}},
       0,
       900},
      {"top with the lowest PID",
       {explorer, {100, 4, "TikTok LIVE Studio.exe"}, {900, 100, "TikTok LIVE Studio.exe"}},
       0,
       100},
      {"grandchild helper lowest, its parent a helper too",
       {explorer,
        {50, 300, "TikTok LIVE Studio.exe"},
        {300, 700, "TikTok LIVE Studio.exe"},
        {700, 4, "TikTok LIVE Studio.exe"}},
       0,
       700},
      {"two separate trees: the lower top",
       {explorer,
        {10, 800, "TikTok LIVE Studio.exe"},
        {500, 4, "TikTok LIVE Studio.exe"},
        {800, 4, "TikTok LIVE Studio.exe"}},
       0,
       500},
      {"a helper under a helper of another name is a top of its own",
       {explorer,
        {20, 600, "TikTok LIVE Studio.exe"},
        {600, 900, "crashpad.exe"},
        {900, 4, "TikTok LIVE Studio.exe"}},
       0,
       20},
      {"the selection wins over the top",
       {explorer, {100, 900, "TikTok LIVE Studio.exe"}, {900, 4, "TikTok LIVE Studio.exe"}},
       100,
       100},
      {"a selection that ended: the top",
       {explorer, {100, 900, "TikTok LIVE Studio.exe"}, {900, 4, "TikTok LIVE Studio.exe"}},
       555,
       900},
      {"each the other's parent (reused PIDs): the lowest",
       {{100, 900, "TikTok LIVE Studio.exe"}, {900, 100, "TikTok LIVE Studio.exe"}},
       0,
       100},
      {"its own parent", {{7, 7, "TikTok LIVE Studio.exe"}}, 0, 7},
      {"none", {explorer}, 0, 0},
  };
  for (const auto& c : cases) {
    const auto rows = rowsOf(c.rows);
    EXPECT_EQ(followedPid(liveEntries(rows), rows, c.selected), c.want) << c.what;
  }
}

TEST_F(SamplerTest, FollowsTheTopOfTheTreeByDefault) {
  // 300 hangs under 800, so 800 is the top although its PID is higher.
  os.processes = {live(300, 800), helper(301, 300), live(800, 4), helper(801, 800)};
  const Metrics m = sampler.collectPlatform(0);
  EXPECT_EQ(m.LivePID, 800u);
  EXPECT_EQ(m.LiveCount, 4);  // the whole tree, helpers and their children
  EXPECT_EQ(sampler.collectPlatform(300).LivePID, 300u);
}

TEST_F(SamplerTest, NoInstanceGivesZerosAndEmptyLists) {
  os.processes = {helper(5, 1, 100, kMiBytes)};
  const Metrics m = sampler.collectPlatform(555);
  EXPECT_EQ(m.LivePID, 0u);
  EXPECT_EQ(m.LiveCount, 0);
  EXPECT_EQ(m.LiveCPU, 0);
  EXPECT_EQ(m.LiveRAMMB, 0);
  // The list must be present but empty, which the JSON shows as [] and not null. ASSERT stops the
  // test before an unset optional is read.
  ASSERT_TRUE(m.Processes.has_value());
  EXPECT_TRUE(m.Processes->empty());
  EXPECT_FALSE(m.Discord.Running);
  EXPECT_EQ(m.Discord.Count, 0);
  ASSERT_TRUE(m.Discord.Processes.has_value());
  EXPECT_TRUE(m.Discord.Processes->empty());
  // With nothing to measure, no process is opened.
  EXPECT_TRUE(os.openCalls.empty());
}

TEST_F(SamplerTest, FollowsSelectionAmongInstances) {
  os.processes = {live(700), live(400)};
  EXPECT_EQ(sampler.collectPlatform(0).LivePID, 400u);
  EXPECT_EQ(sampler.collectPlatform(700).LivePID, 700u);
  EXPECT_EQ(sampler.collectPlatform(555).LivePID, 400u);
  const Metrics m = sampler.collectPlatform(0);
  ASSERT_EQ(m.Processes->size(), 2u);
  EXPECT_EQ((*m.Processes)[0], (ProcessInfo{400, "TikTok LIVE Studio.exe"}));
}

TEST(ProcessTree, WalkCases) {
  struct Case {
    const char* what;
    std::vector<snapProc> rows;
    uint32_t root;
    std::set<uint32_t> want;
  };
  // Parent links are followed downwards from the root by PID alone. In the cycle case the root's
  // parent is its own grandchild, and the walk must not enter the root a second time. In the
  // duplicate case 410 has two rows, and the link to 400 is enough to bring it in once.
  const Case cases[] = {
      {"grandchild listed before its parent",
       {{420, 410, "g"}, {400, 1, "r"}, {410, 400, "c"}},
       400,
       {400, 410, 420}},
      {"own parent and siblings stay out",
       {{300, 1, "p"}, {400, 300, "r"}, {401, 300, "s"}, {410, 400, "c"}},
       400,
       {400, 410}},
      {"a reused parent PID still links",
       {{400, 1, "r"}, {77, 400, "old child of a reused pid"}},
       400,
       {400, 77}},
      {"parent cycle ends",
       {{400, 420, "r"}, {410, 400, "c"}, {420, 410, "g"}},
       400,
       {400, 410, 420}},
      {"self-parented rows", {{400, 400, "r"}, {9, 9, "x"}}, 400, {400}},
      {"duplicate rows",
       {{400, 1, "r"}, {410, 400, "c"}, {410, 999, "c2"}, {420, 410, "g"}},
       400,
       {400, 410, 420}},
      {"pid 0 children of a tree pid count", {{400, 1, "r"}, {0, 400, "odd"}}, 400, {400, 0}},
  };
  for (const auto& c : cases) {
    const auto tree = processTree(c.rows, c.root);
    EXPECT_EQ(asSet(tree), c.want) << c.what;
    // The set comparison above would hide a repeated PID, so the count is checked separately.
    EXPECT_EQ(tree.size(), c.want.size()) << c.what << ": no PID twice";
    // Compares with a second way of finding the tree, which also guards the hand-written
    // expectations.
    EXPECT_EQ(asSet(tree), treeByPasses(c.rows, c.root)) << c.what;
  }
}

TEST(ProcessTree, SameResultAsRepeatedPassesOnRandomSnapshots) {
  // The fixed seed repeats the same snapshots in each run, so a failing round can be reproduced.
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    // PIDs come from a range of 5 to 64 values for up to 79 rows. That makes duplicates, cycles,
    // self-parented rows and a root without a row of its own likely.
    const uint32_t span = 5 + rng() % 60;
    std::vector<snapProc> rows(rng() % 80);
    for (auto& r : rows)
      r = {static_cast<uint32_t>(rng() % span), static_cast<uint32_t>(rng() % span), ""};
    const uint32_t root = rng() % span;
    EXPECT_EQ(asSet(processTree(rows, root)), treeByPasses(rows, root)) << "round " << round;
  }
}

TEST(ProcessTree, LongChainInReverseOrder) {
  std::vector<snapProc> rows;
  // Each row is the child of the row after it, down to PID 2 under PID 1, so a scan in list order
  // finds just one new level per pass. The loop ends at pid 0 without wrapping the unsigned
  // counter.
  for (uint32_t pid = 10'000; pid >= 1; --pid) rows.push_back({pid + 1, pid, "x"});
  rows.push_back({1, 0, "root"});
  const auto tree = processTree(rows, 1);
  // 10'000 links plus the root.
  EXPECT_EQ(tree.size(), 10'001u);
}

TEST_F(SamplerTest, TreeCountAndCpuOverTheElapsedTime) {
  os.processes = {helper(420, 410, 1'000'000, kMiBytes), live(400, 1, 50'000'000, 100 * kMiBytes),
                  helper(410, 400, 0, 50 * kMiBytes), helper(430, 1, 0, kGiBytes)};
  sampleAfter(seconds(1));
  // N = 8, 1.5 s, 0.3 s of CPU in all: 0.3 / (8 × 1.5) = 2.5 %.
  addCpu(400, 1'000'000);
  addCpu(410, 1'500'000);
  addCpu(420, 500'000);
  addCpu(430, 90'000'000);  // not in the tree
  const Metrics m = sampleAfter(milliseconds(1500));
  EXPECT_EQ(m.LiveCount, 3);
  EXPECT_EQ(m.LiveCPU, 2.5);
  // 100 + 50 + 1 MiB; the 1 GiB of PID 430 stays out, as its parent is outside the tree.
  EXPECT_EQ(m.LiveRAMMB, 151);
}

TEST_F(SamplerTest, ShortIntervalUsesTheSameFormula) {
  os.processes = {live(400, 1, 1'000'000)};
  sampleAfter(seconds(1));
  addCpu(400, 40'000);  // 4 ms of CPU over 5 ms on 8 processors
  EXPECT_EQ(sampleAfter(milliseconds(5)).LiveCPU, 10);
}

TEST_F(SamplerTest, ElapsedWindowIsOpenAtBothEnds) {
  os.processes = {live(400, 1, 1'000'000), discord(600, 1'000'000)};
  sampleAfter(seconds(1));
  struct Case {
    std::chrono::nanoseconds gap;
    uint64_t cpu;
    double want;
  };
  // The cases run in order, each measured from the one before. Exactly 30 s gives no figure, but
  // one nanosecond less does: 120 s of CPU over 8 × 30 s is 50 %. The 45 s sample has no figure
  // yet still renews the counters, so the last case sees only its own 0.8 s over 16
  // processor-seconds, which is 5 %.
  const Case cases[] = {
      {seconds(30), 24'000'000'000, 0},
      {seconds(0), 1'000'000, 0},
      {std::chrono::nanoseconds(29'999'999'999), 1'200'000'000, 50},
      {seconds(45), 1'000'000, 0},
      {seconds(2), 8'000'000, 5},  // measured against the previous sample's counters
  };
  for (const auto& c : cases) {
    addCpu(400, c.cpu);
    addCpu(600, c.cpu);
    const Metrics m = sampleAfter(c.gap);
    EXPECT_EQ(m.LiveCPU, c.want) << c.gap.count();
    EXPECT_EQ(m.Discord.CPU, c.want) << c.gap.count();
  }
}

TEST_F(SamplerTest, ReplacedOrBackwardsProcessAddsNothingOnce) {
  os.processes = {live(400, 1, 10'000'000), helper(410, 400, 10'000'000),
                  helper(420, 400, 10'000'000)};
  sampleAfter(seconds(1));
  // A PID is trusted to be the same process only while its creation value matches, so the 0.6 s
  // added below must not count.
  os.find(410)->creation += 1;  // another process now carries PID 410
  addCpu(410, 6'000'000);
  // One unit less is enough: an unsigned difference would wrap to an enormous value.
  os.find(420)->cpu -= 1;  // a counter that went backwards
  addCpu(400, 6'000'000);
  EXPECT_EQ(sampleAfter(seconds(1)).LiveCPU, 7.5);  // only 400: 0.6 s over 8 processor-seconds
  addCpu(410, 6'000'000);
  addCpu(420, 6'000'000);
  // The odd sample still set new baselines for 410 and 420, so their 0.6 s each now count: 1.2 s
  // over 8 processor-seconds.
  EXPECT_EQ(sampleAfter(seconds(1)).LiveCPU, 15);
}

TEST_F(SamplerTest, MemoryFailureStillCountsCpu) {
  os.processes = {live(400, 1, 0, 10 * kMiBytes), helper(410, 400, 0, 20 * kMiBytes)};
  // Only the memory reading fails. The process drops out of the RAM sum, but its 0.8 s of CPU
  // still gives 10 %.
  os.find(410)->memoryError = 5;
  sampleAfter(seconds(1));
  addCpu(410, 8'000'000);
  const Metrics m = sampleAfter(seconds(1));
  EXPECT_EQ(m.LiveRAMMB, 10);
  EXPECT_EQ(m.LiveCPU, 10);
}

TEST_F(SamplerTest, UnreadableProcessIsLeftOutAndAddsNothingNextTime) {
  os.processes = {live(400, 1, 0, 10 * kMiBytes), helper(410, 400, 0, 20 * kMiBytes)};
  os.find(410)->openError = 5;
  sampleAfter(seconds(1));
  addCpu(410, 8'000'000);
  Metrics m = sampleAfter(seconds(1));
  // The count comes from the snapshot's tree, so a process that cannot be opened is still counted.
  EXPECT_EQ(m.LiveCount, 2);
  EXPECT_EQ(m.LiveRAMMB, 10);
  os.find(410)->openError.reset();
  addCpu(410, 8'000'000);
  // The first readable sample only sets the baseline; otherwise all the CPU time gathered so far
  // would appear as one spike.
  EXPECT_EQ(sampleAfter(seconds(1)).LiveCPU, 0);  // no entry from the sample before
  addCpu(410, 8'000'000);
  EXPECT_EQ(sampleAfter(seconds(1)).LiveCPU, 10);
}

TEST_F(SamplerTest, NewlyFollowedTreeStartsFromZero) {
  os.processes = {live(400, 1, 0), live(700, 1, 0), helper(710, 700, 0)};
  sampleAfter(seconds(1), 400);
  addCpu(700, 8'000'000);
  addCpu(710, 8'000'000);
  // While 400 was followed, no counters were kept for the tree of 700, so the first sample after
  // the switch has nothing to subtract from.
  EXPECT_EQ(sampleAfter(seconds(1), 700).LiveCPU, 0);
  addCpu(700, 8'000'000);
  EXPECT_EQ(sampleAfter(seconds(1), 700).LiveCPU, 10);
}

TEST_F(SamplerTest, NoSnapshotEmptiesBothTables) {
  os.processes = {live(400, 1, 0), discord(600, 0)};
  sampleAfter(seconds(1));
  os.snapshotFails = true;
  // This sample replaces the stored counters with empty tables. The sample after it therefore
  // starts again from zero instead of measuring across the gap.
  const Metrics gap = sampleAfter(seconds(1));
  EXPECT_EQ(gap.LivePID, 0u);
  EXPECT_TRUE(gap.Processes->empty());
  EXPECT_TRUE(gap.Discord.Processes->empty());
  os.snapshotFails = false;
  addCpu(400, 8'000'000);
  addCpu(600, 8'000'000);
  const Metrics m = sampleAfter(seconds(1));
  EXPECT_EQ(m.LiveCPU, 0);
  EXPECT_EQ(m.Discord.CPU, 0);
}

TEST_F(SamplerTest, DiscordProcessesTogether) {
  os.processes = {discord(600, 0, 100 * kMiBytes), discord(300, 0, 50 * kMiBytes),
                  proc(301, 1, "DiscordCanary.exe", 0, kMiBytes / 2),
                  proc(302, 1, "discord-ptb.exe", 0, kGiBytes)};
  // 301 stays in the count and the list, but its half MiB and its CPU are left out. 302 is no
  // Discord name at all, so its 1 GiB does not show.
  os.find(301)->timesError = 5;
  sampleAfter(seconds(1));
  addCpu(600, 4'000'000);
  addCpu(300, 2'000'000);
  const DiscordMetrics d = sampleAfter(milliseconds(500)).Discord;
  EXPECT_TRUE(d.Running);
  EXPECT_EQ(d.Count, 3);
  EXPECT_EQ(d.RAMMB, 150);
  EXPECT_EQ(d.CPU, 15);  // 0.6 s over 8 × 0.5 s
  ASSERT_TRUE(d.Processes.has_value());
  EXPECT_EQ(*d.Processes,
            (std::vector<ProcessInfo>{
                {300, "Discord.exe"}, {301, "DiscordCanary.exe"}, {600, "Discord.exe"}}));
}

TEST_F(SamplerTest, ClampsAGroupAboveTheMachine) {
  os.processes = {live(400, 1, 0)};
  sampleAfter(seconds(1));
  addCpu(400, 200'000'000);  // 20 s of CPU in 1 s on 8 processors
  // 20 s over 8 processor-seconds would be 250 %, so the share is capped at 100.
  EXPECT_EQ(sampleAfter(seconds(1)).LiveCPU, 100);
}

TEST(GroupCpu, Formula) {
  EXPECT_EQ(groupCpu(3'000'000, 1.5, 8), 2.5);
  EXPECT_EQ(groupCpu(10'000'000, 1.0, 8), 12.5);  // one whole processor of eight
  EXPECT_EQ(groupCpu(10'000'000, 0.0, 8), 0);
  EXPECT_EQ(groupCpu(10'000'000, -1.0, 8), 0);
  EXPECT_EQ(groupCpu(10'000'000, 30.0, 8), 0);
  EXPECT_EQ(elapsedSeconds(std::chrono::nanoseconds(1'500'000'000)), 1.5);
  // The nanoseconds must survive the conversion, because rounding up to 30 would push a valid
  // sample out of the window.
  EXPECT_EQ(elapsedSeconds(std::chrono::nanoseconds(29'999'999'999)), 29.999999999);
}

}  // namespace
}  // namespace pavenor
