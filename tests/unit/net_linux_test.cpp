/*
 * Exercises three Linux helpers against the real kernel: raising the soft open-file limit, marking
 * a socket close-on-exec and wording an errno. The tests share no state, but the first changes a
 * limit of the whole process and puts it back before checking the results.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "os/net.h"

namespace pavenor {
namespace {

TEST(NetLinuxTest, OpenFileLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = saved;
  // 32 is below 64, the smallest hard limit let through, so the soft limit has room to rise.
  lowered.rlim_cur = 32;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const auto limit = raiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  if (saved.rlim_max == RLIM_INFINITY) {
    // An unlimited hard limit has no number to report.
    EXPECT_FALSE(limit);
  } else {
    EXPECT_EQ(limit, saved.rlim_max);
  }
}

TEST(NetLinuxTest, SocketIsClosedOnExec) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(keepSocketFromChildren(static_cast<uint64_t>(fd)));
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
  EXPECT_FALSE(keepSocketFromChildren(static_cast<uint64_t>(fd)));  // no longer open
}

TEST(NetLinuxTest, ErrorTextIsTheSystems) {
  EXPECT_EQ(socketErrorText(EMFILE), "Too many open files");
  EXPECT_EQ(socketErrorText(EADDRINUSE), "Address already in use");
}

}  // namespace
}  // namespace pavenor
