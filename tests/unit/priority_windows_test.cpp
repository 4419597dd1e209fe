// Guarded priority changes against real processes through the Windows OS layer (under Wine).
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/environment.h"
#include "support/temp_folder.h"
#include "support/wait.h"
#include "tuning/priority.h"

namespace pavenor {
namespace {

using testing::ScopedVariable;
using testing::TempFolder;

// Reads the creation time directly from Windows, as an independent value to hold against
// processIdentity. Gives 0 if the call fails. The high half is widened before the shift, since a
// DWORD has only 32 bits: high 1 and low 5 give 4294967301.
uint64_t creationOf(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// A live Windows process of our own: the fake powercfg.exe told to wait a minute.
class Sleeper {
 public:
  Sleeper() {
    const std::string fakes = testing::fakesDir();
    if (fakes.empty()) return;
    const std::string scenario = TempFolder::utf8(temp_.path() / "powercfg.json");
    // The temporary stream closes at the end of this statement, so the scenario is fully written
    // before the process starts.
    std::ofstream(scenario, std::ios::binary) << R"({"delayMs": 60000})";
    // The child receives its copy of the environment in CreateProcessW, so the variable has to be
    // set before that call.
    ScopedVariable env("PAVENOR_FAKE_POWERCFG", scenario);
    std::wstring exe(fakes.begin(), fakes.end());
    exe += L"\\powercfg.exe";
    // CreateProcessW may write to its command line, which therefore has to be a modifiable buffer.
    std::wstring cmd = L"powercfg.exe /list";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &si, &info_)) {
      CloseHandle(info_.hThread);
    } else {
      info_ = {};
    }
  }
  // Runs before temp_ is destroyed, so the process is ended before its scenario folder goes.
  ~Sleeper() { end(); }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  bool started() const { return info_.hProcess != nullptr; }
  uint32_t pid() const { return info_.dwProcessId; }
  HANDLE handle() const { return info_.hProcess; }
  // Ends the process and lets go of it, so that its PID names nothing any more.
  void end() {
    // Makes a second call harmless: a test may end the process itself and the destructor calls
    // this again.
    if (!info_.hProcess) return;
    TerminateProcess(info_.hProcess, 1);
    // TerminateProcess returns before the process is gone, hence the wait of at most ten seconds.
    WaitForSingleObject(info_.hProcess, 10000);
    CloseHandle(info_.hProcess);
    info_.hProcess = nullptr;
  }

 private:
  TempFolder temp_;
  PROCESS_INFORMATION info_{};
};

class PriorityWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running without a process.
    if (!sleeper.started()) GTEST_SKIP() << "the fake powercfg.exe is not built in this tree";
  }
  Sleeper sleeper;
  std::unique_ptr<Os> os = makeSystemOs();
};

TEST_F(PriorityWindows, IdentifiesAndChangesTheSameInstance) {
  const auto id = processIdentity(*os, sleeper.pid());
  ASSERT_TRUE(id) << id.error().Message;
  EXPECT_EQ(id->Started, creationOf(sleeper.handle()));
  EXPECT_EQ(id->Priority, GetPriorityClass(sleeper.handle()));

  // The below-normal class comes twice in a row to show that setting the class already in force
  // succeeds.
  for (uint32_t cls : {kAboveNormalPriorityClass, kBelowNormalPriorityClass,
                       kBelowNormalPriorityClass, kNormalPriorityClass}) {
    ASSERT_TRUE(setPriorityChecked(*os, sleeper.pid(), id->Started, cls));
    EXPECT_EQ(GetPriorityClass(sleeper.handle()), cls);
  }
}

// Creation times count 100 ns steps, so the 10'000'000 subtracted here makes the expected time one
// second too early.
TEST_F(PriorityWindows, OtherCreationTimeIsRefusedAndTheProcessUntouched) {
  const auto id = processIdentity(*os, sleeper.pid());
  ASSERT_TRUE(id);
  // What a journal entry of an earlier instance with the same PID holds.
  const auto set =
      setPriorityChecked(*os, sleeper.pid(), id->Started - 10'000'000, kAboveNormalPriorityClass);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message, "processo reiniciado: prioridade não modificada");
  EXPECT_EQ(GetPriorityClass(sleeper.handle()), id->Priority);
}

TEST_F(PriorityWindows, VanishedProcessGivesTheSystemsMessage) {
  const uint32_t pid = sleeper.pid();
  const auto id = processIdentity(*os, pid);
  ASSERT_TRUE(id);
  sleeper.end();
  // Wine lets go of an ended process a moment after its last handle closes.
  ASSERT_TRUE(testing::eventually([&] {
    const HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    // A probe handle left open would itself keep the ended process alive.
    if (h) CloseHandle(h);
    return h == nullptr;
  }));

  const auto gone = processIdentity(*os, pid);
  ASSERT_FALSE(gone);
  const std::string prefix = "não foi possível acessar o processo " + std::to_string(pid) + ": ";
  // The system's wording can vary, so just the prefix and the presence of some text after it are
  // checked.
  EXPECT_TRUE(gone.error().Message.starts_with(prefix)) << gone.error().Message;
  EXPECT_GT(gone.error().Message.size(), prefix.size());
  EXPECT_EQ(gone.error().Code, kErrorInvalidParameter);
  EXPECT_EQ(explainPriorityError(pid, gone.error()),
            "Prioridade do PID " + std::to_string(pid) + " não alterada: " + gone.error().Message);

  // Opening the process fails before any times can be compared, so the message is the access error
  // and not the one about a restarted process.
  const auto set = setPriorityChecked(*os, pid, id->Started, kAboveNormalPriorityClass);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message, gone.error().Message);
}

}  // namespace
}  // namespace pavenor
