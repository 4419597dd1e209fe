// /proc file texts: the first byte picks the reader (stat, statm, meminfo, the cpu line).
#include "fuzz_support.h"
#include "os/proc_linux.h"

using namespace pavenor;

namespace {

bool hasLongNumber(std::string_view text, size_t digits) {
  size_t run = 0;
  for (char ch : text) {
    run = (ch >= '0' && ch <= '9') ? run + 1 : 0;
    if (run >= digits) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzzing::asText(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      proc::StatFields f;
      if (proc::parseStat(text, f)) {
        fuzzing::require(f.comm.size() <= text.size(), "the name comes from the text");
      }
      break;
    }
    case 1: {
      uint64_t pages = 0;
      (void)proc::parseStatm(text, pages);
      break;
    }
    case 2: {
      MemoryStatus m;
      (void)proc::parseMeminfo(text, m);
      break;
    }
    default: {
      SystemTimes t;
      // Counters of 13 digits or more (thousands of CPU-years) wrap the 100-ns sums; the
      // kernel cannot report them, so the relation is checked below that.
      if (proc::parseCpuLine(text, t) && !hasLongNumber(text, 13)) {
        fuzzing::require(t.Kernel >= t.Idle, "kernel time holds idle time");
      }
      break;
    }
  }
  return 0;
}
