// Children of the Linux program: they hold none of its descriptors, and shutdown ends those still
// running, with their own children.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "os/os_linux.h"
#include "support/environment.h"
#include "unit/linux_procs.h"

namespace pavenor {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TempDir;

// Prints the shell's own open descriptors, one number a line (builtins only, so nothing else
// opens one meanwhile).
constexpr const char* kListFds = "for f in /proc/$$/fd/*; do echo ${f##*/}; done";

std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// Two descriptors without close-on-exec, as a library's listening socket may be created.
struct Inheritable {
  Inheritable() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    ok = ::dup2(fds[0], 100) == 100 && ::dup2(fds[1], 101) == 101;
    ::close(fds[0]);
    ::close(fds[1]);
  }
  ~Inheritable() {
    ::close(100);
    ::close(101);
  }
  bool ok = false;
};

TEST(ChildrenLinux, RunChildPassesOnlyItsStandardDescriptors) {
  Inheritable leak;
  ASSERT_TRUE(leak.ok);
  LinuxOs os;
  const auto r = os.runChild("/bin/sh", {"-c", kListFds}, 30s);
  ASSERT_TRUE(r) << r.error().Message;
  const auto fds = lines(r->Output);
  EXPECT_TRUE(fds.contains("0") && fds.contains("1") && fds.contains("2")) << r->Output;
  EXPECT_FALSE(fds.contains("100") || fds.contains("101")) << r->Output;
}

TEST(ChildrenLinux, BrowserLauncherGetsNoDescriptorOfTheProgram) {
  Inheritable leak;
  ASSERT_TRUE(leak.ok);
  TempDir dir;
  const std::string out = dir.path() + "/fds";
  {
    std::ofstream script(dir.path() + "/xdg-open");
    script << "#!/bin/sh\n"
           << kListFds << " > " << out << ".part\nmv " << out << ".part " << out << "\n";
  }
  ::chmod((dir.path() + "/xdg-open").c_str(), 0755);
  testing::ScopedVariable path("PATH", dir.path() + ":/usr/bin:/bin");
  LinuxOs os;
  os.openBrowser("http://127.0.0.1:1/", [](int) {});
  std::string listed;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    listed = s.str();
    return !listed.empty();
  }));
  const auto fds = lines(listed);
  EXPECT_TRUE(fds.contains("0")) << listed;
  EXPECT_FALSE(fds.contains("100") || fds.contains("101")) << listed;
}

TEST(ChildrenLinux, ShutdownKillsRunningChildrenWithTheirChildren) {
  TempDir dir;
  const std::string pidFile = dir.path() + "/pid";
  LinuxOs os;
  std::expected<ChildResult, Error> result;
  // A tool that started a helper of its own and hangs, with a time limit far away.
  std::thread running([&] {
    result = os.runChild("/bin/sh",
                         {"-c", "sleep 100 & echo $! > " + pidFile + ".part; mv " + pidFile +
                                    ".part " + pidFile + "; wait"},
                         120s);
  });
  uint32_t helper = 0;
  const bool started = eventually([&] {
    std::ifstream in(pidFile);
    return static_cast<bool>(in >> helper);
  });
  if (started) os.killChildren();
  running.join();
  ASSERT_TRUE(started);
  ASSERT_TRUE(result) << result.error().Message;
  EXPECT_FALSE(result->TimedOut);
  EXPECT_EQ(result->ExitStatus, 128 + SIGKILL);
  EXPECT_TRUE(eventually([&] { return testing::processGone(helper); }, 30s));

  // Started after shutdown: ended at once.
  const auto late = os.runChild("/bin/sleep", {"100"}, 120s);
  ASSERT_TRUE(late) << late.error().Message;
  EXPECT_FALSE(late->TimedOut);
  EXPECT_EQ(late->ExitStatus, 128 + SIGKILL);
}

}  // namespace
}  // namespace pavenor
