// One instance per user and the end on request on Linux: an flock held for the process's life,
// and SIGINT, SIGTERM and SIGHUP turned into one call on a thread of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <thread>

#include "os/os_linux.h"

namespace pavenor {

namespace {

std::atomic<int> firstSignal{0};
std::atomic<int64_t> firstAtNs{0};
int requestPipe[2] = {-1, -1};

int64_t monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Only async-signal-safe calls here. The first request wakes the watching thread. A repeat of
// that signal (Ctrl+C twice), or any request more than a second later, ends the process at once
// (the journal is replaced atomically, so it stays whole); another signal right behind the
// first is the same request told twice (systemd sends SIGHUP just after SIGTERM) and waits.
void onEndSignal(int sig) {
  const int64_t now = monotonicNs();
  int expected = 0;
  if (firstSignal.compare_exchange_strong(expected, sig)) {
    firstAtNs.store(now);
    const int saved = errno;
    const char byte = 1;
    (void)!::write(requestPipe[1], &byte, 1);
    errno = saved;
    return;
  }
  const int64_t first = firstAtNs.load();  // 0 while the first is still being noted
  if (expected == sig || (first != 0 && now - first > 1'000'000'000)) ::_exit(0);
}

}  // namespace

void LinuxOs::sleepFor(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

std::expected<bool, Error> LinuxOs::lockForLife(const std::string& path) {
  // Close-on-exec: the lock belongs to the open file, which no child may keep alive.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errnoError(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    return std::unexpected(errnoError(err));
  }
  return true;  // the descriptor stays open, and the lock held, until the process ends
}

void LinuxOs::watchEndRequests(std::function<void()> onRequest) {
  if (::pipe2(requestPipe, O_CLOEXEC) != 0) return;
  std::thread([onRequest = std::move(onRequest)] {
    char byte = 0;
    while (::read(requestPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    onRequest();
  }).detach();
  struct sigaction action {};
  action.sa_handler = onEndSignal;
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

}  // namespace pavenor
