// The Windows process layer against real processes (run under Wine): the fixture sleeper.exe
// copied under the names the program looks for.
#include <gtest/gtest.h>

// windows.h first: the other system headers rely on its types.
#include <windows.h>

#include <filesystem>

#include "core/process_access.h"
#include "os/os_windows.h"
#include "sampling/recognition.h"

namespace pavenor {
namespace {

#ifdef PAVENOR_SLEEPER
// The build gives the fixture's path in Unix form when cross-compiling; Wine shows / as Z:.
std::wstring sleeperPath() {
  // As an example, /build/sleeper.exe becomes Z:\build\sleeper.exe. A path that does not begin
  // with a slash is used unchanged.
  std::wstring p = widen(PAVENOR_SLEEPER);
  if (!p.empty() && p.front() == L'/') {
    for (auto& c : p) c = c == L'/' ? L'\\' : c;
    p = L"Z:" + p;
  }
  return p;
}
#define NEED_SLEEPER()
#else
// The stub lets the tests compile without the fixture; NEED_SLEEPER skips them before they use the
// empty path.
std::wstring sleeperPath() {
  return {};
}
// GTEST_SKIP returns from the function it stands in, so the macro has to come first in the test
// body itself.
#define NEED_SLEEPER() GTEST_SKIP() << "the fixture programs are not built"
#endif

// A folder named after this process and the tick count, removed with its contents at the end. Each
// test declares it before the processes and the ScopedPath that use it, so those are destroyed
// first and no longer hold the folder.
class TempDir {
 public:
  TempDir() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    // GetTempPathW returns a path that ends in a backslash, so none is added.
    path_ = std::wstring(base) + L"pavenor-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(GetTickCount64());
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error code overload keeps remove_all from throwing out of the destructor. After 50 tries
    // 100 ms apart, about five seconds, the folder is left where it is.
    std::error_code ec;
    for (int i = 0; i < 50; ++i) {  // a killed child may still hold its file for a moment
      std::filesystem::remove_all(path_, ec);
      if (!ec) break;
      Sleep(100);
    }
  }
  std::wstring copy(const std::wstring& from, const std::wstring& name) const {
    const std::wstring to = path_ + L"\\" + name;
    // FALSE lets the copy replace a file that already has this name.
    CopyFileW(from.c_str(), to.c_str(), FALSE);
    return to;
  }
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

// A started process, terminated and closed however the test ends.
class Started {
 public:
  Started(const std::wstring& exe, const std::wstring& args) {
    // The program's path is quoted because names such as "TikTok LIVE Studio.exe" hold blanks. The
    // arguments are appended as they stand, so a caller must quote them itself where needed.
    std::wstring line = quoteArgument(exe) + L" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // CreateProcessW may write to the command line, so it gets the string's own buffer and not a
    // constant.
    if (CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &si, &pi_)) {
      // Only the process handle is kept. While it is open, the system does not give the PID to
      // another process.
      CloseHandle(pi_.hThread);
    } else {
      // With everything zero, started() is false and end() has nothing to do.
      pi_ = {};
    }
  }
  ~Started() { end(); }
  uint32_t pid() const { return pi_.dwProcessId; }
  bool started() const { return pi_.hProcess != nullptr; }
  // May be called early and again by the destructor: the cleared handle makes the second call do
  // nothing. The PID stays readable afterwards.
  void end() {
    if (!pi_.hProcess) return;
    TerminateProcess(pi_.hProcess, 1);
    // TerminateProcess only asks for the end and returns, so the process is waited for, at most
    // five seconds.
    WaitForSingleObject(pi_.hProcess, 5000);
    CloseHandle(pi_.hProcess);
    pi_.hProcess = nullptr;
  }

