#include "sampling/monitor.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "fakes/fake_os.h"

namespace pavenor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeOs;
using testing::FakeProcess;

FakeProcess liveStudio(uint32_t pid) {
  FakeProcess p;
  p.pid = pid;
  p.parent = 1;
  p.name = "TikTok LIVE Studio.exe";
  p.creation = pid;
  return p;
}

GPUData switchedOff() {
  return GPUData{false, false, 0, 0, "Leitura opcional desativada", ""};
}

struct MonitorTest : ::testing::Test {
  FakeOs os;
  Logger log{os};
  State state{"token", "/data"};
  Controller c{state, os, log, 4};
  std::vector<std::function<void()>> launched;  // GPU tasks started, run by the test
  Monitor monitor{c, [this](std::function<void()> task) { launched.push_back(std::move(task)); }};

  // As the GPU switch endpoint does it.
  void switchGpu(bool on) {
    std::lock_guard lock(state.mu);
    state.gpuCounters = {};
    state.gpuEnabled = on;
    state.gpu = GPUData{
        on,
        false,
        0,
        0,
        on ? "Aguardando a próxima leitura WDDM (até 12 segundos)." : "Leitura opcional desativada",
        ""};
  }
  void scriptGpu(const std::string& output) {
    os.childResults["powershell.exe"] = {ChildResult{false, 0, output}};
  }
};

TEST_F(MonitorTest, SampleIsStoredWithTheStateGpuAndItsSwitch) {
  os.processes = {liveStudio(700), liveStudio(400)};
  state.selected = 700;
  state.gpu = GPUData{false, true, 12.5, 3, "reading", "2026-03-14T21:07:00-03:00"};
  state.gpuEnabled = true;
  monitor.sampleOnce();
  EXPECT_EQ(state.latest.LivePID, 700u);
  EXPECT_EQ(state.selected, 700u);
  EXPECT_EQ(state.latest.GPU,
            (GPUData{true, true, 12.5, 3, "reading", "2026-03-14T21:07:00-03:00"}));
  EXPECT_EQ(state.latest.SampleTime, "2026-03-14T21:07:45-03:00");
  EXPECT_EQ(state.latest.Processes->size(), 2u);
  EXPECT_FALSE(state.gpu.Enabled);  // only the sample's copy follows the switch
}

TEST_F(MonitorTest, SelectionFollowsWhatTheSampleFollowed) {
  os.processes = {liveStudio(700), liveStudio(400), liveStudio(900)};
  state.selected = 555;  // not running
  monitor.sampleOnce();
  EXPECT_EQ(state.selected, 400u);
  state.selected = 900;
  monitor.sampleOnce();
  EXPECT_EQ(state.selected, 900u);
  os.processes.erase(os.processes.begin() + 2);  // the followed instance ends
  monitor.sampleOnce();
  EXPECT_EQ(state.selected, 400u);
  os.processes.clear();
  monitor.sampleOnce();
  EXPECT_EQ(state.selected, 0u);
  EXPECT_EQ(state.latest.LivePID, 0u);
}

TEST_F(MonitorTest, GpuTickStartsOneReadingOnlyWhenSwitchedOn) {
  scriptGpu("{\"usage3d\":42.46,\"encode\":1}");
  monitor.gpuTick();
  EXPECT_TRUE(launched.empty());
  EXPECT_FALSE(state.gpuRunning);

  switchGpu(true);
  monitor.gpuTick();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_TRUE(state.gpuRunning);
  monitor.gpuTick();  // the reading still runs: no second one
  EXPECT_EQ(launched.size(), 1u);
  EXPECT_TRUE(os.childCalls.empty());

  launched[0]();
  EXPECT_FALSE(state.gpuRunning);
  EXPECT_TRUE(state.gpu.Available);
  EXPECT_EQ(state.gpu.Usage3D, 42.5);
  EXPECT_EQ(os.childCalls.size(), 1u);
  monitor.sampleOnce();
  EXPECT_EQ(state.latest.GPU, state.gpu);

  monitor.gpuTick();  // the next tick reads again
  EXPECT_EQ(launched.size(), 2u);
}

