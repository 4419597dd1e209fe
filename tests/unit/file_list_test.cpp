// Listing a folder through the system's own OS layer: regular files only, names in UTF-8.
#include <gtest/gtest.h>

#include <algorithm>

#include "os/os.h"
#include "support/temp_folder.h"

namespace pavenor {
namespace {

TEST(FileListTest, NamesTheRegularFilesOfAFolder) {
  const auto os = makeSystemOs();
  testing::TempFolder dir;
  const std::string base = dir.utf8() + os->pathSeparator();
  ASSERT_TRUE(os->writeFileDurable(base + "20260314-210730.json", "{}"));
  ASSERT_TRUE(os->writeFileDurable(base + "ação.json", "{}"));
  ASSERT_TRUE(os->createDirectories(base + "sub"));
  auto names = os->listFiles(dir.utf8());
  ASSERT_TRUE(names) << names.error().Message;
  std::ranges::sort(*names);
  EXPECT_EQ(*names, (std::vector<std::string>{"20260314-210730.json", "ação.json"}));
  EXPECT_FALSE(os->listFiles(base + "missing"));
}

}  // namespace
}  // namespace pavenor