 private:
  PROCESS_INFORMATION pi_{};
};

uint64_t fileTimeNow() {
  FILETIME f;
  GetSystemTimeAsFileTime(&f);
  // The two halves form one 64-bit count of 100-ns units since 1601, the same scale as the
  // creation times it is compared with.
  return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

uint64_t count(const FILETIME& f) {
  return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

// Wine answers another process's CPU time with the caller's own.
bool underWine() {
  // Wine's ntdll exports this function and that of Windows does not.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Replaces PATH and the current folder for one test.
struct ScopedPath {
  std::wstring oldPath;
  std::wstring oldCwd;
  ScopedPath(const std::wstring& path, const std::wstring& cwd) {
    // Windows limits a variable to 32,767 characters, so with the terminator any PATH fits.
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(L"PATH", buf, 32768);
    // On success n does not count the terminator; it is 0 when PATH is not set, which leaves an
    // empty string.
    oldPath.assign(buf, n);
    oldCwd = std::filesystem::current_path().wstring();
    SetEnvironmentVariableW(L"PATH", path.c_str());
    SetCurrentDirectoryW(cwd.c_str());
  }
  // The current folder must be left before the TempDir is destroyed, because Windows does not
  // remove a folder that a process is using as its current one.
  ~ScopedPath() {
    SetEnvironmentVariableW(L"PATH", oldPath.c_str());
    SetCurrentDirectoryW(oldCwd.c_str());
  }
};

// The result points into rows, so the vector must outlive it; null means that the PID is not
// listed.
const snapProc* findRow(const std::vector<snapProc>& rows, uint32_t pid) {
  for (const auto& r : rows) {
    if (r.pid == pid) return &r;
  }
  return nullptr;
}

TEST(WindowsProcesses, SnapshotListsAChildUnderALiveStudioName) {
  NEED_SLEEPER();
  TempDir dir;
  const uint64_t before = fileTimeNow();
  Started live(dir.copy(sleeperPath(), L"TikTok LIVE Studio.exe"), L"spin 400 sleep 60000");
  ASSERT_TRUE(live.started());
  WindowsOs os;
  const auto rows = os.snapshot().value();
  const snapProc* row = findRow(rows, live.pid());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->name, "TikTok LIVE Studio.exe");
  EXPECT_EQ(row->parent, GetCurrentProcessId());
  const snapProc* self = findRow(rows, GetCurrentProcessId());
  ASSERT_NE(self, nullptr);
  // The test program has to be built under this name for the check to hold.
  EXPECT_EQ(self->name, "unit_tests.exe");
  bool recognised = false;
  // The rows of the real snapshot go on to the recognition code, which must pick out the copy by
  // what the snapshot reports of it.
  for (const auto& p : liveEntries(rows)) recognised |= p.PID == live.pid();
  EXPECT_TRUE(recognised);

  auto h = os.openProcess(live.pid(), 0x1410);
  ASSERT_TRUE(h.has_value()) << h.error().Message;
  const auto t1 = (*h)->times();
  ASSERT_TRUE(t1.has_value()) << t1.error().Message;
  // The creation time may lie up to two seconds outside the bracket, which is 20,000,000 units.
  EXPECT_GE(t1->Creation + 20'000'000, before);
  EXPECT_LE(t1->Creation, fileTimeNow() + 20'000'000);
  // Only its bounds are checked: no more than every processor for the whole life of the
  // process, which under Wine is this one (see underWine).
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  // The life of the process is counted from before its start, so it is rather too long than too
  // short.
  uint64_t born = before;
  if (underWine()) {
    FILETIME creation, exit, kernel, user;
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user));
    born = count(creation);
  }
  // One second is added for the coarseness of the clocks. With 8 processors and a life of one
  // second the bound is (10,000,000 + 10,000,000) * 8 units, or 16 s of processor time.
  EXPECT_LE(t1->Cpu, (fileTimeNow() - born + 10'000'000) * info.dwNumberOfProcessors);
  const auto t2 = (*h)->times();
  ASSERT_TRUE(t2.has_value());
  EXPECT_EQ(t2->Creation, t1->Creation);
  EXPECT_GE(t2->Cpu, t1->Cpu);
  const auto ws = (*h)->workingSet();
  ASSERT_TRUE(ws.has_value()) << ws.error().Message;
  EXPECT_GT(*ws, 0u);
}

TEST(WindowsProcesses, PriorityClassIsReadAndSetThroughTheHandle) {
  NEED_SLEEPER();
  TempDir dir;
  Started child(dir.copy(sleeperPath(), L"Discord.exe"), L"sleep 60000");
  ASSERT_TRUE(child.started());
  WindowsOs os;
  auto h = os.openProcess(child.pid(), 0x1000 | 0x200);
  ASSERT_TRUE(h.has_value());
  // Started passes no priority flag, so Windows gives the child the normal class, unless the
  // creator itself runs as idle or below normal.
  EXPECT_EQ((*h)->priorityClass().value_or(0), 0x20u);
  ASSERT_TRUE((*h)->setPriorityClass(0x4000).has_value());
  EXPECT_EQ((*h)->priorityClass().value_or(0), 0x4000u);
  // This value is no priority class, so the call must fail with the system's code for an invalid
  // parameter.
  const auto bad = (*h)->setPriorityClass(0x1234);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Code, 87u);
}

