// The GPU command's output, as collectGPU receives it from the child process.
#include "fuzz_support.h"
#include "sampling/gpu.h"

using namespace pavenor;

// The input stands in for everything kGpuProgram prints, in a FakeOs built anew so no state
// carries between inputs; whatever the bytes, collectGPU must return a consistent reading.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::FakeOs os;
  os.childResults[kGpuProgram] = {ChildResult{false, 0, std::string(fuzzing::asText(data, size))}};
  const GPUData d = collectGPU(os);
  fuzzing::require(d.Enabled, "a reading is always marked enabled");
  if (d.Available) {
    fuzzing::require(d.Usage3D >= 0 && d.Usage3D <= 100, "3D usage is a percentage");
    fuzzing::require(d.VideoEncode >= 0 && d.VideoEncode <= 100, "encoding is a percentage");
  } else {
    // A figure read before the rest proved unusable must not remain beside a false Available.
    fuzzing::require(d.Usage3D == 0 && d.VideoEncode == 0, "no figures without a reading");
  }
  return 0;
}
