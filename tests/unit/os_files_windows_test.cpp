// The Windows file and shell helpers against the real system (run under Wine).
#include <gtest/gtest.h>

// windows.h first: the other system headers rely on its types.
#include <windows.h>

#include <objbase.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "os/os_windows.h"
#include "support/temp_folder.h"

namespace pavenor {
namespace {

using testing::TempFolder;

TEST(VolumeRoot, NamesThePartThatCannotBeCreated) {
  const struct {
    const wchar_t* path;
    size_t root;
  } cases[] = {
      {L"C:\\Users\\ana\\AppData\\Local", 2},
      {L"c:/Users", 2},
      {L"\\\\server\\share\\Users\\ana", 14},
      {L"\\\\server\\share", 14},
      {L"\\\\?\\C:\\Users\\ana", 6},
      {L"\\\\?\\UNC\\server\\share\\ana", 20},
      {L"\\\\?\\Volume{1b3b}\\ana", 16},
      {L"\\\\.\\pipe\\x", 8},
      {L"relative\\folder", 0},
      {L"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(volumeRootLength(c.path), c.root) << narrow(c.path);
  }
}

TEST(CreateDirectories, MakesEveryFolderBelowALongPathPrefix) {
  TempFolder temp;
  WindowsOs os;
  const std::string target = "\\\\?\\" + temp.utf8() + "\\a\\b\\PavenorOptimizer";
  ASSERT_TRUE(os.createDirectories(target)) << target;
  EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "a" / "b" / "PavenorOptimizer"));
  EXPECT_TRUE(os.createDirectories(target)) << "an existing folder is success";
}

TEST(CreateDirectories, AFileInTheWayIsAFailure) {
  TempFolder temp;
  std::ofstream(temp.path() / "blocker") << "x";
  WindowsOs os;
  const auto made = os.createDirectories(temp.utf8() + "\\blocker\\PavenorOptimizer");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().Message.find("blocker"), std::string::npos) << made.error().Message;
}

// A new journal beside the old one, which a scanner holds open without any sharing.
struct HeldJournal {
  TempFolder temp;
  std::filesystem::path from = temp.path() / "state.json.tmp", to = temp.path() / "state.json";
  HANDLE held = INVALID_HANDLE_VALUE;
  HeldJournal() {
    std::ofstream(from) << "new";
    std::ofstream(to) << "old";
    held = CreateFileW(to.wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  std::expected<void, Error> replace() {
    WindowsOs os;
    return os.replaceFile(TempFolder::utf8(from), TempFolder::utf8(to));
  }
};

TEST(JournalReplace, WaitsForAScannerThatHoldsTheTarget) {
  HeldJournal j;
  ASSERT_NE(j.held, INVALID_HANDLE_VALUE);
  ASSERT_FALSE(
      MoveFileExW(j.from.wstring().c_str(), j.to.wstring().c_str(), MOVEFILE_REPLACE_EXISTING))
      << "the system lets a held file be replaced; nothing to retry";
  std::thread release([held = j.held] {
    std::this_thread::sleep_for(kReplaceRetryDelay * 3);
    CloseHandle(held);
  });
  const auto replaced = j.replace();
  release.join();
  ASSERT_TRUE(replaced) << replaced.error().Message;
  std::ifstream in(j.to);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "new");
}

TEST(JournalReplace, GivesUpOnAFileHeldForGood) {
  HeldJournal j;
  ASSERT_NE(j.held, INVALID_HANDLE_VALUE);
  const auto replaced = j.replace();
  CloseHandle(j.held);
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().Code == ERROR_SHARING_VIOLATION ||
              replaced.error().Code == ERROR_ACCESS_DENIED)
      << replaced.error().Code.value_or(0);
}

std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A second name of a file of the user's (a hard link) planted at the temporary's name is
// removed, never written through. (Wine offers no symbolic links to a Windows program; the
// end-to-end tests plant them on the host's side.)
TEST(DurableWrite, TheTemporaryIsNeverWrittenThroughWhatHoldsItsName) {
  TempFolder temp, elsewhere;
  const auto victim = elsewhere.path() / "victim";
  std::ofstream(victim) << "the user's";
  const auto file = temp.path() / "state.json", temporary = temp.path() / "state.json.tmp";
  std::error_code ec;
  std::filesystem::create_hard_link(victim, temporary, ec);
  ASSERT_FALSE(ec) << ec.message();
  WindowsOs os;
  const auto written = writeFileWhole(os, TempFolder::utf8(file), "new");
  ASSERT_TRUE(written) << written.error().Message;
  EXPECT_EQ(fileText(file), "new");
  EXPECT_EQ(fileText(victim), "the user's");
  EXPECT_FALSE(std::filesystem::exists(temporary));
}

TEST(DurableWrite, RefusesANameAlreadyTaken) {
  TempFolder temp;
  const auto taken = temp.path() / "taken";
  std::ofstream(taken) << "kept";
  WindowsOs os;
  const auto written = os.writeFileDurable(TempFolder::utf8(taken), "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Code, static_cast<uint32_t>(ERROR_FILE_EXISTS));
  EXPECT_EQ(fileText(taken), "kept");
}

// In the scope the thread is in a single-threaded apartment; afterwards it is as before.
TEST(ComApartment, SingleThreadedForTheCallThenUndone) {
  std::thread([] {
    {
      const ComApartment com;
      EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    }
    const HRESULT fresh = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(fresh, S_OK) << "the apartment was left initialised";
    if (SUCCEEDED(fresh)) CoUninitialize();
  }).join();
}

TEST(ComApartment, LeavesAMultiThreadedThreadAlone) {
  std::thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    { const ComApartment com; }
    // Still initialised once, by the thread itself: a second call only counts up.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();
    CoUninitialize();
  }).join();
}

TEST(NtstatusText, PrintsTheStatusInHexadecimal) {
  EXPECT_EQ(ntstatusText("BCryptGenRandom", static_cast<long>(0xC000000DL)),
            "BCryptGenRandom: NTSTATUS 0xC000000D");
  EXPECT_EQ(ntstatusText("BCryptGenRandom", 0x103), "BCryptGenRandom: NTSTATUS 0x00000103");
}

}  // namespace
}  // namespace pavenor
