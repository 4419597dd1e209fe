// A Linux program that ends its main thread (pthread_exit) while a second thread runs on, as some
// programs do: /proc/<pid>/stat then shows the main thread as a zombie, and its exe, cmdline and
// statm are empty, while the process lives (and keeps its memory) until it is killed.
//   main_exit [TRIGGER]   with TRIGGER, the main thread ends once that file exists
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

char memory[8 << 20];  // resident once touched: a working set the tests can tell from 0

void* runOn(void*) {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::memset(memory, 1, sizeof memory);
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, runOn, nullptr) != 0) return 1;
  struct stat st {};
  while (argc > 1 && ::stat(argv[1], &st) != 0) ::usleep(20'000);
  ::pthread_exit(nullptr);
}
