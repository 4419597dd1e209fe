#pragma once
// Keeps the LIVE Studio tree at full speed between profile applications: the system may put a
// process back into efficiency mode minutes after it was taken out, and the tree gains members
// (browser sources, helpers) while a live runs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/controller.h"
#include "core/records.h"

namespace pavenor {

inline constexpr std::chrono::seconds kFullSpeedCheckPeriod{30};

class FullSpeedWatch {
 public:
  explicit FullSpeedWatch(Controller& c) : c_(c) {}

  // After each stored sample, state lock held. While full speed is wanted, a pass (see
  // keepFullSpeed) runs at the first sample, every kFullSpeedCheckPeriod after the last one, and
  // at once when the followed tree has another root or another size; the journal is saved when
  // the pass changed it. A process that refused is not tried again while it stays in the tree
  // (an elevated or protected process stays so; each try would write the journal twice). Nothing
  // is ever restored here: that is the restorations' work.
  void observe(const Metrics& sample);

 private:
  Controller& c_;
  std::optional<std::chrono::nanoseconds> lastPass_;  // none while full speed is not wanted
  uint32_t root_ = 0;
  int64_t members_ = 0;
  std::vector<uint32_t> refused_;  // PIDs of the tree that refused at an earlier pass
};

}  // namespace pavenor
