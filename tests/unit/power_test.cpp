/*
 * Checks how power plan operations build powercfg command lines and interpret what comes back,
 * without starting a process. A test queues a ChildResult or an Error in FakeOs, calls an
 * operation, then compares its result and the recorded childCalls. Reading the active plan,
 * looking for the high plan and setting a plan are each one run of powercfg, and they share the
 * same handling of start failures, exit status and the time limit. Setting a plan has one step
 * more: the GUID is checked before anything runs.
 */
#include "tuning/power.h"

#include <gtest/gtest.h>

#include "fakes/fake_os.h"
#include "support/common_values.h"

namespace pavenor {
namespace {

using testing::kBalanced;
using testing::kHighUpper;

using testing::exited;
using testing::FakeOs;
using namespace std::chrono_literals;

// powercfg answers every run with `result`.
void powercfg(FakeOs& os, std::expected<ChildResult, Error> result) {
  os.childResults["powercfg.exe"].push_back(std::move(result));
}

TEST(Power, RunsPowercfgThroughThePathWithAFiveSecondLimit) {
  FakeOs os;
  powercfg(os, exited(0, "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e\r\n"));
  const auto out = commandPower(os, {"/getactivescheme"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e\r\n");
  ASSERT_EQ(os.childCalls.size(), 1u);
  EXPECT_EQ(os.childCalls[0].program, "powercfg.exe");
  EXPECT_EQ(os.childCalls[0].args, std::vector<std::string>{"/getactivescheme"});
  EXPECT_EQ(os.childCalls[0].limit, 5000ms);
}

// The search needs no boundary after the match. In the fourth case the first candidate has 11
// digits in its last group and fails; the second has 14, and its first 12 complete the balanced
// GUID, so the high GUID further on is not reached. The last case starts with bytes that are not
// valid UTF-8, which must not stop the search.
TEST(Power, ActivePlanIsTheFirstGUIDInLowerCase) {
  struct Case {
    const char* output;
    const char* want;
  };
  const Case cases[] = {
      {"Power Scheme GUID: 8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C  (High performance)\r\n",
       kHighPerformanceGUID},
      {"GUID do Esquema de Energia: 381b4222-f694-41f0-9685-ff5bb260df2e  (Equilibrado)\r\n",
       kBalanced},
      {"Energieschema-GUID: 381B4222-f694-41F0-9685-ff5bb260df2e  (Ausbalanciert)", kBalanced},
      // The leftmost match wins; near-misses before it are skipped.
      {"x 381b4222-f694-41f0-9685-ff5bb260df2 381b4222-f694-41f0-9685-ff5bb260df2eff "
       "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c",
       kBalanced},
      {"\xe9\xe0 (cp850) a1841308-3541-4fab-bc81-f71556f20b4a",
       "a1841308-3541-4fab-bc81-f71556f20b4a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    FakeOs os;
    powercfg(os, exited(0, c.output));
    const auto got = currentPowerGUID(os);
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Power, FailuresOfEachOperation) {
  const Error notFound = Error::system(2, "exec: \"powercfg.exe\": executable file not found");
  struct Case {
    const char* name;
    std::expected<ChildResult, Error> run;
    // Compared with the limit of 5000 ms: at 4999 the result counts, at 5001 even a successful run
    // is reported as a missed deadline.
    std::chrono::milliseconds took;
    const char* current;  // currentPowerGUID's error
    const char* set;      // setPowerGUID's error; nullptr: success
  };
  // Several failing runs carry a valid GUID in their output, which shows that status and limit are
  // judged before the text is searched. The status beyond 31 bits is negative as an int, but the
  // message must print it unsigned, as 3221225477. Without a GUID in the output reading fails,
  // while setting succeeds because it ignores the text.
  const Case cases[] = {
      {"cannot start", std::unexpected(notFound), 0ms,
       "powercfg: exec: \"powercfg.exe\": executable file not found",
       "powercfg: exec: \"powercfg.exe\": executable file not found"},
      {"exit status 1", exited(1, "Invalid Parameters 381b4222-f694-41f0-9685-ff5bb260df2e"), 0ms,
       "powercfg: exit status 1", "powercfg: exit status 1"},
      {"exit status beyond 31 bits", exited(static_cast<int>(0xC0000005u), kBalanced), 0ms,
       "powercfg: exit status 3221225477", "powercfg: exit status 3221225477"},
      {"killed at the limit", ChildResult{true, 1, kBalanced}, 5000ms, "context deadline exceeded",
       "context deadline exceeded"},
      // The limit wins over any result of a run that outlived it.
      {"ended fine past the limit", exited(0, kBalanced), 5001ms, "context deadline exceeded",
       "context deadline exceeded"},
      {"failed to start past the limit", std::unexpected(notFound), 6000ms,
       "context deadline exceeded", "context deadline exceeded"},
      {"no GUID in the output", exited(0, "Power Scheme GUID: (none)"), 0ms,
       "plano de energia ativo não encontrado", nullptr},
      {"just inside the limit", exited(0, "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c"), 4999ms, nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOs os;
    powercfg(os, c.run);
    os.childDuration = c.took;

    const auto current = currentPowerGUID(os);
    if (c.current) {
      ASSERT_FALSE(current);
      EXPECT_EQ(current.error().Message, c.current);
    } else {
      EXPECT_TRUE(current);
    }
    // This shortcut holds because the one case that reads successfully returns the high plan's
    // GUID. A new successful case with another GUID would need its own expected value here.
    EXPECT_EQ(highPlanAvailable(os), c.current == nullptr);

    const auto set = setPowerGUID(os, kBalanced);
    if (c.set) {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().Message, c.set);
    } else {
      EXPECT_TRUE(set);
    }
    // One run per operation, failed or not: nothing is retried, and no result is kept for the next
    // operation.
    EXPECT_EQ(os.childCalls.size(), 3u);
  }
}

TEST(Power, StartFailureKeepsTheSystemCode) {
  FakeOs os;
  powercfg(os, std::unexpected(Error::system(5, "Access is denied.")));
  const auto out = commandPower(os, {"/list"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message, "powercfg: Access is denied.");
  // The "powercfg: " prefix changes the message alone; code 5 must survive the wrapping, or
  // callers could no longer recognise denied access.
  EXPECT_TRUE(out.error().isAccessDenied());
}

TEST(Power, HighPlanIsLookedForAnywhereInTheList) {
  struct Case {
    std::string output;
    bool want;
  };
  // The first list names the high plan second and in upper case, so the search must cover the
  // whole output and ignore case. The third text is one digit short of the GUID and must not
  // count.
  const Case cases[] = {
      {"Existing Power Schemes (* Active)\r\n-----\r\nPower Scheme GUID: " +
           std::string(kBalanced) + "  (Balanced) *\r\nPower Scheme GUID: " + kHighUpper +
           "  (High performance)\r\n",
       true},
      {"Power Scheme GUID: " + std::string(kBalanced) + "  (Balanced) *\r\n", false},
      {"8c5e7fda-e8bf-4a96-9a85-a6e23a8c635", false},
      {"", false},
  };
  for (const auto& c : cases) {
    FakeOs os;
    powercfg(os, exited(0, c.output));
    EXPECT_EQ(highPlanAvailable(os), c.want) << c.output;
    ASSERT_EQ(os.childCalls.size(), 1u);
    EXPECT_EQ(os.childCalls[0].args, std::vector<std::string>{"/list"});
  }
}

TEST(Power, SetActivePassesTheGUIDOnUnchanged) {
  // The mixed-case spelling shows that the argument is not normalised; lower case is applied to
  // what is read, not to what is sent.
  for (const char* guid : {kHighUpper, kBalanced, "8c5E7fda-E8bf-4a96-9A85-a6e23a8c635C"}) {
    FakeOs os;
    powercfg(os, exited(0, "ignored output"));
    EXPECT_TRUE(setPowerGUID(os, guid));
    ASSERT_EQ(os.childCalls.size(), 1u);
    EXPECT_EQ(os.childCalls[0].args, (std::vector<std::string>{"/setactive", guid}));
  }
}

TEST(Power, AnythingButOneGUIDIsRefusedBeforeRunning) {
  const std::string high = kHighPerformanceGUID;
  // Many of these are exactly 36 characters long, so a length check alone would let them through:
  // a hyphen moved by one place, braces around a shortened GUID, a command followed by part of
  // one. The last keeps its NUL because it is built as a std::string; a check that stopped at the
  // NUL would see 35 characters.
  const std::string cases[] = {
      "",
      high + " ",
      " " + high,
      high.substr(0, 35),
      high + "0",
      "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635g",
      "8c5e7fdae-8bf-4a96-9a85-a6e23a8c635c",
      "{8c5e7fda-e8bf-4a96-9a85-a6e23a8c63}",
      "------------------------------------",
      "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c\n",
      "/list & 8c5e7fda-e8bf-4a96-9a85-a6e2",
      std::string("8c5e7fda-e8bf-4a96-9a85-a6e23a8c635") + '\0',
  };
  for (const auto& guid : cases) {
    FakeOs os;
    // A successful answer is waiting, so the error below can come from the check of the argument
    // and not from a failed run.
    powercfg(os, exited(0, ""));
    const auto set = setPowerGUID(os, guid);
    ASSERT_FALSE(set) << guid;
    EXPECT_EQ(set.error().Message, "identificador de plano inválido");
    EXPECT_TRUE(os.childCalls.empty()) << guid;
  }
}

}  // namespace
}  // namespace pavenor