// Windows 11 22H2 and later read back what was set; Wine implements neither call (its
// NtSetInformationProcess answers "not implemented", and its kernel32 has no
// GetProcessInformation), which the program must take as failures with the system's codes.
TEST(WindowsProcesses, PowerThrottlingIsSetAndReadThroughTheHandle) {
  NEED_SLEEPER();
  TempDir dir;
  Started child(dir.copy(sleeperPath(), L"TikTok LIVE Studio.exe"), L"sleep 60000");
  ASSERT_TRUE(child.started());
  WindowsOs os;
  EXPECT_TRUE(os.offersPowerThrottling());
  auto h = os.openProcess(child.pid(), 0x1000 | 0x200);
  ASSERT_TRUE(h.has_value());
  // The first member names the flags under control and the second their state. Both flags are
  // controlled with state 0, which switches both throttlings off explicitly.
  const PowerThrottling off{kThrottleExecutionSpeed | kThrottleIgnoreTimerResolution, 0};
  const auto set = (*h)->setPowerThrottling(off);
  const auto read = (*h)->powerThrottling();
  // Setting and reading are judged separately, since a system may offer one without the other. The
  // values are compared only when both worked.
  if (set) {
    if (read) {
      EXPECT_EQ(*read, off);
    }
  } else {
    EXPECT_EQ(set.error().Code, 1u) << set.error().Message;  // ERROR_INVALID_FUNCTION
    EXPECT_EQ(set.error().Message, systemMessage(1));
  }
  // 87 is an invalid parameter, from a system that does not know this query; 127 is a procedure
  // not found, where the function itself is absent.
  if (!read) {
    EXPECT_TRUE(read.error().Code == 87u || read.error().Code == 127u) << read.error().Message;
  }
  // A state flag outside the controlled ones is refused whatever the build.
  EXPECT_FALSE((*h)->setPowerThrottling({0, kThrottleExecutionSpeed}).has_value());
}

TEST(WindowsProcesses, MissingPidGivesTheSystemsMessage) {
  NEED_SLEEPER();
  TempDir dir;
  Started child(dir.copy(sleeperPath(), L"gone.exe"), L"exit 0");
  ASSERT_TRUE(child.started());
  const uint32_t pid = child.pid();
  child.end();  // ended and its last handle closed: the PID names nothing once it is cleaned up
  // Something else may still hold the process for a moment, so the PID is tried for up to five
  // seconds until it no longer opens. Each handle obtained is closed again, or the loop itself
  // would keep the PID in use.
  for (int i = 0; i < 100; ++i) {
    const HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) break;
    CloseHandle(h);
    Sleep(50);
  }
  WindowsOs os;
  // This is the free function and not the method of os: it puts the sentence with the PID in front
  // of the system's message.
  const auto h = openProcess(os, pid, 0x1410);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Code, 87u);
  EXPECT_EQ(h.error().Message, "não foi possível acessar o processo " + std::to_string(pid) + ": " +
                                   systemMessage(87));
  // The expected text above is built with systemMessage too, so it would match even if that
  // returned nothing useful. These two checks close that gap.
  EXPECT_FALSE(systemMessage(87).empty());
  EXPECT_EQ(systemMessage(87).find("winapi error"), std::string::npos);
}

TEST(WindowsProcesses, SystemTimesAndMemory) {
  WindowsOs os;
  const auto t = os.systemTimes();
  ASSERT_TRUE(t.has_value());
  // Windows counts idle time as part of kernel time.
  EXPECT_GE(t->Kernel, t->Idle);
  const auto m = os.memoryStatus();
  ASSERT_TRUE(m.has_value());
  EXPECT_GT(m->TotalPhys, 0u);
  EXPECT_LE(m->AvailPhys, m->TotalPhys);
}

// ---- child processes ----

