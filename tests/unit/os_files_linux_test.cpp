// The durable write and replace on Linux: a folder that cannot be synced after the rename is a
// failure, unless the file system does not sync folders at all; the temporary is a new file of
// its own, never one reached through a link, and a failed write leaves none behind.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "os/os_linux.h"
#include "unit/linux_procs.h"

namespace pavenor {
namespace {

using testing::inChild;
using testing::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// From now on every write to a descriptor above standard error fails with `err`.
bool failWrites(int err) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(err)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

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

// Something planted at the temporary's name: a symbolic link to a file of the user's, one to a
// name that does not exist yet, or a second name of that file (a hard link). The write neither
// changes nor creates anything through it.
TEST(OsFilesLinux, TheTemporaryIsNeverWrittenThroughWhatHoldsItsName) {
  enum class Plant { SymlinkToFile, SymlinkToNothing, HardLink };
  for (const Plant plant : {Plant::SymlinkToFile, Plant::SymlinkToNothing, Plant::HardLink}) {
    SCOPED_TRACE(static_cast<int>(plant));
    TempDir dir, elsewhere;
    const std::string victim = elsewhere.path() + "/victim";
    const std::string path = dir.path() + "/state.json", temporary = path + ".tmp";
    if (plant != Plant::SymlinkToNothing) std::ofstream(victim) << "the user's";
    const int planted = plant == Plant::HardLink ? ::link(victim.c_str(), temporary.c_str())
                                                 : ::symlink(victim.c_str(), temporary.c_str());
    ASSERT_EQ(planted, 0);
    LinuxOs os;
    const auto written = writeFileWhole(os, path, "new");
    ASSERT_TRUE(written) << written.error().Message;
    EXPECT_EQ(slurp(path), "new");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));
    if (plant == Plant::SymlinkToNothing) {
      EXPECT_FALSE(std::filesystem::exists(victim)) << "created through the link";
    } else {
      EXPECT_EQ(slurp(victim), "the user's");
    }
  }
}

TEST(OsFilesLinux, ADurableWriteRefusesANameAlreadyTaken) {
  TempDir dir;
  const std::string file = dir.path() + "/taken", link = dir.path() + "/link";
  std::ofstream(file) << "kept";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  LinuxOs os;
  for (const std::string& path : {file, link}) {
    SCOPED_TRACE(path);
    const auto written = os.writeFileDurable(path, "new");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().Message.starts_with("open " + path + ": "))
        << written.error().Message;
  }
  EXPECT_EQ(slurp(file), "kept");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// A full disk takes the new file's name and refuses its bytes: the empty file goes again, and
// the error says the disk is full.
TEST(OsFilesLinux, AFailedWriteLeavesNoTemporaryBehind) {
  TempDir dir;
  const std::string path = dir.path() + "/20260314-210730.json";
  std::ofstream(path) << "old";
  const int result = inChild([&] {
    if (!failWrites(ENOSPC)) return 2;
    LinuxOs os;
    const auto written = writeFileWhole(os, path, "new");
    if (written) return 1;
    return written.error().Code == kErrorDiskFull ? 0 : 3;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(slurp(path), "old");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(OsFilesLinux, FileErrorsCarryTheWindowsCodes) {
  struct Case {
    int err;
    uint32_t code;
  };
  for (const Case c :
       {Case{ENOSPC, kErrorDiskFull}, Case{EDQUOT, kErrorDiskFull}, Case{EROFS, kErrorWriteProtect},
        Case{EACCES, kErrorAccessDenied}, Case{EISDIR, kErrorAccessDenied},
        Case{ENOENT, kErrorInvalidParameter}, Case{EIO, static_cast<uint32_t>(EIO)}}) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(errnoError(c.err).Code, c.code);
  }
}

}  // namespace
}  // namespace pavenor
