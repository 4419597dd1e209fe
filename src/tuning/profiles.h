#pragma once
// LIVE Studio profiles: the followed instance above normal and the High performance plan,
// every change journalled before it is made; and the restorations that undo them.

#include <string>
#include <vector>

#include "core/controller.h"
#include "core/records.h"

namespace pavenor {

struct RestoredPriorities {
  bool Restored = false;               // at least one class was put back
  std::vector<std::string> Sentences;  // one per entry that could not be resolved
};

// Each runs with the state lock held by the caller and never takes it.

// Before a profile is applied: a followed PID that is no longer a LIVE Studio process is
// forgotten (selected becomes 0).
void forgetEndedSelection(Controller& c);
Outcome applyProfile(Controller& c, const std::string& name, bool boost, bool power);
RestoredPriorities restorePriorities(Controller& c);
Outcome restore(Controller& c);
Outcome restoreAll(Controller& c);

std::string joinSentences(const std::vector<std::string>& parts, const std::string& sep);

}  // namespace pavenor
