// A desktop's churn for bench/monitor_vs_top.sh: a thread created and joined every THREAD_MS (as
// browsers and chat programs do all the time) and a short process started and reaped every
// PROCESS_MS, for SECONDS. Its own CPU time is its own: the monitors measured beside it are other
// processes.
//
//   churn SECONDS [THREAD_MS] [PROCESS_MS]      (defaults: 20 ms, 500 ms)

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: churn SECONDS [THREAD_MS] [PROCESS_MS]\n");
    return 2;
  }
  using std::chrono::milliseconds;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[1]));
  const milliseconds threadEvery(argc > 2 ? std::atoi(argv[2]) : 20);
  const milliseconds processEvery(argc > 3 ? std::atoi(argv[3]) : 500);
  auto nextThread = std::chrono::steady_clock::now() + threadEvery;
  auto nextProcess = std::chrono::steady_clock::now() + processEvery;
  unsigned long threads = 0, processes = 0;
  for (;;) {
    const auto next = nextThread < nextProcess ? nextThread : nextProcess;
    if (next >= end) break;
    std::this_thread::sleep_until(next);
    if (nextThread <= next) {
      std::thread([] {}).join();
      ++threads;
      nextThread += threadEvery;
    }
    if (nextProcess <= next) {
      char program[] = "/bin/true";
      char* args[] = {program, nullptr};
      pid_t pid = 0;
      if (::posix_spawn(&pid, program, nullptr, nullptr, args, environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ++processes;
      }
      nextProcess += processEvery;
    }
  }
  std::printf("%lu threads, %lu processes\n", threads, processes);
  return 0;
}
