#pragma once
// Real processes for the Linux integration tests: copies of system binaries under the names the
// program looks for, each started in a process group of its own and killed with it however the
// test ends.

#include <fcntl.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/os.h"
#include "support/wait.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pavenor::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pavenor-test.XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

  // A copy of `source` named `name` in this folder, executable.
  std::string copy(const std::string& source, const std::string& name) const {
    const std::string to = path_ + "/" + name;
    std::filesystem::copy_file(source, to, std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
    return to;
  }

 private:
  std::string path_;
};

// Kills the process group led by `pid` and reaps its leader; nothing for 0.
inline void endGroup(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// A started process, leader of its own process group; the whole group is killed and the
// leader reaped when this goes out of scope.
class Spawned {
 public:
  Spawned(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> store{path};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (::posix_spawn(&pid_, path.c_str(), &actions, &attr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~Spawned() { end(); }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  bool started() const { return pid_ > 0; }

  // Kills the group and reaps the leader; its PID is then free.
  void end() {
    endGroup(pid_);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

// Starts `path` under exactly the PID `pid`, as the system does when it hands a freed PID to a
// new program. Needs CAP_SYS_ADMIN or CAP_CHECKPOINT_RESTORE; 0 when refused. With `childPid`,
// the new process first starts another copy under that PID, its child.
inline pid_t spawnWithPid(pid_t pid, const std::string& path, pid_t childPid = 0) {
  std::string arg0 = path, arg1 = "60";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uintptr_t>(&pid);
  args.set_tid_size = 1;
  const long r = ::syscall(SYS_clone3, &args, sizeof args);
  if (r == 0) {
    if (childPid != 0 && spawnWithPid(childPid, path) == 0) ::_exit(126);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  return r < 0 ? 0 : static_cast<pid_t>(r);
}

struct Reaped {
  pid_t pid = 0;
  ~Reaped() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
};

// The row of `pid` in a snapshot, null when it is not listed.
inline const snapProc* findRow(const std::vector<snapProc>& rows, uint32_t pid) {
  for (const auto& r : rows) {
    if (r.pid == pid) return &r;
  }
  return nullptr;
}

// True when `pid` no longer runs (gone, or only a zombie waiting to be reaped).
inline bool processGone(uint32_t pid) {
  std::string stat;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return true;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  stat.assign(buf, n);
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

// Runs `body` in a forked copy of the test process (for what must not reach the test process
// itself: another user, a system-call filter) and gives its result, or -1 when it did not end
// normally.
inline int inChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// What a body run in a PID namespace answers when namespaces are refused here.
inline constexpr int kNoNamespace = 77;

// Runs `body` as the first process (PID 1) of a new PID namespace, in a forked copy of the test
// process, and gives its result (-1 when it did not end normally). With `ownProc`, the namespace
// has a mount namespace and a /proc of its own; without, it sees the host's /proc, numbered by
// the host's PIDs. Every process of the namespace ends with `body`.
inline int inPidNamespace(bool ownProc, const std::function<int()>& body) {
  return inChild([&] {
    if (::unshare(CLONE_NEWPID | (ownProc ? CLONE_NEWNS : 0)) != 0) return kNoNamespace;
    const pid_t init = ::fork();
    if (init == 0) {
      if (ownProc &&
          (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)) {
        ::_exit(kNoNamespace);
      }
      ::_exit(body());
    }
    int status = 0;
    if (init < 0 || ::waitpid(init, &status, 0) != init || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  });
}

// A check inside a forked body: says what failed on stderr, for the test's output.
inline bool holds(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "failed: %s\n", what.c_str());
  return ok;
}

// Whether the running kernel is at least major.minor.
inline bool kernelAtLeast(int major, int minor) {
  utsname u{};
  int ma = 0, mi = 0;
  if (::uname(&u) != 0 || std::sscanf(u.release, "%d.%d", &ma, &mi) != 2) return false;
  return ma > major || (ma == major && mi >= minor);
}

// Starts `path` with `args` as a child (not a group leader), stdin from /dev/null; 0 on failure.
inline pid_t spawnChild(const std::string& path, std::vector<std::string> args) {
  args.insert(args.begin(), path);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  return ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) == 0 ? pid : 0;
}

}  // namespace pavenor::testing
