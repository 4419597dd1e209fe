#pragma once
// What every fuzz target shares: an invariant check that stops the run with a report, and a
// controller over the scripted system whose data folder exists.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/controller.h"
#include "fakes/fake_os.h"

namespace pavenor::fuzzing {

// A broken invariant is a finding like a sanitizer report: print it and abort, so that
// libFuzzer saves the input.
inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

struct Rig {
  testing::FakeOs os;
  State state{"token", "/data/PavenorOptimizer"};
  Logger log{os};
  Controller c{state, os, log, 4};
  Rig() { os.directories.insert(state.folder); }
};

}  // namespace pavenor::fuzzing
