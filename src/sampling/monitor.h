#pragma once
// The sampling thread: a sample at start and after every tick of its two timers (samples every
// 1.5 s, GPU readings every 12 s), each stored whole in State.latest, until the stop signal.
// GPU work runs on short-lived tasks, one at a time, outside the state lock.

#include <chrono>
#include <functional>
#include <memory>

#include "core/controller.h"
#include "sampling/sampler.h"

namespace pavenor {

inline constexpr std::chrono::milliseconds kSamplePeriod{1500};
inline constexpr std::chrono::seconds kGpuPeriod{12};
// After the in-process GPU counters failed, the first tick this long after opens them again.
inline constexpr std::chrono::seconds kGpuRetryAfter{60};

// A timer on a fixed grid from its start. It holds at most one tick not yet taken: ticks that
// fall due while one is waiting are dropped, and the grid is kept.
class Ticker {
 public:
  Ticker(std::chrono::nanoseconds start, std::chrono::nanoseconds period)
      : next_(start + period), period_(period) {}
  // Brings the timer up to `now`.
  void advance(std::chrono::nanoseconds now);
  // Takes the waiting tick, if there is one.
  bool take();
  std::chrono::nanoseconds nextDue() const { return next_; }

 private:
  std::chrono::nanoseconds next_;
  std::chrono::nanoseconds period_;
  bool pending_ = false;
};

class Monitor {
 public:
  // Starts a GPU reading task; by default on a detached thread of its own.
  using Launch = std::function<void(std::function<void()>)>;
  static void launchThread(std::function<void()> task);
  // Sees each sample just stored, with the state lock still held, and whether its process
  // snapshot was taken.
  using SampleHook = std::function<void(const Metrics&, bool fromSnapshot)>;

  // Both timers start now, the sample timer first.
  explicit Monitor(Controller& c, Launch launch = launchThread, SampleHook afterSample = {});

  enum class Wake { Stop, Gpu, Sample };

  // The whole loop: a sample at once, then one after every wake-up, until the stop signal.
  void run();
  // Takes one sample and stores it, holding the state lock throughout.
  void sampleOnce();
  // At a GPU tick: starts a reading when the switch is on and no GPU task is running.
  void gpuTick();
  // After every wake-up: starts opening the in-process GPU counters when the switch has been
  // turned on since they were last opened and no GPU task is running.
  void gpuPrepare();
  // Waits for the stop signal or the next tick of either timer.
  Wake waitNext();

 private:
  void startGpuTask(bool tick);

  Controller& c_;
  Launch launch_;
  SampleHook afterSample_;
  Sampler sampler_;
  Ticker sampleTimer_;
  Ticker gpuTimer_;
};

// What a GPU task does, as its starter chose it from the counters' stage.
enum class GpuJob {
  Open,        // open the in-process counters and take their first sample
  OpenAtTick,  // the same at a tick (also a retry after they failed): when they cannot be
               // opened, the PowerShell command reads
  Read,        // read the open counters; when that fails, the PowerShell command reads
  PowerShell,  // the PowerShell command reads
};

// One GPU task: its work without the lock, then what it found stored under it while the switch
// is still on; gpuRunning is cleared in every case. `counters` are the open ones for Read.
void gpuTask(Controller& c, GpuJob job, std::shared_ptr<GpuEngineCounters> counters = {});

// The controller's sampling thread body; returns once the stop signal has fired.
void monitor(Controller& c, Monitor::SampleHook afterSample = {});

}  // namespace pavenor
