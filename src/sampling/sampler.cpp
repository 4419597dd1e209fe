/*
 * Turns raw system counters into percentages and sizes by comparing each reading with the one kept
 * from the previous sample. collectPlatform drives a sample: system times, memory and network
 * first, then one process snapshot that feeds the LIVE Studio list, the Discord figures and the
 * followed tree. Discord and the tree each keep their own tick table but share prevSampleClock, so
 * both must be measured before that clock moves on. A process without a matching earlier tick adds
 * memory but no CPU.
 */
#include "sampling/sampler.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/timefmt.h"
#include "sampling/counters.h"
#include "sampling/recognition.h"

namespace pavenor {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

}  // namespace

uint32_t followedPid(const std::vector<ProcessInfo>& processes, uint32_t selected) {
  for (const auto& p : processes) {
    if (p.PID == selected) return selected;
  }
  return processes.empty() ? 0 : processes.front().PID;
}

uint32_t followedPid(const std::vector<ProcessInfo>& processes, const std::vector<snapProc>& rows,
                     uint32_t selected) {
  // With fewer than two instances parentage decides nothing, so the rows are not searched.
  if (processes.size() < 2) return followedPid(processes, selected);
  for (const auto& p : processes) {
    if (p.PID == selected) return selected;
  }
  const auto instance = [&](uint32_t pid) {
    return std::ranges::any_of(processes, [&](const ProcessInfo& p) { return p.PID == pid; });
  };
  // `processes` come from `rows` (a few instances), ascending by PID.
  for (const auto& p : processes) {
    // Example: instances 100 and 200, where 100 has parent 200 and the parent of 200 is no
    // instance. 100 is skipped and 200 returned, although 100 is lower. A process recorded as its
    // own parent counts as a top.
    const auto row = std::ranges::find_if(rows, [&](const snapProc& r) { return r.pid == p.PID; });
    if (row == rows.end() || row->parent == p.PID || !instance(row->parent)) return p.PID;
  }
  return processes.front().PID;
}

std::vector<uint32_t> processTree(const std::vector<snapProc>& rows, uint32_t root) {
  // Rows ordered by recorded parent, so a parent's children are one run found by binary search;
  // one array for the whole snapshot rather than a table node per row.
  std::vector<std::pair<uint32_t, uint32_t>> byParent;  // (parent, pid)
  byParent.reserve(rows.size());
  for (const auto& r : rows) byParent.emplace_back(r.parent, r.pid);
  std::sort(byParent.begin(), byParent.end());
  // Breadth-first from the root: the same set as repeated passes over the rows until a pass adds
  // nothing, but every row is looked at once (a PID enters the tree once, and so does its group).
  std::vector<uint32_t> tree{root};
  std::unordered_set<uint32_t> inTree{root};
  // The result doubles as the queue. It grows inside the loop, hence the index: push_back may move
  // the storage and would invalidate an iterator.
  for (size_t at = 0; at < tree.size(); ++at) {
    const uint32_t parent = tree[at];
    // PID 0 is the smallest second member, so the search lands on the first child of this parent.
    auto it = std::lower_bound(byParent.begin(), byParent.end(), std::pair{parent, uint32_t{0}});
    for (; it != byParent.end() && it->first == parent; ++it) {
      if (inTree.insert(it->second).second) tree.push_back(it->second);
    }
  }
  return tree;
}

