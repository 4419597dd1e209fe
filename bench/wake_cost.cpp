// What waking an idle thread costs in CPU time on this machine: sleeps ROUNDS times for PERIOD_MS
// and prints the thread's CPU time per wake-up. A monitor pays it once per pass, and the program
// once more per status poll (its I/O thread wakes for each request).
//
//   wake_cost ROUNDS PERIOD_MS

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace {

double threadCpuMicroseconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: wake_cost ROUNDS PERIOD_MS\n");
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  const auto period = std::chrono::milliseconds(std::atoi(argv[2]));
  if (rounds <= 0) return 2;
  const double start = threadCpuMicroseconds();
  for (int i = 0; i < rounds; ++i) std::this_thread::sleep_for(period);
  std::printf("%.1f us of CPU per wake-up after %lld ms asleep\n",
              (threadCpuMicroseconds() - start) / rounds, static_cast<long long>(period.count()));
  return 0;
}
