/*
 * Saves a journal through the system's OS layer into a temporary folder, then asks stat for the
 * file's permission bits, which must let its owner alone read and write it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/controller.h"
#include "core/journal.h"
#include "support/temp_folder.h"

namespace pavenor {
namespace {

using testing::TempFolder;

TEST(JournalFilesLinux, StateFileIsOwnerOnly) {
  TempFolder temp;
  auto os = makeSystemOs();
  State state{"token", temp.utf8()};
  Logger log{*os};
  Controller c{state, *os, log, 1};
  state.journal.AppliedAt = "2026-03-14T21:07:45Z";
  ASSERT_TRUE(saveJournal(c));
  struct stat st {};
  ASSERT_EQ(::stat(journalPath(c).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace pavenor
