#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/controller.h"
#include "core/journal.h"
#include "support/temp_folder.h"

namespace pavenor {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Windows refuses to replace a read-only file: the new content stays in the temporary file.
TEST(JournalFilesWindows, ReadOnlyStateFileKeepsItsContent) {
  TempFolder temp;
  auto os = makeSystemOs();
  State state{"token", temp.utf8()};
  Logger log{*os};
  Controller c{state, *os, log, 1};
  const fs::path file = temp.path() / "state.json";
  std::ofstream(file, std::ios::binary) << "{}";
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  state.journal.OriginalPower = "381b4222-f694-41f0-9685-ff5bb260df2e";
  const auto saved = saveJournal(c);
  EXPECT_FALSE(saved);
  EXPECT_EQ(slurp(file), "{}");
  EXPECT_EQ(slurp(temp.path() / "state.json.tmp"), journalText(state.journal));
  fs::permissions(file, fs::perms::owner_all);  // lets the folder be removed
}

}  // namespace
}  // namespace pavenor
