// Cost of one sample on this machine and at 400 and 2,000 processes, and of recognition plus the
// tree walk over synthetic snapshots of 1,000 and 10,000 rows.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <set>
#include <thread>

#include "os/os_linux.h"
#include "record/live_recorder.h"
#include "sampling/network.h"
#include "sampling/recognition.h"
#include "sampling/sampler.h"
#include "support/temp_folder.h"
#include "support/tree_by_passes.h"
#include "unit/linux_procs.h"

// Every allocation of the process is counted, so that a sample's allocations can be reported
// beside its time: in the steady state they must not grow with the number of processes.
namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace pavenor {
namespace {

size_t processCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
    ::closedir(d);
  }
  return n;
}

// Sleeping children that fill the machine up to a number of processes; killed and reaped when
// this goes out of scope.
class Sleepers {
 public:
  explicit Sleepers(size_t total) {
    for (size_t n = processCount(); n < total; ++n) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) ::pause();
      }
      if (pid < 0) break;
      pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// One whole sample through /proc, with a LIVE Studio tree of three processes and two Discord
// processes among the machine's own; with an argument, sleeping processes fill the machine up to
// that many processes in all. Measured after a first sample (the steady state of a running
// program), with the allocations of one sample. With a second argument of 1, a thread is started
// and joined (untimed) before each sample: a PID handed out, as on a desktop where programs start
// threads all the time, so that /proc is listed at every sample rather than walked.
void BM_CollectPlatform(benchmark::State& state) {
  testing::TempDir dir;
  testing::Spawned live(dir.copy("/bin/sh", "TikTok LIVE Studio.exe"),
                        {"-c", "/bin/sh -c '/bin/sleep 600; :' & wait"});
  testing::Spawned d1(dir.copy("/bin/sleep", "Discord.exe"), {"600"});
  testing::Spawned d2(dir.copy("/bin/sleep", "DiscordPTB.exe"), {"600"});
  LinuxOs os;
  testing::eventually([&] { return processTree(os.snapshot().value(), live.pid()).size() == 3; });
  Sleepers sleepers(static_cast<size_t>(state.range(0)));
  Sampler sampler(os, os.logicalProcessors());
  sampler.collectPlatform(live.pid());
  const bool handOutPids = state.range(1) != 0;
  uint64_t allocated = 0;
  for (auto _ : state) {
    if (handOutPids) {
      state.PauseTiming();
      std::thread([] {}).join();
      state.ResumeTiming();
    }
    const uint64_t before = allocations.load(std::memory_order_relaxed);
    const Metrics m = sampler.collectPlatform(live.pid());
    allocated += allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(m);
    if (m.LiveCount != 3) state.SkipWithError("the fake LIVE Studio tree is incomplete");
  }
  state.counters["processes"] = static_cast<double>(processCount());
  state.counters["allocs/sample"] =
      static_cast<double>(allocated) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CollectPlatform)
    ->ArgsProduct({{0, 400, 2000}, {0, 1}})
    ->ArgNames({"", "new_pid"})
    ->Unit(benchmark::kMicrosecond);

// The network part of a sample alone: the interfaces' octet counters, the TCP segment counters
// and the default route's link, read through LinuxOs and turned into rates and a share, in the
// steady state. Compare with BM_CollectPlatform, which includes it.
void BM_NetworkReading(benchmark::State& state) {
  LinuxOs os;
  NetworkMeter meter(os);
  meter.sample(os.monotonicNow());
  uint64_t allocated = 0;
  for (auto _ : state) {
    const uint64_t before = allocations.load(std::memory_order_relaxed);
    const NetworkFigures f = meter.sample(os.monotonicNow());
    allocated += allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(f);
  }
  std::vector<InterfaceOctets> rows;
  os.networkInterfaces(rows);
  state.counters["interfaces"] = static_cast<double>(rows.size());
  state.counters["allocs/sample"] =
      static_cast<double>(allocated) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_NetworkReading)->Unit(benchmark::kMicrosecond);