TEST_F(MonitorTest, ReadingFinishedAfterSwitchingOffIsDropped) {
  scriptGpu("{\"usage3d\":10,\"encode\":1}");
  switchGpu(true);
  monitor.gpuTick();
  ASSERT_EQ(launched.size(), 1u);
  switchGpu(false);
  launched[0]();
  EXPECT_FALSE(state.gpuRunning);
  EXPECT_EQ(state.gpu, switchedOff());
}

TEST_F(MonitorTest, ReadingFinishedAfterOffAndOnAgainIsStored) {
  scriptGpu("{\"usage3d\":10,\"encode\":1}");
  switchGpu(true);
  monitor.gpuTick();
  switchGpu(false);
  switchGpu(true);
  monitor.gpuTick();  // still running: the switch does not touch gpuRunning
  ASSERT_EQ(launched.size(), 1u);
  launched[0]();
  EXPECT_FALSE(state.gpuRunning);
  EXPECT_EQ(state.gpu.Usage3D, 10);
  EXPECT_TRUE(state.gpu.Available);
}

TEST_F(MonitorTest, FailedReadingIsStoredAsItsRecord) {
  switchGpu(true);  // nothing scripted: powershell.exe cannot be started
  monitor.gpuTick();
  launched.at(0)();
  EXPECT_EQ(state.gpu, (GPUData{true, false, 0, 0,
                                "Contadores WDDM indisponíveis neste PC (leitura opcional).", ""}));
}

TEST_F(MonitorTest, ReadingThatCannotStartLeavesTheNextTickFree) {
  Monitor failing{
      c, [](std::function<void()>) { throw std::system_error(EAGAIN, std::generic_category()); }};
  switchGpu(true);
  failing.gpuTick();
  EXPECT_FALSE(state.gpuRunning);
}

TEST_F(MonitorTest, ReadingOnItsOwnThread) {
  scriptGpu("{\"usage3d\":7,\"encode\":8}");
  Monitor threaded{c};
  switchGpu(true);
  threaded.gpuTick();
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(state.mu);
      if (!state.gpuRunning) break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::lock_guard lock(state.mu);
  EXPECT_FALSE(state.gpuRunning);
  EXPECT_EQ(state.gpu.VideoEncode, 8);
}

std::string engine(uint32_t pid, const char* type) {
  return "pid_" + std::to_string(pid) + "_luid_0x00000000_0x0000A18D_phys_0_eng_0_engtype_" + type;
}

FakeProcess child(uint32_t pid, uint32_t parent, const char* name) {
  FakeProcess p;
  p.pid = pid;
  p.parent = parent;
  p.name = name;
  p.creation = pid;
  return p;
}

struct InProcessGpuTest : MonitorTest {
  InProcessGpuTest() {
    // LIVE Studio 700 with a helper 701 (and its child 702); a game, 900, outside the tree.
    os.processes = {liveStudio(700), child(701, 700, "helper.exe"), child(702, 701, "gpu.exe"),
                    child(900, 1, "game.exe")};
    os.gpuCounters = std::vector<CounterSample>{
        {engine(700, "3D"), 10},          {engine(701, "VideoEncode"), 35},
        {engine(702, "3D"), 2.5},         {engine(702, "Copy"), 60},
        {engine(900, "3D"), 80},          {engine(900, "VideoEncode"), 5},
        {"pid_x_luid_0x0_engtype_3D", 1},
    };
    scriptGpu("{\"usage3d\":1,\"encode\":1}");
  }
  // Runs every task started so far, in order, and lets go of each, as its thread would.
  void runLaunched() {
    for (size_t i = done; i < launched.size(); ++i) std::exchange(launched[i], nullptr)();
    done = launched.size();
  }
  size_t done = 0;
};

// A fixture of its own for each case of a table.
struct Rig : InProcessGpuTest {
  void TestBody() override {}
};

