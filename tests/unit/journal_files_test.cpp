// The journal against the real file system of the OS layer.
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

// Binary mode keeps line ends as they are, which the comparisons with journalText() need. A file
// that cannot be opened reads as an empty text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary, so the file is flushed and closed before the next statement reads or
// replaces it.
void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

Journal sample() {
  return Journal{"381b4222-f694-41f0-9685-ff5bb260df2e",
                 {{9412, 134180052723456789ULL, 32}},
                 {{7304, 134180061031204413ULL, 32}},
                 "2026-03-14T21:07:45-03:00"};
}

// A controller on the real system whose data folder lies in a temporary folder.
struct Real {
  // Members are built in this order and destroyed in reverse: the folder path needs the temporary
  // folder, the logger and the controller need the system, and the temporary folder goes last.
  TempFolder temp;
  fs::path folder = temp.path() / "PavenorOptimizer";
  std::unique_ptr<Os> os = makeSystemOs();
  State state{"token", TempFolder::utf8(folder)};
  Logger log{*os};
  Controller c{state, *os, log, 1};
  std::vector<std::string> lines;
  explicit Real(bool createFolder = true) {
    if (createFolder) fs::create_directories(folder);
    // The callback keeps a pointer to this object, so a Real must not be moved or copied.
    log.attach([this](const std::string& line) { lines.push_back(line); });
  }
  fs::path file() const { return folder / "state.json"; }
  fs::path temporary() const { return folder / "state.json.tmp"; }
};

TEST(JournalFiles, SaveAndLoadRoundTrip) {
  Real r;
  EXPECT_EQ(journalPath(r.c), TempFolder::utf8(r.file()));
  r.state.journal = sample();
  ASSERT_TRUE(saveJournal(r.c));
  EXPECT_EQ(slurp(r.file()), journalText(sample()));
  EXPECT_FALSE(fs::exists(r.temporary()));

  // A second, empty state on the same folder: whatever it holds after loading can only come from
  // the file.
  State fresh{"token", r.state.folder};
  Controller again{fresh, *r.os, r.log, 1};
  loadJournal(again);
  EXPECT_EQ(fresh.journal, sample());
  EXPECT_EQ(fresh.journal.Priorities[0].Started, 134180052723456789ULL);
  EXPECT_TRUE(r.lines.empty());
}

TEST(JournalFiles, LoadOfAnUnparsableFileLogsOneLine) {
  Real r;
  put(r.file(), "\x01not json");
  loadJournal(r.c);
  EXPECT_EQ(r.state.journal, Journal{});
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_NE(r.lines[0].find(" state read error: "), std::string::npos);
}

TEST(JournalFiles, SaveWithTheFolderMissingFailsAndCreatesNothing) {
  Real r(false);
  r.state.journal = sample();
  // The temporary file is the first thing a save writes, so it is the one named in the error.
  // Saving does not create the data folder by itself.
  const auto saved = saveJournal(r.c);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().Message.find("state.json.tmp"), std::string::npos)
      << saved.error().Message;
  EXPECT_EQ(r.state.journal, sample());
  EXPECT_FALSE(fs::exists(r.folder));
}

TEST(JournalFiles, UnwritableTemporaryPathKeepsTheOldFile) {
  Real r;
  put(r.file(), "{}");
  fs::create_directory(r.temporary());  // not even root can open a folder for writing
  r.state.journal = sample();
  ASSERT_FALSE(saveJournal(r.c));
  // The save stopped before the rename, so the old content is still whole, and the journal in
  // memory is kept for another try.
  EXPECT_EQ(slurp(r.file()), "{}");
  EXPECT_EQ(r.state.journal, sample());
}

TEST(JournalFiles, FailedRenameLeavesTheNewContentInTheTemporaryFile) {
  Real r;
  fs::create_directory(r.file());  // nothing can be renamed over a folder
  // With a file inside, the folder is not empty, so it cannot be replaced as an empty one might
  // be.
  put(r.file() / "keep", "old");
  r.state.journal = sample();
  ASSERT_FALSE(saveJournal(r.c));
  EXPECT_EQ(slurp(r.temporary()), journalText(sample()));
  EXPECT_EQ(slurp(r.file() / "keep"), "old");
  EXPECT_EQ(r.state.journal, sample());

  fs::remove_all(r.file());  // the next save overwrites the leftover
  // Changes the text to be saved, so that the comparison below would notice the leftover being
  // renamed into place unchanged.
  r.state.journal.AppliedAt.clear();
  ASSERT_TRUE(saveJournal(r.c));
  EXPECT_EQ(slurp(r.file()), journalText(r.state.journal));
  EXPECT_FALSE(fs::exists(r.temporary()));
}

TEST(JournalFiles, ClearRemovesTheFileAndAcceptsItsAbsence) {
  Real r;
  r.state.journal = sample();
  ASSERT_TRUE(saveJournal(r.c));
  EXPECT_TRUE(clearJournal(r.c));
  EXPECT_FALSE(fs::exists(r.file()));
  EXPECT_EQ(r.state.journal, Journal{});

  r.state.journal = sample();
  EXPECT_TRUE(clearJournal(r.c));  // no file
  EXPECT_EQ(r.state.journal, Journal{});

  // Here even the data folder is absent, which counts as cleared too.
  Real noFolder(false);
  EXPECT_TRUE(clearJournal(noFolder.c));
}

}  // namespace
}  // namespace pavenor
