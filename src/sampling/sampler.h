#pragma once
// One sample of the system (its network included), the followed LIVE Studio process tree and
// Discord. CPU figures are differences against the previous sample, whose readings this object
// keeps; it is owned and used by the monitor thread alone.

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/records.h"
#include "os/os.h"
#include "sampling/network.h"

namespace pavenor {

// Counters of one process at the previous sample (100-ns units).
struct processTick {
  uint64_t started = 0;  // creation time
  uint64_t cpu = 0;      // kernel + user
};
using TickTable = std::unordered_map<uint32_t, processTick>;

// The followed instance: `selected` when it is among `processes`, else the lowest PID, else 0.
uint32_t followedPid(const std::vector<ProcessInfo>& processes, uint32_t selected);
// The same, with the lowest PID among the instances whose parent in `rows` is not itself an
// instance (the top of a tree rather than one of its helpers, whatever their PIDs); the lowest
// PID when every instance has an instance for parent.
uint32_t followedPid(const std::vector<ProcessInfo>& processes, const std::vector<snapProc>& rows,
                     uint32_t selected);

// `root` and every PID whose recorded parent is in the tree, directly or through other rows
// (a reused parent PID counts; cycles end). Each row is looked at a bounded number of times.
std::vector<uint32_t> processTree(const std::vector<snapProc>& rows, uint32_t root);

// Seconds of a monotonic interval: whole seconds plus the remaining nanoseconds / 10^9.
double elapsedSeconds(std::chrono::nanoseconds interval);

// Percentage of all `cores` that `sum` (100-ns CPU time) takes over `elapsed` seconds; 0 unless
// 0 < elapsed < 30.
double groupCpu(uint64_t sum, double elapsed, int64_t cores);

// Adds the CPU time spent since the previous table's entry, when that entry is the same
// instance (creation time) and its counter did not go backwards.
void addIncrement(const TickTable& previous, uint32_t pid, const processTick& now, uint64_t& sum);

class Sampler {
 public:
  Sampler(Os& os, int64_t cores) : os_(os), cores_(cores > 0 ? cores : 1), network_(os) {}

  // A whole sample but its GPU part, following `selected` when it runs.
  Metrics collectPlatform(uint32_t selected);
  // Whether the last sample's snapshot was taken; a sample without one found no process.
  bool snapshotTaken() const { return snapshotTaken_; }
  // The PIDs of the tree the last sample followed; empty when it followed none.
  const std::vector<uint32_t>& treePids() const { return tree_; }
  // The Discord part, from the sample's rows and its monotonic clock reading.
  DiscordMetrics collectDiscordMetrics(const std::vector<snapProc>& rows,
                                       std::chrono::nanoseconds now);

 private:
  // Elapsed seconds since the previous sample; +infinity before the first one.
  double elapsedSince(std::chrono::nanoseconds now) const;

  Os& os_;
  int64_t cores_;
  bool snapshotTaken_ = false;
  uint64_t prevIdle = 0, prevKernel = 0, prevUser = 0;
  std::optional<std::chrono::nanoseconds> prevSampleClock;
  TickTable prevTreeTicks;
  TickTable prevDiscordTicks;
  std::vector<snapProc> rows_;  // the latest snapshot; its storage serves the next one
  std::vector<uint32_t> tree_;  // the followed tree of the latest sample
  NetworkMeter network_;
};

}  // namespace pavenor