TEST_F(InProcessGpuTest, CountersOpenedOnceSwitchedOnThenReadAtEachTick) {
  monitor.gpuPrepare();  // off: nothing
  EXPECT_TRUE(launched.empty());

  switchGpu(true);
  monitor.gpuPrepare();
  monitor.gpuPrepare();  // the opening still runs: no second one
  ASSERT_EQ(launched.size(), 1u);
  runLaunched();
  EXPECT_EQ(os.gpuOpened, 1);
  EXPECT_EQ(os.gpuCollected, 1);  // the first sample of the rate
  EXPECT_EQ(os.gpuRead, 0);
  EXPECT_FALSE(state.gpuRunning);
  monitor.gpuPrepare();  // open: nothing more to prepare
  EXPECT_EQ(launched.size(), 1u);
  monitor.sampleOnce();
  EXPECT_FALSE(state.latest.GPU.Available);
  EXPECT_FALSE(state.latest.LiveGPU);

  monitor.gpuTick();
  runLaunched();
  EXPECT_EQ(os.gpuCollected, 2);
  EXPECT_EQ(os.gpuRead, 1);
  const GPUData totals{true,
                       true,
                       93.5,
                       40,
                       "Estimativa agregada dos contadores WDDM (não equivale ao uso total da "
                       "placa).",
                       "2026-03-14T21:07:45-03:00"};
  EXPECT_EQ(state.gpu, totals);
  monitor.sampleOnce();
  ASSERT_TRUE(state.latest.LiveGPU);
  EXPECT_EQ(*state.latest.LiveGPU, (GpuShare{12.5, 35}));

  // The next tick reads the same counters again; powershell.exe is never started.
  os.gpuCounters->push_back({engine(700, "VideoEncode"), 90});
  monitor.gpuTick();
  runLaunched();
  EXPECT_EQ(os.gpuOpened, 1);
  EXPECT_EQ(state.gpu.VideoEncode, 100);
  monitor.sampleOnce();
  EXPECT_EQ(*state.latest.LiveGPU, (GpuShare{12.5, 100}));
  EXPECT_TRUE(os.childCalls.empty());

  // The followed tree changes: the share follows the sample's tree.
  os.processes.erase(os.processes.begin() + 1, os.processes.begin() + 3);
  monitor.sampleOnce();
  EXPECT_EQ(*state.latest.LiveGPU, (GpuShare{10, 90}));
  os.processes = {child(900, 1, "game.exe")};  // LIVE Studio ended: no tree, no share
  monitor.sampleOnce();
  EXPECT_FALSE(state.latest.LiveGPU);
  EXPECT_TRUE(state.latest.GPU.Available);

  // Switched off: the counters are closed, and the sample carries no share.
  EXPECT_EQ(os.gpuClosed, 0);
  os.processes = {liveStudio(700)};
  switchGpu(false);
  EXPECT_EQ(os.gpuClosed, 1);
  monitor.sampleOnce();
  EXPECT_FALSE(state.latest.LiveGPU);
  monitor.gpuTick();
  monitor.gpuPrepare();
  EXPECT_EQ(launched.size(), 3u);

  // On again: opened anew.
  switchGpu(true);
  monitor.gpuPrepare();
  runLaunched();
  EXPECT_EQ(os.gpuOpened, 2);
}

TEST_F(InProcessGpuTest, TickBeforeTheOpeningOpensAndReadsAtTheNextTick) {
  switchGpu(true);
  monitor.gpuTick();
  runLaunched();
  EXPECT_EQ(os.gpuOpened, 1);
  EXPECT_FALSE(state.gpu.Available);  // the rate needs a second sample
  monitor.gpuTick();
  runLaunched();
  EXPECT_EQ(state.gpu.Usage3D, 93.5);
  EXPECT_TRUE(os.childCalls.empty());
}

