// Power plans through real child processes: the fake powercfg.exe found through PATH, on both
// systems (the Windows build under Wine).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/common_values.h"
#include "support/environment.h"
#include "support/temp_folder.h"
#include "support/wait.h"
#include "tuning/power.h"

namespace pavenor {
namespace {

using testing::kBalanced;
using testing::kHighUpper;

using nlohmann::json;
using testing::fakesDir;
using testing::ScopedVariable;
using testing::TempFolder;

// Prepares the environment that child processes inherit: PATH leads to the fake powercfg.exe, and
// a second variable names the scenario file that steers it. The fake appends its runs to a log
// beside that file, which is how a test learns what was really started.
class PowerChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fakesDir().empty()) GTEST_SKIP() << "the fake powercfg.exe is not built in this tree";
    // The fake's folder goes in front of the existing PATH, so it is found before another
    // powercfg.exe further along, while the remaining entries stay usable.
    path_.emplace(
        "PATH", fakesDir() + testing::kPathListSeparator + testing::variable("PATH").value_or(""));
    scenario_.emplace("PAVENOR_FAKE_POWERCFG", scenarioFile);
  }

  // The temporary stream closes at the end of the statement, so the file is complete before a
  // child can read it. A second call replaces the earlier scenario.
  void scenario(const json& s) { std::ofstream(scenarioFile, std::ios::binary) << s.dump(); }

  // The argument lists of every powercfg run so far, with the PID of each.
  std::vector<json> runs() {
    // A log that does not exist yet gives no lines and so an empty list, which the tests that
    // expect no child rely on.
    std::ifstream in(scenarioFile + ".log", std::ios::binary);
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  // Must stay declared before scenarioFile, whose initializer uses its path.
  TempFolder temp;
  const std::string scenarioFile = TempFolder::utf8(temp.path() / "powercfg.json");
  std::unique_ptr<Os> os = makeSystemOs();

 private:
  // Optional because the values are set in SetUp, and left empty when the test is skipped.
  // Declared last, they are destroyed before the temporary folder they refer to.
  std::optional<ScopedVariable> path_, scenario_;
};

TEST_F(PowerChild, ReadsListsAndActivatesPlans) {
  scenario(json::object());
  EXPECT_EQ(currentPowerGUID(*os).value_or("error"), kBalanced);
  EXPECT_TRUE(highPlanAvailable(*os));
  // The upper-case spelling goes out as given, but the next read returns the lower-case constant.
  // That read is a separate process, so the fake must keep the chosen plan between runs.
  ASSERT_TRUE(setPowerGUID(*os, kHighUpper));
  EXPECT_EQ(currentPowerGUID(*os).value_or("error"), kHighPerformanceGUID);

  std::vector<json> args;
  for (const auto& r : runs()) args.push_back(r["args"]);
  // Four calls, four entries in the same order: each operation starts exactly one child.
  EXPECT_EQ(
      args,
      (std::vector<json>{
          {"/getactivescheme"}, {"/list"}, {"/setactive", kHighUpper}, {"/getactivescheme"}}));
}

TEST_F(PowerChild, FailuresOfTheCommand) {
  struct Case {
    const char* name;
    json scenario;
    const char* current;  // currentPowerGUID's error, nullptr: the balanced plan
    bool high;
    const char* set;  // setPowerGUID's error, nullptr: success
  };
  // An entry under "commands" affects that one command. With exit 3 on /getactivescheme, reading
  // fails, yet /list still finds the plan and /setactive succeeds.
  const Case cases[] = {
      {"exit status everywhere",
       {{"exit", 1}},
       "powercfg: exit status 1",
       false,
       "powercfg: exit status 1"},
      {"exit status with a GUID in the output",
       {{"commands", {{"/getactivescheme", {{"exit", 3}}}}}},
       "powercfg: exit status 3",
       true,
       nullptr},
      {"activation refused",
       {{"commands", {{"/setactive", {{"exit", 1}}}}}},
       nullptr,
       true,
       "powercfg: exit status 1"},
      {"output without a GUID",
       {{"commands", {{"/getactivescheme", {{"output", "Nenhum esquema ativo\r\n"}}}}}},
       "plano de energia ativo não encontrado",
       true,
       nullptr},
      {"High performance hidden",
       {{"plans", {{{"guid", kBalanced}, {"name", "Balanced"}}}}},
       nullptr,
       false,
       "powercfg: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewriting the file also separates the cases: the second one activates High performance, and
    // the third still expects the balanced plan to be active.
    scenario(c.scenario);
    const auto current = currentPowerGUID(*os);
    if (c.current) {
      ASSERT_FALSE(current);
      EXPECT_EQ(current.error().Message, c.current);
    } else {
      EXPECT_EQ(current.value_or("error"), kBalanced);
    }
    // The result is a plain bool, so a failed /list looks the same as a list without the plan.
    EXPECT_EQ(highPlanAvailable(*os), c.high);
    const auto set = setPowerGUID(*os, kHighPerformanceGUID);
    if (c.set) {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().Message, c.set);
    } else {
      EXPECT_TRUE(set) << set.error().Message;
    }
  }
}

TEST_F(PowerChild, HangingPowercfgIsKilledAtFiveSeconds) {
  // The delay of 60 seconds is far beyond the limit of five, so the three calls below take about
  // 15 seconds in real time.
  scenario({{"delayMs", 60000}});
  const auto current = currentPowerGUID(*os);
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().Message, "context deadline exceeded");
  EXPECT_FALSE(highPlanAvailable(*os));
  const auto set = setPowerGUID(*os, kBalanced);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message, "context deadline exceeded");

  const auto all = runs();
  // One run for each of the three calls. Killed runs are counted too, so the fake has to write its
  // log entry before it starts waiting.
  ASSERT_EQ(all.size(), 3u);
  for (const auto& r : all) {
    // Each hanging run was ended, not left behind for the rest of its minute. (Wine lets go of
    // an ended process a moment after its last handle closes.)
    const auto pid = r["pid"].get<uint32_t>();
    EXPECT_TRUE(testing::eventually([&] { return !os->openProcess(pid, kProcessQueryLimited); }))
        << r.dump();
  }
}

TEST_F(PowerChild, AnythingButAGUIDStartsNoChild) {
  scenario(json::object());
  // The last two have the right length of 36 but fail on content: one ends in a letter that is no
  // hex digit, the other has spaces in place of the hyphens.
  for (const std::string& guid : {std::string(""), std::string(kBalanced) + " ",
                                  std::string("381b4222-f694-41f0-9685-ff5bb260df2x"),
                                  std::string("381b4222 f694 41f0 9685 ff5bb260df2e")}) {
    const auto set = setPowerGUID(*os, guid);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().Message, "identificador de plano inválido");
  }
  EXPECT_TRUE(runs().empty());
}

TEST_F(PowerChild, MissingPowercfgFailsToStart) {
  scenario(json::object());
  TempFolder empty;
  // Replaces the whole PATH, including the fake's folder put there by SetUp. Being local, it ends
  // before the fixture's own variable does, so the two are undone in reverse order.
  ScopedVariable path("PATH", empty.utf8());
  const auto current = currentPowerGUID(*os);
  ASSERT_FALSE(current);
  // What follows the prefix is the system's own wording, which differs between platforms.
  EXPECT_TRUE(current.error().Message.starts_with("powercfg: ")) << current.error().Message;
  EXPECT_FALSE(highPlanAvailable(*os));
  EXPECT_TRUE(runs().empty());
}

}  // namespace
}  // namespace pavenor
