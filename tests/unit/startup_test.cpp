#include "app/startup.h"

#include <gtest/gtest.h>

#include "fakes/fake_os.h"

namespace pavenor {
namespace {

using testing::FakeOs;

TEST(Startup, DataFolderComesFromTheFirstSetVariable) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> fallbacks;
    std::string want;  // empty: no folder
  };
  const Case cases[] = {
      {{{"LOCALAPPDATA", "/l"}, {"AppData", "/r"}}, {"/x"}, "/l/PavenorOptimizer"},
      {{{"LOCALAPPDATA", ""}, {"AppData", "/r/"}}, {"/x"}, "/r/PavenorOptimizer"},
      {{}, {"/xdg", "/home/u/.local/share"}, "/xdg/PavenorOptimizer"},
      {{}, {}, ""},
  };
  for (const auto& c : cases) {
    FakeOs os;
    os.environment = c.env;
    os.fallbackRoots = c.fallbacks;
    const auto got = configDirectory(os);
    EXPECT_EQ(got.value_or(""), c.want);
  }
}

TEST(Startup, TokenIsLowerHexHighHalfFirst) {
  EXPECT_EQ(hexToken({0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
}

TEST(Startup, NoDataFolderEndsAtOnceLeavingNothing) {
  FakeOs os;
  EXPECT_EQ(run(os), 0);
  EXPECT_TRUE(os.directories.empty());
  EXPECT_TRUE(os.files.empty());
  EXPECT_TRUE(os.browserUrls.empty());
}

TEST(Startup, RandomFailureIsLoggedAndEnds) {
  FakeOs os;
  os.environment["LOCALAPPDATA"] = "/data";
  os.directories.insert("/data");
  os.randomError = Error::text("entropy unavailable");
  EXPECT_EQ(run(os), 0);
  EXPECT_EQ(os.files["/data/PavenorOptimizer/pavenor.log"],
            "2026/03/14 21:07:45 unable to get random token: entropy unavailable\n");
  EXPECT_TRUE(os.browserUrls.empty());
}

}  // namespace
}  // namespace pavenor