// The clock stands still here: no retry falls due (see FailedCountersAreTriedAgainLater).
TEST_F(InProcessGpuTest, FailuresFallBackToPowerShellUntilTheRetry) {
  const GPUData powershell{true,
                           true,
                           1,
                           1,
                           "Estimativa agregada dos contadores WDDM (não equivale ao uso total da "
                           "placa).",
                           "2026-03-14T21:07:45-03:00"};
  struct Case {
    const char* what;
    std::function<void(FakeOs&)> before;  // set before switching on
    std::function<void(FakeOs&)> opened;  // set once the counters are open
    int closed;                           // counters made and closed in the period
    const char* logged;                   // what the log line says; empty: none
  };
  const Case cases[] = {
      {"no counters on this system", [](FakeOs& os) { os.gpuCounters.reset(); }, [](FakeOs&) {}, 0,
       ""},
      {"query not opened",
       [](FakeOs& os) { os.gpuOpenError = Error::text("PdhOpenQueryW: PDH status 0xC0000BB8"); },
       [](FakeOs&) {}, 0, "GPU counters: PdhOpenQueryW: PDH status 0xC0000BB8;"},
      {"first sample fails",
       [](FakeOs& os) { os.gpuCollectError = Error::text("PdhCollectQueryData: x"); },
       [](FakeOs&) {}, 1, "GPU counters: PdhCollectQueryData: x;"},
      {"collection fails at the tick", [](FakeOs&) {},
       [](FakeOs& os) { os.gpuCollectError = Error::text("collect"); }, 1,
       "GPU counters: collect;"},
      {"reading fails", [](FakeOs&) {},
       [](FakeOs& os) { os.gpuReadError = Error::text("PdhGetFormattedCounterArrayW: y"); }, 1,
       "GPU counters: PdhGetFormattedCounterArrayW: y;"},
      {"no 3D or encode engine", [](FakeOs&) {},
       [](FakeOs& os) {
         os.gpuCounters = std::vector<CounterSample>{{engine(700, "Copy"), 5}};
       },
       1, "GPU counters: no 3D or video-encode engine among 1 instances;"},
  };
  for (const auto& c : cases) {
    Rig t;
    std::vector<std::string> lines;
    t.log.attach([&](const std::string& line) {
      if (line.find("GPU counters") != std::string::npos) lines.push_back(line);
    });
    c.before(t.os);
    t.switchGpu(true);
    t.monitor.gpuPrepare();
    t.runLaunched();
    c.opened(t.os);
    for (int tick = 0; tick < 3; ++tick) {
      t.monitor.gpuTick();
      t.monitor.gpuPrepare();
      t.runLaunched();
      EXPECT_EQ(t.state.gpu, powershell) << c.what << " tick " << tick;
      EXPECT_EQ(t.os.childCalls.size(), static_cast<size_t>(tick + 1)) << c.what;
      t.monitor.sampleOnce();
      EXPECT_FALSE(t.state.latest.LiveGPU) << c.what;
    }
    EXPECT_EQ(t.os.gpuOpened, 1) << c.what;  // not again within the period
    EXPECT_EQ(t.os.gpuClosed, c.closed) << c.what;
    if (*c.logged) {
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_NE(lines[0].find(c.logged), std::string::npos) << c.what << ": " << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.what;
    }
  }
}