TEST(WindowsChild, SearchPathUsesOnlyAbsoluteEntries) {
  NEED_SLEEPER();
  TempDir dir;
  const std::wstring tool = dir.copy(sleeperPath(), L"powercfg.exe");
  std::filesystem::create_directories(dir.path() + L"\\sub\\powershell.exe");
  const std::wstring abs = dir.path();
  struct Case {
    std::wstring program, path;
    std::optional<std::wstring> want;
  };
  // An entry may be in quotes or end in a backslash and still give the plain path, and a name
  // without an extension finds the .exe. Empty and relative entries are passed over, and a
  // relative name with a folder in it is refused, although it would lead to the tool from the
  // current folder.
  const Case cases[] = {
      {L"powercfg.exe", L"C:\\nonexistent;" + abs, tool},
      {L"powercfg.exe", L"\"" + abs + L"\"", tool},
      {L"powercfg.exe", abs + L"\\", tool},
      {L"powercfg", abs, tool},
      {L"powercfg.exe", L";.;sub;..\\", std::nullopt},
      {L"powershell.exe", abs + L"\\sub", std::nullopt},  // a folder
      {tool, L"", tool},
      {L"sub\\..\\powercfg.exe", abs, std::nullopt},
      {L"", abs, std::nullopt},
  };
  ScopedPath scoped(L"", abs);  // relative names would resolve here
  for (const auto& c : cases) {
    EXPECT_EQ(searchPath(c.program, c.path), c.want)
        << narrow(c.program) << " in " << narrow(c.path);
  }
}

TEST(WindowsChild, NeverRunsAProgramFromTheCurrentDirectory) {
  NEED_SLEEPER();
  TempDir dir;
  dir.copy(sleeperPath(), L"powershell-probe.exe");
  // The copy lies in the current folder, which the "." entry names, so a search that accepted
  // relative entries would run it.
  ScopedPath scoped(L".;C:\\nonexistent", dir.path());
  WindowsOs os;
  const auto r = os.runChild("powershell-probe.exe", {"out", "ran"}, std::chrono::seconds(5));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message,
            "exec: \"powershell-probe.exe\": executable file not found in %PATH%");
}

TEST(WindowsChild, CombinedOutputEmptyInputQuotingAndExitStatus) {
  NEED_SLEEPER();
  TempDir dir;
  dir.copy(sleeperPath(), L"pvtool.exe");
  ScopedPath scoped(dir.path(), dir.path());
  WindowsOs os;
  // The fixture carries out its arguments in order. The inner quote and the final backslash of the
  // third text are the characters that Windows quoting has to escape; a mistake would change that
  // text or swallow the "exit" after it.
  const auto r = os.runChild(
      "pvtool.exe", {"out", "one", "err", "two words", "stdin", "out", "q\"uote\\", "exit", "3"},
      std::chrono::seconds(20));
  ASSERT_TRUE(r.has_value()) << r.error().Message;
  EXPECT_FALSE(r->TimedOut);
  EXPECT_EQ(r->ExitStatus, 3);
  // The text written to standard error stands between the others in its proper place, so both
  // streams share one pipe. "stdin:0" shows that the input was empty.
  EXPECT_EQ(r->Output, "one\ntwo words\nstdin:0\nq\"uote\\\n");
}

TEST(WindowsChild, DeadlineEndsTheChildAndItsChildren) {
  NEED_SLEEPER();
  TempDir dir;
  dir.copy(sleeperPath(), L"pvtool.exe");
  ScopedPath scoped(dir.path(), dir.path());
  WindowsOs os;
  const auto start = GetTickCount64();
  const auto r = os.runChild("pvtool.exe", {"spawn", "60000", "sleep", "60000"},
                             std::chrono::milliseconds(1500));
  ASSERT_TRUE(r.has_value()) << r.error().Message;
  EXPECT_TRUE(r->TimedOut);
  // Fifteen seconds is far above the 1.5 s deadline and far below the 60 s sleeps.
  EXPECT_LT(GetTickCount64() - start, 15000u);
  // The prefix must be there before the number is read: "child:" is six characters long, hence the
  // substr(6) below.
  ASSERT_EQ(r->Output.rfind("child:", 0), 0u) << r->Output;
  const DWORD grandchild = static_cast<DWORD>(std::stoul(r->Output.substr(6)));
  // If the PID no longer opens, the grandchild is already gone. Otherwise it gets up to five
  // seconds to finish ending, far less than its own 60 s.
  const HANDLE g = OpenProcess(SYNCHRONIZE, FALSE, grandchild);
  if (g) {  // still known to the system: it must have ended
    EXPECT_EQ(WaitForSingleObject(g, 5000), WAIT_OBJECT_0);
    CloseHandle(g);
  }
}

}  // namespace
}  // namespace pavenor