double elapsedSeconds(std::chrono::nanoseconds interval) {
  // Split in integers first, so a long interval keeps its fraction: 2,500,000,000 ns gives 2 +
  // 0.5.
  const int64_t ns = interval.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

double groupCpu(uint64_t sum, double elapsed, int64_t cores) {
  // Written as a negation so that NaN is refused too. The infinity that stands for "no previous
  // sample" also ends here.
  if (!(elapsed > 0 && elapsed < 30)) return 0;
  // Example: a sum of 20,000,000 is 2 s of CPU time; over 1 s on 8 cores that is 2 / 8, or 25 %.
  return clamp(static_cast<double>(sum) / 10'000'000.0 / (static_cast<double>(cores) * elapsed) *
               100);
}

void addIncrement(const TickTable& previous, uint32_t pid, const processTick& now, uint64_t& sum) {
  const auto it = previous.find(pid);
  // A different creation time means the PID was reused. The last test keeps the unsigned
  // subtraction below from wrapping.
  if (it == previous.end() || it->second.started != now.started || now.cpu < it->second.cpu) {
    return;
  }
  sum += now.cpu - it->second.cpu;
}

double Sampler::elapsedSince(std::chrono::nanoseconds now) const {
  if (!prevSampleClock) return std::numeric_limits<double>::infinity();
  return elapsedSeconds(now - *prevSampleClock);
}

Metrics Sampler::collectPlatform(uint32_t selected) {
  Metrics m;
  m.SampleTime = rfc3339(os_.localNow());
  const auto now = os_.monotonicNow();

  if (const auto t = readSystemTimes(os_)) {
    // A zero prevKernel means no reading has been kept yet.
    if (prevKernel != 0 && t->Kernel > prevKernel) {
      const uint64_t kernelDelta = t->Kernel - prevKernel;
      // Kernel time includes idle time here, so idle is taken out of the total rather than added.
      // Example: deltas of 80 kernel, 20 user and 60 idle give 40 %.
      const uint64_t total = (t->User - prevUser) + kernelDelta;
      const uint64_t idleDelta = t->Idle - prevIdle;
      if (total != 0 && idleDelta <= total) {
        m.CPU = clamp(static_cast<double>(total - idleDelta) * 100 / static_cast<double>(total));
      }
    }
    // Kept even when no percentage came out, so the next difference starts from this reading.
    prevIdle = t->Idle;
    prevKernel = t->Kernel;
    prevUser = t->User;
  }

  if (const auto mem = os_.memoryStatus(); mem && mem->TotalPhys != 0) {
    // Available above installed would wrap around; it can only mean nothing is in use.
    const uint64_t used = mem->AvailPhys > mem->TotalPhys ? 0 : mem->TotalPhys - mem->AvailPhys;
    m.RAM = clamp(static_cast<double>(used) * 100 / static_cast<double>(mem->TotalPhys));
    m.RAMTotalGB = roundOneDecimal(static_cast<double>(mem->TotalPhys) / kGiB);
    m.RAMUsedGB = roundOneDecimal(static_cast<double>(used) / kGiB);
  }

  m.Network = network_.sample(now);

  // Listed goes out with the sample because a failed snapshot must not look like LIVE Studio
  // having ended; AutoMode::observe ignores such samples.
  m.Listed = getAllProcesses(os_, rows_);
  snapshotTaken_ = m.Listed;
  const std::vector<snapProc>& rows = rows_;
  m.Processes = liveEntries(rows);
  m.Discord = collectDiscordMetrics(rows, now);
  m.LivePID = followedPid(*m.Processes, rows, selected);

  // Built afresh each time, so ended processes drop out of the table.
  TickTable ticks;
  tree_.clear();
  if (m.LivePID != 0) {
    tree_ = processTree(rows, m.LivePID);
    m.LiveCount = static_cast<int64_t>(tree_.size());
    uint64_t sum = 0;
    for (const uint32_t pid : tree_) {
      const ProcessUsage u = usageAndRAM(os_, pid);
      // An unreadable process still counts in LiveCount, but loses its tick and adds no CPU at its
      // next successful reading.
      if (!u.OK) continue;
      m.LiveRAMMB += static_cast<double>(u.WorkingSet) / kMiB;
      const processTick tick{u.Creation, u.Cpu};
      ticks[pid] = tick;
      addIncrement(prevTreeTicks, pid, tick, sum);
    }
    m.LiveCPU = groupCpu(sum, elapsedSince(now), cores_);
    // Rounded once, after the sum, so that rounding errors do not add up per process.
    m.LiveRAMMB = roundOneDecimal(m.LiveRAMMB);
  }
  // With nothing followed this stores an empty table, and a tree found later starts from no CPU
  // increments.
  prevTreeTicks = std::move(ticks);
  prevSampleClock = now;
  return m;
}

DiscordMetrics Sampler::collectDiscordMetrics(const std::vector<snapProc>& rows,
                                              std::chrono::nanoseconds now) {
  DiscordMetrics d;
  std::vector<ProcessInfo> entries = discordEntries(rows);
  d.Running = !entries.empty();
  d.Count = static_cast<int64_t>(entries.size());
  TickTable ticks;
  uint64_t sum = 0;
  double memory = 0;
  for (const auto& e : entries) {
    const ProcessUsage u = usageAndRAM(os_, e.PID);
    if (!u.OK) continue;
    memory += static_cast<double>(u.WorkingSet) / kMiB;
    const processTick tick{u.Creation, u.Cpu};
    ticks[e.PID] = tick;
    addIncrement(prevDiscordTicks, e.PID, tick, sum);
  }
  d.CPU = groupCpu(sum, elapsedSince(now), cores_);
  d.RAMMB = roundOneDecimal(memory);
  // Moved only after the count and the loop have used the entries.
  d.Processes = std::move(entries);
  prevDiscordTicks = std::move(ticks);
  return d;
}

}  // namespace pavenor
