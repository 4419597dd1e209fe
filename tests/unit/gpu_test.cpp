#include "sampling/gpu.h"

#include <gtest/gtest.h>

#include "fakes/fake_os.h"

namespace pavenor {
namespace {

using testing::FakeOs;

ChildResult exited(int status, std::string output) {
  return ChildResult{false, status, std::move(output)};
}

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
  EXPECT_EQ(os.childCalls[0].args[3].rfind("$ErrorActionPreference='Stop'; $x=Get-CimInstance", 0),
            0u);
  EXPECT_EQ(os.childCalls[0].limit, std::chrono::milliseconds(7000));
}

TEST(Gpu, FailureRecords) {
  const GPUData unavailable{
      true, false, 0, 0, "Contadores WDDM indisponíveis neste PC (leitura opcional).", ""};
  const GPUData unreadable{true, false, 0, 0, "Dados GPU não puderam ser interpretados.", ""};
  struct Case {
    const char* what;
    std::optional<std::expected<ChildResult, Error>> run;  // none: nothing scripted, start fails
    GPUData want;
  };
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
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.output;
    if (got) {
      EXPECT_EQ(got->Usage3D, c.want->first) << c.output;
      EXPECT_EQ(got->Encode, c.want->second) << c.output;
    }
  }
}

TEST(Gpu, NegativeAndUnreadableFiguresClampToZero) {
  FakeOs os;
  os.childResults["powershell.exe"] = {exited(0, "{\"usage3d\":-4,\"encode\":99.95}")};
  const GPUData d = collectGPU(os);
  EXPECT_TRUE(d.Available);
  EXPECT_EQ(d.Usage3D, 0);
  EXPECT_EQ(d.VideoEncode, 100);
}

}  // namespace
}  // namespace pavenor
