/*
 * Checks how raw readings become the figures shown: rounding to one decimal, clamping to 0 to 100,
 * and reading system and process times through a fake system. The process cases set errors on
 * single fake processes and look at both the usage returned and the access rights asked for on the
 * way.
 */
#include "sampling/counters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fakes/fake_os.h"

namespace pavenor {
namespace {

using testing::FakeOs;
using testing::FakeProcess;

FakeProcess proc(uint32_t pid, uint64_t creation, uint64_t cpu, uint64_t ws) {
  FakeProcess p;
  p.pid = pid;
  p.creation = creation;
  p.cpu = cpu;
  p.workingSet = ws;
  return p;
}

// Halves move away from zero, so 0.25 gives 0.3 and -0.25 gives -0.3. The double nearest 0.15 lies
// slightly below it, yet 0.2 is expected.
TEST(Counters, OneDecimalRoundingGoesHalfAwayFromZero) {
  const std::pair<double, double> cases[] = {
      {0.25, 0.3},  {0.15, 0.2},   {12.345, 12.3}, {7.85, 7.9}, {99.94, 99.9},
      {99.95, 100}, {-0.25, -0.3}, {0.04, 0},      {16, 16},    {1023.96, 1024},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(roundOneDecimal(x), want) << x;
}

TEST(Counters, ClampForcesIntoRangeThenRounds) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, double> cases[] = {
      {std::nan(""), 0}, {inf, 0},      {-inf, 0},   {-3, 0},   {-0.01, 0},
      {100.04, 100},     {99.95, 100},  {0.25, 0.3}, {0.04, 0}, {100, 100},
      {150, 100},        {42.46, 42.5}, {50, 50},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(clamp(x), want) << x;
}

TEST(Counters, SystemTimesPassThrough) {
  FakeOs os;
  os.sysTimes = SystemTimes{1, 2, 3};
  const auto t = readSystemTimes(os);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Idle, 1u);
  EXPECT_EQ(t->Kernel, 2u);
  EXPECT_EQ(t->User, 3u);
  os.sysTimes.reset();
  EXPECT_FALSE(readSystemTimes(os).has_value());
}

// Only a failed open leads to a second try with 0x1000. Process 50 opens but its times cannot be
// read, so it fails without a retry; process 30 loses only its memory figure, which becomes 0, and
// is still OK.
TEST(Counters, UsageFallsBackToLimitedRightsAndToleratesMemoryFailure) {
  FakeOs os;
  os.processes = {proc(10, 77, 500, 4096), proc(20, 88, 600, 8192), proc(30, 99, 700, 1),
                  proc(40, 0, 1, 0), proc(50, 0, 1, 0)};
  os.find(20)->openFullError = 5;
  os.find(30)->memoryError = 5;
  os.find(40)->openError = 5;
  os.find(50)->timesError = 5;
  struct Case {
    uint32_t pid;
    ProcessUsage want;
    std::vector<uint32_t> rights;
  };
  const Case cases[] = {
      {10, {77, 500, 4096, true}, {0x1410}},
      {20, {88, 600, 8192, true}, {0x1410, 0x1000}},
      {30, {99, 700, 0, true}, {0x1410}},
      {40, {0, 0, 0, false}, {0x1410, 0x1000}},
      {50, {0, 0, 0, false}, {0x1410}},
      {60, {0, 0, 0, false}, {0x1410, 0x1000}},  // not running
  };
  for (const auto& c : cases) {
    // The fake adds to this list at each open, so it is emptied to hold this case's calls alone.
    os.openCalls.clear();
    const ProcessUsage got = usageAndRAM(os, c.pid);
    EXPECT_EQ(got.OK, c.want.OK) << c.pid;
    EXPECT_EQ(got.Creation, c.want.Creation) << c.pid;
    EXPECT_EQ(got.Cpu, c.want.Cpu) << c.pid;
    EXPECT_EQ(got.WorkingSet, c.want.WorkingSet) << c.pid;
    std::vector<uint32_t> rights;
    for (const auto& [pid, access] : os.openCalls) {
      EXPECT_EQ(pid, c.pid);
      rights.push_back(access);
    }
    EXPECT_EQ(rights, c.rights) << c.pid;
  }
}

}  // namespace
}  // namespace pavenor
