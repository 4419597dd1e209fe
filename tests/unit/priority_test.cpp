/*
 * Runs the guarded priority change against a simulated process table, so that PID reuse and system
 * failures can be produced at will. processIdentity yields a creation time and a class;
 * setPriorityChecked takes that time back and refuses when the PID now belongs to a process with
 * another one. Errors from both go to explainPriorityError, which turns them into a sentence for
 * the user. The tests edit os.processes between the calls and read the class back from it to see
 * whether a refused change left the process alone.
 */
#include "tuning/priority.h"

#include <gtest/gtest.h>

#include "fakes/fake_os.h"

namespace pavenor {
namespace {

using testing::FakeOs;
using testing::FakeProcess;

// Creation times count steps of 100 ns and need their full 64-bit precision: as doubles, this
// value and kStarted + 1 would round to the same number, and a reused PID would look unchanged.
constexpr uint64_t kStarted = 134180052723456789ULL;
// The whole sentence expected for error code 5. The last test swaps the PID inside it, so "9412"
// has to stay in the text.
constexpr const char* kDenied =
    "Prioridade do PID 9412 não alterada: acesso negado. Você pode fechar o otimizador e "
    "testá-lo como administrador. Se continuar bloqueado, desative 'Elevar prioridade'; não é "
    "necessário alterar a proteção do Windows.";

FakeProcess liveWithClass(uint32_t priority = kNormalPriorityClass) {
  FakeProcess p;
  p.pid = 9412;
  p.name = "TikTok LIVE Studio.exe";
  p.creation = kStarted;
  p.priority = priority;
  return p;
}

TEST(Priority, IdentityIsCreationTimeAndClassThroughAQueryHandle) {
  FakeOs os;
  os.processes.push_back(liveWithClass(0x80));
  const auto id = processIdentity(os, 9412);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Started, kStarted);
  EXPECT_EQ(id->Priority, 0x80u);
  // A single open means the time and the class were read from the same process instance.
  ASSERT_EQ(os.openCalls.size(), 1u);
  EXPECT_EQ(os.openCalls[0], std::make_pair(9412u, 0x1000u));
}

TEST(Priority, ChangeAppliesToTheSameInstanceThroughASetHandle) {
  // A new FakeOs per class keeps the count of opens at one. The last class is the one the process
  // already has, so setting it again must succeed too.
  for (uint32_t cls :
       {kAboveNormalPriorityClass, kBelowNormalPriorityClass, kNormalPriorityClass}) {
    FakeOs os;
    os.processes.push_back(liveWithClass());
    EXPECT_TRUE(setPriorityChecked(os, 9412, kStarted, cls));
    EXPECT_EQ(os.find(9412)->priority, cls);
    ASSERT_EQ(os.openCalls.size(), 1u);
    // 0x1200 is PROCESS_QUERY_LIMITED_INFORMATION (0x1000) plus PROCESS_SET_INFORMATION (0x0200):
    // the time is checked and the class set through one handle, with no second look-up by PID in
    // between.
    EXPECT_EQ(os.openCalls[0], std::make_pair(9412u, 0x1200u));
  }
}

TEST(Priority, ReusedPIDIsRefusedAndTheOtherProcessUntouched) {
  FakeOs os;
  os.processes.push_back(liveWithClass());
  const auto id = processIdentity(os, 9412);
  ASSERT_TRUE(id);
  // The instance ends and its PID goes to another program before the change.
  os.processes[0] = liveWithClass(0x20);
  os.processes[0].name = "other.exe";
  // A difference of one 100 ns step is enough to count as another process.
  os.processes[0].creation = kStarted + 1;

  const auto set = setPriorityChecked(os, 9412, id->Started, kAboveNormalPriorityClass);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message, "processo reiniciado: prioridade não modificada");
  // No system call failed here, so there is no code, and the explanation falls back to the message
  // itself.
  EXPECT_EQ(set.error().Code, std::nullopt);
  EXPECT_EQ(os.find(9412)->priority, 0x20u);
  EXPECT_EQ(explainPriorityError(9412, set.error()),
            "Prioridade do PID 9412 não alterada: processo reiniciado: prioridade não modificada");
}