// A failure is not for the whole period: the first tick a minute after it opens the counters
// again, and once they read, powershell.exe is no longer started.
TEST_F(InProcessGpuTest, FailedCountersAreTriedAgainLater) {
  struct Case {
    const char* what;
    std::function<void(FakeOs&)> fail;
    std::function<void(FakeOs&)> mend;
    const char* logged;
  };
  const Case cases[] = {
      {"reading fails",
       [](FakeOs& os) { os.gpuReadError = Error::text("PdhGetFormattedCounterArrayW: z"); },
       [](FakeOs& os) { os.gpuReadError.reset(); },
       "GPU counters: PdhGetFormattedCounterArrayW: z; reading through powershell.exe"},
      {"no 3D engine yet",
       [](FakeOs& os) {
         os.gpuCounters = std::vector<CounterSample>{{engine(700, "Copy"), 5}};
       },
       [](FakeOs& os) {
         os.gpuCounters->push_back({engine(700, "3D"), 93.5});
       },
       "GPU counters: no 3D or video-encode engine among 1 instances; reading through "
       "powershell.exe"},
  };
  for (const auto& c : cases) {
    Rig t;
    std::vector<std::string> lines;
    t.log.attach([&](const std::string& line) {  // without the time stamp and the line end
      if (line.find("GPU counters") != std::string::npos) {
        lines.push_back(line.substr(20, line.size() - 21));
      }
    });
    const auto tick = [&t] {
      t.monitor.gpuTick();
      t.monitor.gpuPrepare();
      t.runLaunched();
    };
    t.switchGpu(true);
    t.monitor.gpuPrepare();
    t.runLaunched();
    c.fail(t.os);
    tick();  // fails: read the old way, and the counters are closed
    EXPECT_EQ(t.os.childCalls.size(), 1u) << c.what;
    EXPECT_EQ(t.os.gpuClosed, 1) << c.what;
    for (int i = 0; i < 4; ++i) {  // 48 s: not yet
      t.os.monotonic += seconds(12);
      tick();
    }
    EXPECT_EQ(t.os.gpuOpened, 1) << c.what;
    EXPECT_EQ(t.os.childCalls.size(), 5u) << c.what;

    t.os.monotonic += seconds(12);  // 60 s after the failure: opened again, nothing read yet
    tick();
    EXPECT_EQ(t.os.gpuOpened, 2) << c.what;
    EXPECT_EQ(t.os.childCalls.size(), 5u) << c.what;
    EXPECT_FALSE(t.state.gpuRunning) << c.what;

    // Still failing: the old way again, and the next try a minute later.
    t.os.monotonic += seconds(12);
    tick();
    EXPECT_EQ(t.os.childCalls.size(), 6u) << c.what;
    EXPECT_EQ(t.os.gpuClosed, 2) << c.what;
    t.os.monotonic += seconds(59);
    tick();
    EXPECT_EQ(t.os.gpuOpened, 2) << c.what;
    t.os.monotonic += seconds(1);
    tick();
    EXPECT_EQ(t.os.gpuOpened, 3) << c.what;

    c.mend(t.os);
    t.os.monotonic += seconds(12);
    tick();
    EXPECT_EQ(t.os.childCalls.size(), 7u) << c.what;  // no more powershell.exe
    EXPECT_EQ(t.state.gpu.Usage3D, 93.5) << c.what;
    t.monitor.sampleOnce();
    EXPECT_TRUE(t.state.latest.LiveGPU) << c.what;
    t.os.monotonic += seconds(12);
    tick();
    EXPECT_EQ(t.os.childCalls.size(), 7u) << c.what;
    EXPECT_EQ(t.os.gpuOpened, 3) << c.what;
    // Each reason once, however often it recurs, and the recovery once.
    EXPECT_EQ(lines, (std::vector<std::string>{c.logged, "GPU counters: reading in-process again"}))
        << c.what;
  }
}

// Opening keeps failing: tried once a minute, read the old way at every tick, logged once; a
// system without counters is never tried again.
TEST_F(InProcessGpuTest, CountersThatCannotOpenAreTriedOnceAMinute) {
  for (const bool supported : {true, false}) {
    Rig t;
    std::vector<std::string> lines;
    t.log.attach([&](const std::string& line) {
      if (line.find("GPU counters") != std::string::npos) lines.push_back(line);
    });
    if (supported) {
      t.os.gpuOpenError = Error::text("PdhAddEnglishCounterW: PDH status 0xC0000BB8");
    } else {
      t.os.gpuCounters.reset();
    }
    t.switchGpu(true);
    t.monitor.gpuPrepare();
    t.runLaunched();
    for (int i = 1; i <= 15; ++i) {  // three minutes
      t.os.monotonic += seconds(12);
      t.monitor.gpuTick();
      t.monitor.gpuPrepare();
      t.runLaunched();
      EXPECT_EQ(t.os.childCalls.size(), static_cast<size_t>(i)) << supported;
      EXPECT_TRUE(t.state.gpu.Available) << supported;
    }
    EXPECT_EQ(t.os.gpuOpened, supported ? 4 : 1);  // at start, then at 60, 120 and 180 s
    EXPECT_EQ(lines.size(), supported ? 1u : 0u);
  }
}

