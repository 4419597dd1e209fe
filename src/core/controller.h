#pragma once

#include <cstdint>

#include "core/logger.h"
#include "core/state.h"
#include "os/os.h"

namespace pavenor {

// What the endpoints, the sampler and the tuning operations work with: the one state, the
// system it runs on, the log, and the logical processor count taken once at start.
struct Controller {
  State& state;
  Os& os;
  Logger& log;
  int64_t cores = 1;
};

}  // namespace pavenor
