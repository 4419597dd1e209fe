#include "sampling/monitor.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "sampling/gpu.h"

namespace pavenor {

void Ticker::advance(std::chrono::nanoseconds now) {
  if (now < next_) return;
  pending_ = true;
  next_ += ((now - next_) / period_ + 1) * period_;
}

bool Ticker::take() {
  const bool had = pending_;
  pending_ = false;
  return had;
}

void Monitor::launchThread(std::function<void()> task) {
  std::thread(std::move(task)).detach();
}

Monitor::Monitor(Controller& c, Launch launch, SampleHook afterSample)
    : c_(c),
      launch_(std::move(launch)),
      afterSample_(std::move(afterSample)),
      sampler_(c.os, c.cores),
      sampleTimer_(c.os.monotonicNow(), kSamplePeriod),
      gpuTimer_(c.os.monotonicNow(), kGpuPeriod) {}

void Monitor::run() {
  sampleOnce();
  for (;;) {
    switch (waitNext()) {
      case Wake::Stop:
        return;
      case Wake::Gpu:
        gpuTick();
        break;
      case Wake::Sample:
        break;
    }
    gpuPrepare();
    sampleOnce();
  }
}

void Monitor::sampleOnce() {
  std::lock_guard lock(c_.state.mu);
  State& s = c_.state;
  Metrics m = sampler_.collectPlatform(s.selected);
  if (m.LivePID != s.selected) s.selected = m.LivePID;
  m.GPU = s.gpu;
  m.GPU.Enabled = s.gpuEnabled;
  const auto& loads = s.gpuCounters.processes;
  if (s.gpuEnabled && m.GPU.Available && loads && m.LivePID != 0) {
    m.LiveGPU = shareOf(*loads, sampler_.treePids());
  }
  s.latest = std::move(m);
  if (afterSample_) afterSample_(s.latest, sampler_.snapshotTaken());
}

void Monitor::gpuTick() {
  startGpuTask(true);
}

void Monitor::gpuPrepare() {
  startGpuTask(false);
}

void Monitor::startGpuTask(bool tick) {
  using Stage = GpuCounterState::Stage;
  GpuJob job = GpuJob::PowerShell;
  std::shared_ptr<GpuEngineCounters> counters;
  {
    std::lock_guard lock(c_.state.mu);
    State& s = c_.state;
    GpuCounterState& g = s.gpuCounters;
    if (!s.gpuEnabled || s.stop.fired()) return;
    if (s.gpuRunning) {
      if (tick && g.stage == Stage::Opening) g.tickWaiting = true;
      return;
    }
    if (g.stage == Stage::Unopened) {
      job = tick ? GpuJob::OpenAtTick : GpuJob::Open;
      g.stage = Stage::Opening;
    } else if (!tick) {
      return;
    } else if (g.stage == Stage::Open && g.counters) {
      job = GpuJob::Read;
      counters = g.counters;
    } else if (g.stage == Stage::Failed && g.retryAt && c_.os.monotonicNow() >= *g.retryAt) {
      job = GpuJob::OpenAtTick;  // failed a while ago: worth another try
      g.stage = Stage::Opening;
    }
    s.gpuRunning = true;
  }
  try {
    launch_([&c = c_, job, counters] { gpuTask(c, job, counters); });
  } catch (...) {
    // No thread could be started: nothing runs, so a later wake-up may try again.
    std::lock_guard lock(c_.state.mu);
    c_.state.gpuRunning = false;
    if (c_.state.gpuCounters.stage == Stage::Opening) c_.state.gpuCounters.stage = Stage::Unopened;
  }
}

Monitor::Wake Monitor::waitNext() {
  for (;;) {
    if (c_.state.stop.fired()) return Wake::Stop;
    const auto now = c_.os.monotonicNow();
    sampleTimer_.advance(now);
    gpuTimer_.advance(now);
    if (gpuTimer_.take()) return Wake::Gpu;
    if (sampleTimer_.take()) return Wake::Sample;
    const auto due = std::min(sampleTimer_.nextDue(), gpuTimer_.nextDue());
    const auto wait = std::chrono::ceil<std::chrono::steady_clock::duration>(due - now);
    if (c_.state.stop.waitUntil(std::chrono::steady_clock::now() + wait)) return Wake::Stop;
  }
}

namespace {

using Stage = GpuCounterState::Stage;

// Marks the counters failed and gives the log line to write, if any: why they cannot serve,
// once per distinct reason in the period, unless the system has none at all (then they are never
// tried again in the period).
std::optional<std::string> noteFailure(Os& os, GpuCounterState& g, const Error& e) {
  g.stage = Stage::Failed;
  if (e.Code == kErrorNotSupported) {
    g.retryAt.reset();
    return std::nullopt;
  }
  g.retryAt = os.monotonicNow() + kGpuRetryAfter;
  if (e.Message == g.failure) return std::nullopt;
  g.failure = e.Message;
  return "GPU counters: " + e.Message + "; reading through powershell.exe";
}

// The log line for a reading of the counters after they had failed in the period: said once.
std::optional<std::string> noteServing(GpuCounterState& g) {
  if (g.failure.empty() || g.resumeLogged) return std::nullopt;
  g.resumeLogged = true;
  return std::string("GPU counters: reading in-process again");
}

// The first sample of freshly opened counters, or why there is none.
std::expected<std::shared_ptr<GpuEngineCounters>, Error> openCounters(Os& os) {
  auto opened = os.openGpuEngineCounters();
  if (!opened) return std::unexpected(opened.error());
  if (auto first = (*opened)->collect(); !first) return std::unexpected(first.error());
  return std::shared_ptr<GpuEngineCounters>(std::move(*opened));
}

// A reading of open counters: the record and each process's load.
std::expected<std::pair<GPUData, std::vector<GpuProcessLoad>>, Error> readCounters(
    Os& os, GpuEngineCounters& counters) {
  if (auto collected = counters.collect(); !collected) return std::unexpected(collected.error());
  const auto instances = counters.read();
  if (!instances) return std::unexpected(instances.error());
  GpuEngineSums sums = sumGpuEngines(*instances);
  if (!sums.Found) {
    return std::unexpected(Error::text("no 3D or video-encode engine among " +
                                       std::to_string(instances->size()) + " instances"));
  }
  return std::pair{gpuRecord(sums.Total, os.localNow()), std::move(sums.Processes)};
}

// Stores a finished reading while the switch is on, and ends the task.
void storeReading(State& s, GPUData reading, std::optional<std::vector<GpuProcessLoad>> loads) {
  if (s.gpuEnabled) {
    s.gpu = std::move(reading);
    s.gpuCounters.processes = std::move(loads);
  }
  s.gpuRunning = false;
}

}  // namespace

void gpuTask(Controller& c, GpuJob job, std::shared_ptr<GpuEngineCounters> counters) {
  State& s = c.state;
  std::optional<std::string> line;  // for the log, written once the lock is released
  if (job == GpuJob::Open || job == GpuJob::OpenAtTick) {
    auto opened = openCounters(c.os);
    std::shared_ptr<GpuEngineCounters> unused;  // closed after the lock is released
    bool done = true;
    {
      std::lock_guard lock(s.mu);
      const bool tickWaiting = std::exchange(s.gpuCounters.tickWaiting, false);
      if (!s.gpuEnabled) {
        if (opened) unused = std::move(*opened);
        s.gpuRunning = false;
        return;
      }
      // Switched off and on again meanwhile: the counters serve the new period as well.
      if (opened) {
        s.gpuCounters.stage = Stage::Open;
        s.gpuCounters.counters = std::move(*opened);
      } else {
        line = noteFailure(c.os, s.gpuCounters, opened.error());
      }
      // A tick that found no counters is read the old way, now, as it would have been.
      done = opened || (job == GpuJob::Open && !tickWaiting);
      if (done) s.gpuRunning = false;
    }
    if (line) c.log.log(*std::exchange(line, std::nullopt));
    if (done) return;
    job = GpuJob::PowerShell;
  }

  std::shared_ptr<GpuEngineCounters> failed;  // closed after the lock is released
  if (job == GpuJob::Read && counters) {
    auto reading = readCounters(c.os, *counters);
    {
      std::lock_guard lock(s.mu);
      const bool current = s.gpuEnabled && s.gpuCounters.counters == counters;
      if (reading) {
        if (current) line = noteServing(s.gpuCounters);
        storeReading(s, std::move(reading->first), std::move(reading->second));
      } else if (s.gpuCounters.counters == counters) {
        failed = std::move(s.gpuCounters.counters);
        line = noteFailure(c.os, s.gpuCounters, reading.error());
      }
    }
    if (line) c.log.log(*line);
    if (reading) return;
  }

  GPUData reading = collectGPU(c.os);
  std::lock_guard lock(s.mu);
  storeReading(s, std::move(reading), std::nullopt);
}

void monitor(Controller& c, Monitor::SampleHook afterSample) {
  Monitor(c, Monitor::launchThread, std::move(afterSample)).run();
}

}  // namespace pavenor