TEST_F(InProcessGpuTest, TickWhileOpeningIsReadTheOldWayOnlyWhenTheyCannotOpen) {
  for (const bool present : {true, false}) {
    Rig t;
    if (!present) t.os.gpuCounters.reset();
    t.switchGpu(true);
    t.monitor.gpuPrepare();
    t.monitor.gpuTick();  // falls due while the opening runs
    ASSERT_EQ(t.launched.size(), 1u);
    t.runLaunched();
    EXPECT_EQ(t.os.childCalls.size(), present ? 0u : 1u) << present;
    EXPECT_EQ(t.state.gpu.Available, !present) << present;
    EXPECT_FALSE(t.state.gpuRunning);
  }
}

TEST_F(InProcessGpuTest, CountersOpenedAfterSwitchingOffAreClosed) {
  switchGpu(true);
  monitor.gpuPrepare();
  switchGpu(false);
  runLaunched();
  EXPECT_EQ(os.gpuOpened, 1);
  EXPECT_EQ(os.gpuClosed, 1);
  EXPECT_FALSE(state.gpuRunning);
  EXPECT_EQ(state.gpu, switchedOff());
}

TEST_F(InProcessGpuTest, ReadingInFlightKeepsItsCountersUntilItEnds) {
  switchGpu(true);
  monitor.gpuPrepare();
  runLaunched();
  monitor.gpuTick();
  switchGpu(false);  // the reading still runs with the counters
  EXPECT_EQ(os.gpuClosed, 0);
  runLaunched();
  EXPECT_EQ(os.gpuClosed, 1);
  EXPECT_EQ(state.gpu, switchedOff());
  EXPECT_FALSE(state.gpuRunning);
}

TEST(Ticker, FixedGridHoldingOneTick) {
  Ticker t(seconds(100), milliseconds(1500));
  EXPECT_EQ(t.nextDue(), milliseconds(101'500));
  t.advance(milliseconds(101'499));
  EXPECT_FALSE(t.take());
  t.advance(milliseconds(101'500));
  EXPECT_TRUE(t.take());
  EXPECT_FALSE(t.take());
  EXPECT_EQ(t.nextDue(), milliseconds(103'000));
  // Late by several periods: one tick, and the grid is kept.
  t.advance(milliseconds(108'200));
  EXPECT_EQ(t.nextDue(), milliseconds(109'000));
  t.advance(milliseconds(109'000));
  EXPECT_TRUE(t.take());
  EXPECT_FALSE(t.take());
  EXPECT_EQ(t.nextDue(), milliseconds(110'500));
}

TEST_F(MonitorTest, WakesForEachTimerOnItsGrid) {
  const auto start = os.monotonic;
  os.monotonic = start + milliseconds(1500);
  EXPECT_EQ(monitor.waitNext(), Monitor::Wake::Sample);
  os.monotonic = start + milliseconds(3100);
  EXPECT_EQ(monitor.waitNext(), Monitor::Wake::Sample);
  os.monotonic = start + seconds(12);  // both due: two wake-ups without waiting
  const auto first = monitor.waitNext();
  const auto second = monitor.waitNext();
  EXPECT_NE(first, second);
  EXPECT_TRUE(first == Monitor::Wake::Gpu || second == Monitor::Wake::Gpu);
  EXPECT_TRUE(first == Monitor::Wake::Sample || second == Monitor::Wake::Sample);
  os.monotonic = start + seconds(40);  // late: one tick each
  EXPECT_NE(monitor.waitNext(), monitor.waitNext());
  state.fireStop();
  EXPECT_EQ(monitor.waitNext(), Monitor::Wake::Stop);
}

TEST_F(MonitorTest, RunSamplesAtOnceAndEndsOnTheStopSignal) {
  os.processes = {liveStudio(400)};
  std::thread loop([&] { monitor.run(); });
  bool sampled = false;
  for (int i = 0; i < 500 && !sampled; ++i) {
    {
      std::lock_guard lock(state.mu);
      sampled = !state.latest.SampleTime.empty();
    }
    if (!sampled) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(sampled);
  const auto before = std::chrono::steady_clock::now();
  state.fireStop();  // the fake clock stands still: only the signal can end the wait
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, seconds(1));
  EXPECT_EQ(state.latest.LivePID, 400u);
  EXPECT_EQ(state.selected, 400u);
}

}  // namespace
}  // namespace pavenor
