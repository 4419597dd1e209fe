// What the start-with-the-session switch needs from the Windows layer, against the real registry
// and file names (run under Wine): the Run value (a REG_EXPAND_SZ one expanded), the mark Task
// Manager leaves under StartupApproved\Run, the user's temporary folder in its long form, and
// file names compared as Windows compares them.
#include <gtest/gtest.h>

// windows.h first: the other system headers rely on its types.
#include <windows.h>

#include <filesystem>

#include "os/os_windows.h"
#include "support/temp_folder.h"

namespace pavenor {
namespace {

using testing::TempFolder;

constexpr char kName[] = "PavenorUnitTest";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kApprovalKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// Writes a value of any type, as another program (or Task Manager) would.
void plant(const wchar_t* key, DWORD type, const void* data, DWORD size) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key, L"PavenorUnitTest", type, data, size),
            ERROR_SUCCESS);
}

void forget() {
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, L"PavenorUnitTest");
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kApprovalKey, L"PavenorUnitTest");
}

struct AutostartWindows : ::testing::Test {
  AutostartWindows() { forget(); }
  ~AutostartWindows() override { forget(); }
  WindowsOs os;
};

TEST_F(AutostartWindows, RunValueReadBackAndExpanded) {
  EXPECT_EQ(os.readRunValue(kName).value(), std::nullopt);
  ASSERT_TRUE(os.writeRunValue(kName, "\"C:\\Programas\\Ação\\pavenor.exe\" --background"));
  EXPECT_EQ(os.readRunValue(kName).value(), "\"C:\\Programas\\Ação\\pavenor.exe\" --background");

  // Written by hand or by an installer with a variable in it: the system expands it when it
  // runs the entry, so it is compared expanded.
  ASSERT_TRUE(SetEnvironmentVariableW(L"PAVENOR_UNIT_HOME", L"C:\\Users\\ana"));
  const wchar_t expandable[] = L"\"%PAVENOR_UNIT_HOME%\\pavenor.exe\" --background";
  plant(kRunKey, REG_EXPAND_SZ, expandable, sizeof expandable);
  EXPECT_EQ(os.readRunValue(kName).value(), "\"C:\\Users\\ana\\pavenor.exe\" --background");
  // A plain string keeps its percent signs.
  plant(kRunKey, REG_SZ, expandable, sizeof expandable);
  EXPECT_EQ(os.readRunValue(kName).value(), "\"%PAVENOR_UNIT_HOME%\\pavenor.exe\" --background");
  // Without its terminator, as some programs write it.
  const wchar_t unterminated[] = L"\"C:\\p.exe\" --background";
  plant(kRunKey, REG_SZ, unterminated, sizeof unterminated - sizeof(wchar_t));
  EXPECT_EQ(os.readRunValue(kName).value(), "\"C:\\p.exe\" --background");
  const DWORD number = 3;
  plant(kRunKey, REG_DWORD, &number, sizeof number);
  EXPECT_EQ(os.readRunValue(kName).value(), "");
  ASSERT_TRUE(os.removeRunValue(kName));
  EXPECT_EQ(os.readRunValue(kName).value(), std::nullopt);
  EXPECT_TRUE(os.removeRunValue(kName));  // absent counts as removed
}

TEST_F(AutostartWindows, ApprovalMarkReadAndWrittenAsBinary) {
  EXPECT_EQ(os.readRunApproval(kName).value(), std::nullopt);
  // As Task Manager leaves a disabled entry: 03, three zeros, then when it was disabled.
  const BYTE disabled[] = {3, 0, 0, 0, 0x10, 0x4d, 0x2a, 0x9b, 0x6f, 0x1c, 0xdb, 0x01};
  plant(kApprovalKey, REG_BINARY, disabled, sizeof disabled);
  EXPECT_EQ(os.readRunApproval(kName).value(),
            std::vector<uint8_t>(std::begin(disabled), std::end(disabled)));
  const std::vector<uint8_t> enabled = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(os.writeRunApproval(kName, enabled));
  EXPECT_EQ(os.readRunApproval(kName).value(), enabled);
  DWORD type = 0;
  BYTE data[32];
  DWORD size = sizeof data;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, kApprovalKey, L"PavenorUnitTest", RRF_RT_ANY, &type,
                         data, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(size, 12u);
}

TEST_F(AutostartWindows, FileNamesComparedAsWindowsDoes) {
  const struct {
    const char* path;
    const char* folder;
    bool within;
  } cases[] = {
      {"C:\\Users\\ana\\AppData\\Local\\Temp\\x\\pavenor.exe",
       "C:\\Users\\ana\\AppData\\Local\\Temp\\", true},
      {"c:\\users\\ANA\\appdata\\local\\TEMP\\x\\pavenor.exe",
       "C:\\Users\\ana\\AppData\\Local\\Temp", true},
      {"C:/Users/ana/AppData/Local/Temp/pavenor.exe", "C:\\Users\\ana\\AppData\\Local\\Temp\\",
       true},
      {"C:\\Users\\ÇÃO\\Temp\\p.exe", "c:\\users\\ção\\temp", true},
      {"C:\\Users\\ana\\AppData\\Local\\Temporario\\p.exe", "C:\\Users\\ana\\AppData\\Local\\Temp",
       false},
      {"C:\\Users\\ana\\Temp", "C:\\Users\\ana\\Temp\\", true},
      {"C:\\Users", "C:\\Users\\ana", false},
      {"D:\\Users\\ana\\Temp\\p.exe", "C:\\Users\\ana\\Temp", false},
      {"C:\\p.exe", "C:\\", true},
      {"C:\\p.exe", "", false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(os.pathWithin(k.path, k.folder), k.within) << k.path << " in " << k.folder;
  }
  EXPECT_TRUE(os.samePath("C:\\Programas\\PAVENOR.EXE", "c:/programas/pavenor.exe"));
  EXPECT_FALSE(os.samePath("C:\\Programas\\pavenor.exe", "C:\\Programas\\pavenor.ex"));
}

TEST_F(AutostartWindows, TemporaryFolderInItsLongForm) {
  TempFolder dir;
  const std::filesystem::path longer = dir.path() / "Pasta Temporaria Muito Longa";
  std::filesystem::create_directories(longer);
  wchar_t shortName[MAX_PATH];
  ASSERT_NE(GetShortPathNameW(longer.c_str(), shortName, MAX_PATH), 0u);
  wchar_t longName[MAX_PATH];
  ASSERT_NE(GetLongPathNameW(longer.c_str(), longName, MAX_PATH), 0u);
  wchar_t saved[MAX_PATH] = L"";
  const bool had = GetEnvironmentVariableW(L"TMP", saved, MAX_PATH) != 0;
  ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", shortName));
  const auto folders = os.temporaryFolders();
  SetEnvironmentVariableW(L"TMP", had ? saved : nullptr);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0], narrow(std::wstring(longName) + L"\\")) << narrow(shortName);
  EXPECT_TRUE(os.pathWithin(narrow(std::wstring(longName) + L"\\pavenor.exe"), folders[0]));
}

}  // namespace
}  // namespace pavenor
