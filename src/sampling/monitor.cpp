#include "sampling/monitor.h"

#include <algorithm>
#include <mutex>
#include <thread>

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
  s.latest = std::move(m);
  if (afterSample_) afterSample_(s.latest, sampler_.snapshotTaken());
}

void Monitor::gpuTick() {
  {
    std::lock_guard lock(c_.state.mu);
    if (!c_.state.gpuEnabled || c_.state.gpuRunning) return;
    c_.state.gpuRunning = true;
  }
  try {
    launch_([&c = c_] { gpuReadingTask(c); });
  } catch (...) {
    // No thread could be started: no reading runs, so the next tick may try again.
    std::lock_guard lock(c_.state.mu);
    c_.state.gpuRunning = false;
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

void gpuReadingTask(Controller& c) {
  GPUData reading = collectGPU(c.os);
  std::lock_guard lock(c.state.mu);
  if (c.state.gpuEnabled) c.state.gpu = std::move(reading);
  c.state.gpuRunning = false;
}

void monitor(Controller& c, Monitor::SampleHook afterSample) {
  Monitor(c, Monitor::launchThread, std::move(afterSample)).run();
}

}  // namespace pavenor
