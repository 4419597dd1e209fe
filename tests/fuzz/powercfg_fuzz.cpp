// powercfg's output: the active plan, the plan list, and a plan identifier read back from an
// edited journal, which must never reach the command line unless it is one GUID.
#include <algorithm>
#include <cctype>

#include "fuzz_support.h"
#include "tuning/power.h"

using namespace pavenor;

namespace {

bool guidShaped(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzzing::asText(data, size));
  testing::FakeOs os;
  os.childResults["powercfg.exe"] = {ChildResult{false, 0, text}};

  if (const auto active = currentPowerGUID(os)) {
    fuzzing::require(guidShaped(*active), "the active plan is one GUID");
    fuzzing::require(std::none_of(active->begin(), active->end(), ::isupper), "in lower case");
  }
  (void)highPlanAvailable(os);

  os.childCalls.clear();
  const bool set = setPowerGUID(os, text).has_value();
  fuzzing::require(os.childCalls.empty() || guidShaped(text), "only a GUID reaches powercfg");
  fuzzing::require(!set || os.childCalls.size() == 1, "an activation runs powercfg once");
  return 0;
}
