// What the start-with-the-session switch needs from the Linux layer: the temporary folders a
// program must not be registered from, paths compared byte for byte, and the failures of the
// desktop file's write carrying codes the panel can explain.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "os/os_linux.h"
#include "unit/linux_procs.h"

namespace pavenor {
namespace {

using testing::TempDir;

// TMPDIR as a test sets it, put back as it was.
class TmpdirSet {
 public:
  explicit TmpdirSet(const char* value) {
    if (const char* was = std::getenv("TMPDIR")) was_ = was;
    value ? ::setenv("TMPDIR", value, 1) : ::unsetenv("TMPDIR");
  }
  ~TmpdirSet() { was_ ? ::setenv("TMPDIR", was_->c_str(), 1) : ::unsetenv("TMPDIR"); }
  TmpdirSet(const TmpdirSet&) = delete;
  TmpdirSet& operator=(const TmpdirSet&) = delete;

 private:
  std::optional<std::string> was_;
};

TEST(AutostartLinux, NoTemporaryFolderIsRefused) {
  for (const char* tmpdir : {static_cast<const char*>(nullptr), "/tmp", "/var/tmp"}) {
    SCOPED_TRACE(tmpdir ? tmpdir : "(unset)");
    TmpdirSet set(tmpdir);
    LinuxOs os;
    EXPECT_EQ(os.temporaryFolders(), std::vector<std::string>{});
  }
}

TEST(AutostartLinux, PathsComparedByteForByte) {
  LinuxOs os;
  const struct {
    const char* path;
    const char* folder;
    bool within;
  } cases[] = {
      {"/tmp/x/pavenor", "/tmp", true},
      {"/tmp/x/pavenor", "/tmp/", true},
      {"/tmp", "/tmp", true},
      {"/tmpx/pavenor", "/tmp", false},
      {"/TMP/x", "/tmp", false},
      {"/opt/pavenor", "/tmp", false},
      {"/tmp/x", "", false},
      {"/anything", "/", true},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(os.pathWithin(k.path, k.folder), k.within) << k.path << " in " << k.folder;
  }
  EXPECT_TRUE(os.samePath("/opt/p", "/opt/p"));
  EXPECT_FALSE(os.samePath("/opt/p", "/opt/P"));
}

// Codes Windows gives for the same situations, so that the panel can say what went wrong.
TEST(AutostartLinux, FileSystemFailuresCarryWindowsCodes) {
  EXPECT_EQ(errnoError(ENOTDIR).Code, 267u);
  EXPECT_EQ(errnoError(ENOSPC).Code, 112u);
  EXPECT_EQ(errnoError(EDQUOT).Code, 112u);
  EXPECT_EQ(errnoError(EROFS).Code, 19u);
  EXPECT_EQ(errnoError(EACCES).Code, 5u);
  EXPECT_EQ(errnoError(ENOENT).Code, 87u);
  EXPECT_EQ(errnoError(ELOOP).Code, static_cast<uint32_t>(ELOOP));
  EXPECT_EQ(errnoError(ENOTDIR).Message, "Not a directory");

  // A file where the autostart folder's parent should be.
  TempDir dir;
  std::ofstream(dir.path() + "/config") << "x";
  LinuxOs os;
  const auto written = os.writeFileDurable(dir.path() + "/config/autostart.tmp", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Code, 267u);
}

}  // namespace
}  // namespace pavenor
