// The durable replace on Linux: a folder that cannot be synced after the rename is a failure,
// unless the file system does not sync folders at all.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <fstream>

#include "os/os_linux.h"
#include "unit/linux_procs.h"

namespace pavenor {
namespace {

using testing::inChild;
using testing::TempDir;

// From now on every fsync of this process fails with `err`.
bool failFsync(int err) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(err)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(OsFilesLinux, AFolderSyncFailureAfterTheRenameIsReported) {
  struct Case {
    int err;
    bool ok;
  };
  for (const Case c : {Case{EIO, false}, Case{ENOSPC, false}, Case{EINVAL, true}}) {
    SCOPED_TRACE(c.err);
    TempDir dir;
    const std::string from = dir.path() + "/state.json.tmp", to = dir.path() + "/state.json";
    std::ofstream(from) << "{}";
    const int result = inChild([&] {
      if (!failFsync(c.err)) return 2;
      LinuxOs os;
      const auto replaced = os.replaceFile(from, to);
      if (replaced) return 1;
      return replaced.error().Message.starts_with("sync " + dir.path() + ": ") ? 0 : 3;
    });
    EXPECT_EQ(result, c.ok ? 1 : 0);
  }
}

}  // namespace
}  // namespace pavenor
