#include "sampling/monitor.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_os.h"

namespace pavenor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeOs;
using testing::FakeProcess;

FakeProcess live(uint32_t pid) {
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

  void switchGpu(bool on) {
    std::lock_guard lock(state.mu);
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
  os.processes = {live(700), live(400)};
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
  os.processes = {live(700), live(400), live(900)};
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
  os.processes = {live(400)};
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
