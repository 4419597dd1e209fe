// The fake system's out-of-line parts: compiled once for every test that uses it.

#include "fakes/fake_os.h"

namespace pavenor::testing {

FakeOs::~FakeOs() = default;

// Matching the creation time as well tells a reused PID apart: a handle opened at creation 100
// gets nullptr once the entry says 200. Both are the raw times, without creationShift.
FakeProcess* FakeProcessHandle::live() {
  FakeProcess* p = os_.find(pid_);
  return (p && p->creation == creation_) ? p : nullptr;
}

std::expected<ProcessTimes, Error> FakeProcessHandle::times() {
  FakeProcess* p = os_.find(pid_);
  if (!p) return std::unexpected(Error::system(87, FakeOs::message(87)));
  if (p->timesError)
    return std::unexpected(Error::system(*p->timesError, FakeOs::message(*p->timesError)));
  // A handle keeps naming the instance it opened; a replaced PID shows the new instance only
  // through a new handle, so report the new creation time to expose the replacement.
  return ProcessTimes{os_.reported(p->creation), p->cpu};
}

// Looked up by PID alone, so after a replacement this reads the new instance, as times() does.
std::expected<uint64_t, Error> FakeProcessHandle::workingSet() {
  FakeProcess* p = os_.find(pid_);
  if (!p) return std::unexpected(Error::system(87, FakeOs::message(87)));
  if (p->memoryError)
    return std::unexpected(Error::system(*p->memoryError, FakeOs::message(*p->memoryError)));
  return p->workingSet;
}

std::expected<uint32_t, Error> FakeProcessHandle::priorityClass() {
  FakeProcess* p = os_.find(pid_);
  if (!p) return std::unexpected(Error::system(87, FakeOs::message(87)));
  if (p->priorityError)
    return std::unexpected(Error::system(*p->priorityError, FakeOs::message(*p->priorityError)));
  return p->priority;
}

std::expected<void, Error> FakeProcessHandle::setPriorityClass(uint32_t priorityClass) {
  // Runs before the lookup, so a process replaced by the hook is seen as gone (87) and no pointer
  // into the process list is held across the change.
  if (os_.beforeSetPriority) os_.beforeSetPriority(pid_);
  FakeProcess* p = live();
  if (!p) return std::unexpected(Error::system(87, FakeOs::message(87)));
  if (p->setPriorityError) {
    return std::unexpected(
        Error::system(*p->setPriorityError, FakeOs::message(*p->setPriorityError)));
  }
  // A granted class replaces the requested one and the call still succeeds, so the caller learns
  // of it only by reading the class back.
  p->priority = p->classGranted.value_or(priorityClass);
  if (p->threads) {
    for (auto& t : *p->threads) t.Value = niceForClass(p->priority).value_or(0);
  }
  return {};
}

// An error means the process is gone; success holding nullopt means it keeps no per-thread values.
std::expected<std::optional<std::vector<ThreadPriority>>, Error>
FakeProcessHandle::threadPriorities() {
  FakeProcess* p = live();
  if (!p) return std::unexpected(Error::system(87, FakeOs::message(87)));
  return p->threads;
}

std::expected<void, Error> FakeProcessHandle::setThreadPriorities(
    const std::vector<ThreadPriority>& threads, int others) {
  FakeProcess* p = live();
  if (!p) return std::unexpected(Error::system(87, FakeOs::message(87)));
  if (p->setPriorityError) {
    return std::unexpected(
        Error::system(*p->setPriorityError, FakeOs::message(*p->setPriorityError)));
  }
  if (!p->threads) return std::unexpected(Error::text("no thread priorities"));
  // With threads 10, 11 and 12, a list giving 11 the value 5 and `others` 0, thread 11 ends at 5
  // and the rest at 0. Listed threads the process lacks are ignored, and the last of duplicate
  // entries wins.
  for (auto& t : *p->threads) {
    t.Value = others;
    for (const auto& want : threads) {
      if (want.Thread == t.Thread) t.Value = want.Value;
    }
    // The main thread is the one whose id equals the PID; without such an entry the class stays as
    // it was.
    if (t.Thread == pid_) p->priority = classForNice(t.Value);
  }
  return {};
}

std::expected<PowerThrottling, Error> FakeProcessHandle::powerThrottling() {
  if (!os_.throttlingOffered) {
    return std::unexpected(Error::system(kErrorNotSupported, "no power throttling here"));
  }
  FakeProcess* p = live();
  if (!p) return std::unexpected(Error::system(87, FakeOs::message(87)));
  // Either query right is enough; a handle with neither gets access denied before any injected
  // read error.
  if (!(access_ & (kProcessQueryLimited | kProcessQueryInformation))) {
    return std::unexpected(Error::system(5, FakeOs::message(5)));
  }
  if (p->throttlingReadError) {
    return std::unexpected(
        Error::system(*p->throttlingReadError, FakeOs::message(*p->throttlingReadError)));
  }
  return p->throttling;
}

// As Windows checks the request: known flags only, state flags among the controlled ones, and the
// right to set information on the handle.
std::expected<void, Error> FakeProcessHandle::setPowerThrottling(const PowerThrottling& t) {
  // An unsupported system answers before the hook runs and leaves nothing in throttlingCalls.
  if (!os_.throttlingOffered) {
    return std::unexpected(Error::system(kErrorNotSupported, "no power throttling here"));
  }
  if (os_.beforeSetThrottling) os_.beforeSetThrottling(pid_);
  // Refused requests are recorded too, with `taken` false, so a test can see what was asked as
  // well as what took effect.
  const auto refuse = [&](uint32_t code) -> std::expected<void, Error> {
    os_.throttlingCalls.push_back({pid_, t, false});
    return std::unexpected(Error::system(code, FakeOs::message(code)));
  };
  FakeProcess* p = live();
  if (!p) return refuse(87);
  if (!(access_ & kProcessSetInformation)) return refuse(5);
  const uint32_t known = p->timerFlagUnknown
                             ? kThrottleExecutionSpeed
                             : kThrottleExecutionSpeed | kThrottleIgnoreTimerResolution;
  // A state flag outside ControlMask is refused, so any state with an empty ControlMask gives 87.
  // A controlled flag with its state bit clear is accepted.
  if ((t.ControlMask & ~known) || (t.StateMask & ~t.ControlMask)) return refuse(87);
  if (p->throttlingSetError) return refuse(*p->throttlingSetError);
  os_.throttlingCalls.push_back({pid_, t, true});
  // Both masks are replaced whole, not merged with the earlier setting.
  p->throttling = t;
  return {};
}

// Reads its script from the FakeOs on each call and counts its use there, even on destruction, so
// the FakeOs must outlive it. The sample count belongs to each object, so a reopened counter
// starts again from none.
class FakeGpuEngineCounters : public GpuEngineCounters {
 public:
  explicit FakeGpuEngineCounters(FakeOs& os) : os_(os) {}
  ~FakeGpuEngineCounters() override { ++os_.gpuClosed; }
  std::expected<void, Error> collect() override {
    ++os_.gpuCollected;
    if (os_.gpuCollectError) return std::unexpected(*os_.gpuCollectError);
    // Reached only on success: a failed collection adds no sample and leaves the previous
    // instances in place.
    ++samples_;
    // Copied now, so a later change to gpuCounters shows only after the next collection.
    latest_ = os_.gpuCounters.value_or(std::vector<CounterSample>{});
    return {};
  }
  std::expected<std::vector<CounterSample>, Error> read() override {
    ++os_.gpuRead;
    if (os_.gpuReadError) return std::unexpected(*os_.gpuReadError);
    // Too few samples is an empty success, not an error; an injected read error comes first.
    if (samples_ < 2) return std::vector<CounterSample>{};
    return latest_;
  }

 private:
  FakeOs& os_;
  int samples_ = 0;
  std::vector<CounterSample> latest_;
};

std::expected<std::unique_ptr<GpuEngineCounters>, Error> FakeOs::openGpuEngineCounters() {
  // Counts attempts, failed ones included, so gpuOpened can exceed gpuClosed without a counter
  // still being open.
  ++gpuOpened;
  if (gpuOpenError) return std::unexpected(*gpuOpenError);
  if (!gpuCounters) {
    return std::unexpected(Error::system(kErrorNotSupported, "no GPU engine counters"));
  }
  return std::make_unique<FakeGpuEngineCounters>(*this);
}

}  // namespace pavenor::testing
