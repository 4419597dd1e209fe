/*
 * Checks how GPU load is obtained in two ways: from the JSON printed by a PowerShell child
 * process, and from performance counter instances whose names carry the process and engine.
 * Parsing and summing keep raw figures, negatives and sums over 100 included. Rounding to one
 * decimal and capping to 0 to 100 come later, when a record or a tree's share is made. The last
 * test ties the two ways together by requiring the same record from the same figures.
 */
#include "sampling/gpu.h"

#include <gtest/gtest.h>

#include <limits>

#include "fakes/fake_os.h"

namespace pavenor {
namespace {

using testing::exited;
using testing::FakeOs;

// 42.46 is rounded to 42.5 and 130 is capped at 100. The arguments are checked one by one because
// the command is fixed, with no part taken from input.
TEST(Gpu, SuccessRunsTheFixedCommandAndClamps) {
  FakeOs os;
  os.childResults["powershell.exe"] = {exited(0, "{\"usage3d\":42.46,\"encode\":130}\r\n")};
  const GPUData d = collectGPU(os);
  EXPECT_EQ(d, (GPUData{true, true, 42.5, 100,
                        "Estimativa agregada dos contadores WDDM (não equivale ao uso total da "
                        "placa).",
                        "2026-03-14T21:07:45-03:00"}));
  ASSERT_EQ(os.childCalls.size(), 1u);
  EXPECT_EQ(os.childCalls[0].program, "powershell.exe");
  ASSERT_EQ(os.childCalls[0].args.size(), 4u);
  EXPECT_EQ(os.childCalls[0].args[0], "-NoProfile");
  EXPECT_EQ(os.childCalls[0].args[1], "-NonInteractive");
  EXPECT_EQ(os.childCalls[0].args[2], "-Command");
  // Searching backwards from position 0 can only match at the start, so this tests the beginning
  // of the script and leaves the rest free to change.
  EXPECT_EQ(os.childCalls[0].args[3].rfind("$ErrorActionPreference='Stop'; $x=Get-CimInstance", 0),
            0u);
  EXPECT_EQ(os.childCalls[0].limit, std::chrono::milliseconds(7000));
}

TEST(Gpu, FailureRecords) {
  // Two kinds of failure: the child did not finish properly, or it did and its output was no use.
  // Both leave the figures at 0 and the time empty, and only the sentence differs.
  const GPUData unavailable{
      true, false, 0, 0, "Contadores WDDM indisponíveis neste PC (leitura opcional).", ""};
  const GPUData unreadable{true, false, 0, 0, "Dados GPU não puderam ser interpretados.", ""};
  struct Case {
    const char* what;
    std::optional<std::expected<ChildResult, Error>> run;  // none: nothing scripted, start fails
    GPUData want;
  };
  // The non-zero exit and the timeout both come with valid JSON, which shows that the output of a
  // failed run is not used. A warning before the object or text after it makes the whole output
  // unreadable; no attempt is made to cut the JSON out.
  const Case cases[] = {
      {"cannot start", std::nullopt, unavailable},
      {"start error", std::unexpected(Error::text("fork/exec: denied")), unavailable},
      {"non-zero exit", exited(1, "{\"usage3d\":1,\"encode\":1}"), unavailable},
      {"timed out", ChildResult{true, 0, "{\"usage3d\":1,\"encode\":1}"}, unavailable},
      {"warning before the JSON", exited(0, "WARNING: slow\r\n{\"usage3d\":1,\"encode\":2}"),
       unreadable},
      {"text after the JSON", exited(0, "{\"usage3d\":1,\"encode\":2} done"), unreadable},
      {"empty output", exited(0, ""), unreadable},
      {"not an object", exited(0, "[1,2]"), unreadable},
      {"a string value", exited(0, "{\"usage3d\":\"12\",\"encode\":2}"), unreadable},
  };
  for (const auto& c : cases) {
    FakeOs os;
    if (c.run) os.childResults["powershell.exe"] = {*c.run};
    EXPECT_EQ(collectGPU(os), c.want) << c.what;
  }
}

TEST(Gpu, OutputParsing) {
  struct Case {
    const char* output;
    std::optional<std::pair<double, double>> want;
  };
  // The expected pair is 3D first, then encode, whatever the order in the text. A missing or null
  // figure becomes 0, keys match in any letter case and unknown keys are ignored. A figure of
  // another type, or anything but one complete object, rejects the output. -4 and 1000 pass
  // unchanged, since capping is not the parser's work.
  const Case cases[] = {
      {"{\"usage3d\":12.5,\"encode\":3}", std::pair{12.5, 3.0}},
      {" \r\n\t{\"encode\":7,\"usage3d\":0}\r\n", std::pair{0.0, 7.0}},
      {"{\"usage3d\":12.5}", std::pair{12.5, 0.0}},
      {"{}", std::pair{0.0, 0.0}},
      {"{\"usage3d\":5,\"encode\":6,\"other\":\"x\"}", std::pair{5.0, 6.0}},
      {"{\"Usage3D\":5,\"ENCODE\":6}", std::pair{5.0, 6.0}},
      {"{\"usage3d\":null,\"encode\":6}", std::pair{0.0, 6.0}},
      {"{\"usage3d\":-4,\"encode\":1e3}", std::pair{-4.0, 1000.0}},
      {"{\"usage3d\":true}", std::nullopt},
      {"{\"encode\":{}}", std::nullopt},
      {"null", std::nullopt},
      {"42", std::nullopt},
      {"{\"usage3d\":1", std::nullopt},
      {"{\"usage3d\":1}{}", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parseGpuOutput(c.output);
    // Stops the test on a mismatch, so the values below are compared only when both sides have
    // one.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.output;
    if (got) {
      EXPECT_EQ(got->Usage3D, c.want->first) << c.output;
      EXPECT_EQ(got->Encode, c.want->second) << c.output;
    }
  }
}

TEST(Gpu, NegativeAndUnreadableFiguresClampToZero) {
  FakeOs os;
  // 99.95 is under the cap and reaches 100 through rounding alone, while -4 is raised to 0. An odd
  // figure does not make the record unavailable.
  os.childResults["powershell.exe"] = {exited(0, "{\"usage3d\":-4,\"encode\":99.95}")};
  const GPUData d = collectGPU(os);
  EXPECT_TRUE(d.Available);
  EXPECT_EQ(d.Usage3D, 0);
  EXPECT_EQ(d.VideoEncode, 100);
}

TEST(Gpu, EnginePidFromInstanceNames) {
  struct Case {
    const char* name;
    std::optional<uint32_t> want;
  };
  // The number must be plain digits, fit in 32 bits and be followed by an underscore. 4294967295
  // is the last one accepted, and 0 is a valid result distinct from no result.
  const Case cases[] = {
      {"pid_1234_luid_0x00000000_0x0000A18D_phys_0_eng_0_engtype_3D", 1234},
      {"PID_1234_LUID_0x00000000_0x0000A18D_PHYS_0_ENG_0_ENGTYPE_3D", 1234},
      {"pid_0_luid_0x00000000_0x0000A18D_phys_0_eng_3_engtype_Copy", 0},
      {"pid_4294967295_luid_0x0_0x1_phys_0_eng_0_engtype_3D", 4294967295u},
      {"pid_4294967296_luid_0x0_0x1_phys_0_eng_0_engtype_3D", std::nullopt},  // over 32 bits
      {"pid_99999999999999999999_luid_0x0_engtype_3D", std::nullopt},
      {"pid__luid_0x0_0x1_phys_0_eng_0_engtype_3D", std::nullopt},  // no digits
      {"pid_12a_luid_0x0_engtype_3D", std::nullopt},                // not followed by "_"
      {"pid_1234", std::nullopt},                                   // cut short
      {"pid_-5_luid_0x0_engtype_3D", std::nullopt},
      {"luid_0x00000000_0x0000A18D_phys_0_eng_0_engtype_3D", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(enginePid(c.name), c.want) << c.name;
}

TEST(Gpu, EngineSumsFromInstanceTables) {
  // The PID is passed as text so that a case can build a malformed name, such as "x1" or an empty
  // one.
  const auto engine = [](const char* pid, const char* type) {
    return std::string("pid_") + pid + "_luid_0x00000000_0x0000A18D_phys_0_eng_0_engtype_" + type;
  };
  struct Case {
    const char* what;
    std::vector<CounterSample> instances;
    bool found;
    GpuShare total;
    std::vector<GpuProcessLoad> processes;
  };
  // In the mixed case 3D is 12.5 + 7.25 + 1 = 20.75 and encode is 30 + 4 = 34, with PID 20 holding
  // 7.25 + 1 = 8.25. Samples of other engines neither add to the sums nor count as found. With a
  // malformed PID the load joins the total, 40 + 1 = 41, but has no process to go to. A NaN or
  // infinity has to become 0, or it would spoil the sums it is added to.
  const Case cases[] = {
      {"nothing", {}, false, {}, {}},
      {"only other engines",
       {{engine("10", "Copy"), 50}, {engine("10", "VideoDecode"), 30}},
       false,
       {},
       {}},
      {"3D and encode per process, others left out",
       {{engine("10", "3D"), 12.5},
        {engine("10", "VideoEncode"), 30},
        {engine("10", "Copy"), 99},
        {engine("20", "3D"), 7.25},
        {engine("20", "3D"), 1},  // a second 3D engine of the same process
        {engine("30", "VideoEncode"), 4}},
       true,
       {20.75, 34},
       {{10, {12.5, 30}}, {20, {8.25, 0}}, {30, {0, 4}}}},
      {"letter case ignored",
       {{"PID_7_LUID_0X0_0X1_PHYS_0_ENG_0_ENGTYPE_3D", 5},
        {"pid_8_luid_0x0_0x1_phys_0_eng_1_ENGTYPE_videoencode", 6}},
       true,
       {5, 6},
       {{7, {5, 0}}, {8, {0, 6}}}},
      {"a malformed pid counts in the total only",
       {{engine("x1", "3D"), 40}, {engine("", "VideoEncode"), 3}, {engine("5", "3D"), 1}},
       true,
       {41, 3},
       {{5, {1, 0}}}},
      {"sums over 100 and negatives are kept for the cap",
       {{engine("1", "3D"), 80}, {engine("2", "3D"), 70}, {engine("3", "VideoEncode"), -5}},
       true,
       {150, -5},
       {{1, {80, 0}}, {2, {70, 0}}, {3, {0, -5}}}},
      {"values that are not finite count as 0",
       {{engine("1", "3D"), std::numeric_limits<double>::quiet_NaN()},
        {engine("1", "VideoEncode"), std::numeric_limits<double>::infinity()},
        {engine("1", "3D"), 2}},
       true,
       {2, 0},
       {{1, {2, 0}}}},
  };
  for (const auto& c : cases) {
    const GpuEngineSums got = sumGpuEngines(c.instances);
    EXPECT_EQ(got.Found, c.found) << c.what;
    EXPECT_EQ(got.Total, c.total) << c.what;
    EXPECT_EQ(got.Processes, c.processes) << c.what;
  }
}

TEST(Gpu, ShareOfATreeIsCappedLikeTheTotals) {
  const std::vector<GpuProcessLoad> loads = {
      {10, {12.34, 30}}, {20, {70, 0.04}}, {30, {50, 90}}, {40, {-8, 2}}};
  struct Case {
    const char* what;
    std::vector<uint32_t> pids;
    GpuShare want;
  };
  // The cap applies to the sum, not to each process. For 20 and 30, 3D is 70 + 50 = 120, cut to
  // 100, and encode is 90.04, rounded to 90. For the four together, the -8 still counts before the
  // cap: 124.34 becomes 100.
  const Case cases[] = {
      {"no tree", {}, {0, 0}},
      {"one process, rounded", {10}, {12.3, 30}},
      {"a process without engines adds nothing", {10, 99}, {12.3, 30}},
      {"sum over 100 capped", {20, 30}, {100, 90}},
      {"negative sum clamped", {40}, {0, 2}},
      {"every process", {40, 30, 20, 10}, {100, 100}},
  };
  for (const auto& c : cases) EXPECT_EQ(shareOf(loads, c.pids), c.want) << c.what;
}

TEST(Gpu, InProcessRecordMatchesThePowerShellOne) {
  FakeOs os;
  os.childResults["powershell.exe"] = {exited(0, "{\"usage3d\":42.46,\"encode\":130}")};
  // Comparing whole records covers the time as well, which works because the fake clock gives both
  // sides the same moment.
  EXPECT_EQ(gpuRecord(GpuShare{42.46, 130}, os.localNow()), collectGPU(os));
}

}  // namespace
}  // namespace pavenor
