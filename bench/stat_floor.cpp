// The least a Linux monitor can do per sample: list /proc and read one small file of each
// process once, through descriptors kept open across samples. Nothing is parsed or kept. Run
// side by side with the program and top by bench/monitor_vs_top.sh: with "stat" it is the floor
// of a sampler that reads every process's stat line each sample; with "comm" the floor of one
// that reads only each process's name and watches for changes.
//
//   stat_floor SECONDS [PERIOD_MS] [FILE]      (defaults: 1500 ms, the program's; stat)

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unordered_map>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: stat_floor SECONDS [PERIOD_MS] [stat|comm]\n");
    return 2;
  }
  const auto seconds = std::chrono::seconds(std::atoi(argv[1]));
  const auto period = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 1500);
  const std::string file = argc > 3 ? argv[3] : "stat";
  DIR* proc = ::opendir("/proc");
  if (!proc) return 1;
  std::unordered_map<long, int> kept;  // pid → descriptor
  char buf[2048];
  const auto end = std::chrono::steady_clock::now() + seconds;
  auto next = std::chrono::steady_clock::now();
  while (next < end) {
    ::rewinddir(proc);
    while (const dirent* d = ::readdir(proc)) {
      char* tail = nullptr;
      const long pid = std::strtol(d->d_name, &tail, 10);
      if (pid <= 0 || *tail != '\0' || kept.contains(pid)) continue;
      const std::string path = "/proc/" + std::string(d->d_name) + "/" + file;
      if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) kept.emplace(pid, fd);
    }
    for (auto it = kept.begin(); it != kept.end();) {
      if (::pread(it->second, buf, sizeof buf, 0) > 0) {
        ++it;
        continue;
      }
      ::close(it->second);  // ended
      it = kept.erase(it);
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
  std::printf("%zu processes\n", kept.size());
  return 0;
}