TEST(Priority, ReplacementDuringTheChangeDoesNotReachTheNewProcess) {
  FakeOs os;
  os.processes.push_back(liveWithClass());
  // Swaps the instance after its creation time has passed the check. The error below therefore
  // carries the prefix of the setting step, not the "processo reiniciado" text of the check.
  os.beforeSetPriority = [&os](uint32_t) { os.processes[0].creation = kStarted + 1; };
  const auto set = setPriorityChecked(os, 9412, kStarted, kAboveNormalPriorityClass);
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().Message.starts_with("sem permissão para prioridade: "));
  EXPECT_EQ(os.find(9412)->priority, kNormalPriorityClass);
}

TEST(Priority, FailuresAndTheirSentences) {
  struct Case {
    const char* name;
    std::function<void(FakeProcess&)> inject;
    bool present;
    const char* identityError;  // nullptr: identity succeeds
    const char* setError;       // nullptr: change succeeds
    std::optional<uint32_t> code;
    bool accessDenied;  // the sentence of the last error is the administrator one
  };
  // A creation time that can't be read counts as a mismatch: with timesError 5 the change reports
  // a restarted process without a code. An unreadable class matters less: with priorityError 5 the
  // identity fails, yet the change succeeds.
  const Case cases[] = {
      {"vanished", [](FakeProcess&) {}, false,
       "não foi possível acessar o processo 9412: The parameter is incorrect.",
       "não foi possível acessar o processo 9412: The parameter is incorrect.", 87, false},
      {"open refused", [](FakeProcess& p) { p.openError = 5; }, true,
       "não foi possível acessar o processo 9412: Access is denied.",
       "não foi possível acessar o processo 9412: Access is denied.", 5, true},
      {"elevated target: only the change is refused", [](FakeProcess& p) { p.openFullError = 5; },
       true, nullptr, "não foi possível acessar o processo 9412: Access is denied.", 5, true},
      {"times refused", [](FakeProcess& p) { p.timesError = 5; }, true,
       "GetProcessTimes: Access is denied.", "processo reiniciado: prioridade não modificada",
       std::nullopt, false},
      {"times fail otherwise", [](FakeProcess& p) { p.timesError = 31; }, true,
       "GetProcessTimes: winapi error #31", "processo reiniciado: prioridade não modificada",
       std::nullopt, false},
      {"class refused", [](FakeProcess& p) { p.priorityError = 5; }, true,
       "GetPriorityClass: Access is denied.", nullptr, std::nullopt, false},
      {"change refused", [](FakeProcess& p) { p.setPriorityError = 5; }, true, nullptr,
       "sem permissão para prioridade: Access is denied.", 5, true},
      {"change fails otherwise", [](FakeProcess& p) { p.setPriorityError = 87; }, true, nullptr,
       "sem permissão para prioridade: The parameter is incorrect.", 87, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOs os;
    FakeProcess p = liveWithClass();
    c.inject(p);
    if (c.present) os.processes.push_back(p);

    const auto id = processIdentity(os, 9412);
    if (c.identityError) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().Message, c.identityError);
      // Taken from the error itself, because accessDenied in the row describes the change's error.
      const bool denied = id.error().Code == 5u;
      EXPECT_EQ(explainPriorityError(9412, id.error()),
                denied ? std::string(kDenied)
                       : "Prioridade do PID 9412 não alterada: " + std::string(c.identityError));
    } else {
      EXPECT_TRUE(id);
    }

    const auto set = setPriorityChecked(os, 9412, kStarted, kAboveNormalPriorityClass);
    if (!c.setError) {
      EXPECT_TRUE(set);
      continue;
    }
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().Message, c.setError);
    EXPECT_EQ(set.error().Code, c.code);
    EXPECT_EQ(explainPriorityError(9412, set.error()),
              c.accessDenied ? std::string(kDenied)
                             : "Prioridade do PID 9412 não alterada: " + std::string(c.setError));
    // The "vanished" row has no process whose class could be compared.
    if (c.present) {
      EXPECT_EQ(os.find(9412)->priority, kNormalPriorityClass);
    }
  }
}

TEST(Priority, AccessDeniedIsRecognisedByCodeNotByText) {
  const std::string denied = kDenied;
  const size_t pid = denied.find("9412");
  ASSERT_NE(pid, std::string::npos);
  // Code 5 with German text still gives the administrator sentence; the English text without a
  // code, further down, doesn't.
  EXPECT_EQ(explainPriorityError(7, Error::system(5, "Zugriff verweigert")),
            denied.substr(0, pid) + "7" + denied.substr(pid + 4));
  EXPECT_EQ(explainPriorityError(7, Error::text("Access is denied.")),
            "Prioridade do PID 7 não alterada: Access is denied.");
}

}  // namespace
}  // namespace pavenor