// What recording a live adds to each sample: one sample seen by the recorder while a live runs
// (its file is written once a minute, so a few writes may fall into a long run), with the
// allocations it makes. Compare with BM_CollectPlatform.
void BM_RecordSample(benchmark::State& state) {
  LinuxOs os;
  testing::TempFolder folder;
  Logger log(os);
  LiveRecorder recorder(os, log, folder.utf8());
  Metrics m;
  m.LivePID = 400;
  m.CPU = 35;
  m.LiveCPU = 12;
  m.SampleTime = "2026-03-14T21:07:45-03:00";
  recorder.observe(m, true, "Live estável");
  uint64_t allocated = 0;
  for (auto _ : state) {
    const uint64_t before = allocations.load(std::memory_order_relaxed);
    recorder.observe(m, true, "Live estável");
    allocated += allocations.load(std::memory_order_relaxed) - before;
  }
  state.counters["allocs/sample"] =
      static_cast<double>(allocated) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RecordSample)->Unit(benchmark::kMicrosecond);

// The snapshot alone, the largest part of a sample.
void BM_Snapshot(benchmark::State& state) {
  LinuxOs os;
  for (auto _ : state) benchmark::DoNotOptimize(os.snapshot());
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond);

// A machine-like snapshot: common process names, one LIVE Studio instance with 20 descendants
// spread through the list, three Discord processes.
std::vector<snapProc> typicalRows(size_t n, uint32_t& root) {
  static const char* names[] = {"svchost.exe", "chrome.exe", "explorer.exe", "RuntimeBroker.exe",
                                "conhost.exe", "steam.exe",  "obs64.exe",    "SearchHost.exe"};
  std::mt19937 rng(7);
  std::vector<snapProc> rows;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t pid = static_cast<uint32_t>(4 * (i + 1));
    rows.push_back({pid, static_cast<uint32_t>(4 * (rng() % (i + 1))), names[rng() % 8]});
  }
  root = rows[n / 3].pid;
  rows[n / 3].name = "TikTok LIVE Studio.exe";
  uint32_t parent = root;
  for (size_t k = 1; k <= 20; ++k) {
    auto& r = rows[(n / 3 + k * (n / 25)) % n];
    r.parent = parent;
    r.name = "TikTok LIVE Studio Helper.exe";
    if (k % 4 == 0) parent = r.pid;
  }
  for (size_t k = 0; k < 3; ++k) rows[n - 1 - k].name = "Discord.exe";
  return rows;
}

// The worst shape for a pass-by-pass walk: one chain of every row, listed child first.
std::vector<snapProc> chainRows(size_t n, uint32_t& root) {
  std::vector<snapProc> rows;
  for (size_t i = n; i >= 2; --i) {
    rows.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(i - 1), "child.exe"});
  }
  rows.push_back({1, 0, "TikTok LIVE Studio.exe"});
  root = 1;
  return rows;
}

template <std::vector<snapProc> (*Make)(size_t, uint32_t&)>
void BM_RecognitionAndTree(benchmark::State& state) {
  uint32_t root = 0;
  const auto rows = Make(static_cast<size_t>(state.range(0)), root);
  size_t tree = 0;
  for (auto _ : state) {
    const auto live = liveEntries(rows);
    const auto discord = discordEntries(rows);
    const uint32_t followed = followedPid(live, root);
    const auto walked = processTree(rows, followed);
    tree = walked.size();
    benchmark::DoNotOptimize(discord);
    benchmark::DoNotOptimize(walked);
  }
  state.counters["tree"] = static_cast<double>(tree);
}
BENCHMARK(BM_RecognitionAndTree<typicalRows>)
    ->Name("BM_RecognitionAndTree/typical")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecognitionAndTree<chainRows>)
    ->Name("BM_RecognitionAndTree/chain")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

// For comparison: the walk as repeated passes until one adds nothing (quadratic on a chain).
void BM_TreeByPasses(benchmark::State& state) {
  uint32_t root = 0;
  const auto rows = chainRows(static_cast<size_t>(state.range(0)), root);
  for (auto _ : state) {
    auto tree = testing::treeByPasses(rows, root);
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_TreeByPasses)
    ->Name("BM_TreeByPasses/chain")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pavenor
