/*
 * Decides at each sample whether a full speed pass is due, and carries the refusals of one pass
 * into the next so that those processes are skipped. Losing the wish for full speed forgets both
 * the last pass and the refusals.
 */
#include "tuning/full_speed_watch.h"

#include <algorithm>

#include "core/journal.h"
#include "tuning/full_speed.h"

namespace pavenor {

void FullSpeedWatch::observe(const Metrics& sample) {
  State& s = c_.state;
  const bool wanted = fullSpeedWanted(c_);
  if (!wanted || s.closing || s.ending || !sample.Listed) {
    if (!wanted) {
      lastPass_.reset();
      refused_.clear();
    }
    return;
  }
  const auto now = c_.os.monotonicNow();
  const bool due = !lastPass_ || now - *lastPass_ >= kFullSpeedCheckPeriod ||
                   sample.LivePID != root_ || sample.LiveCount != members_;
  if (!due) return;
  lastPass_ = now;
  root_ = sample.LivePID;
  members_ = sample.LiveCount;
  const FullSpeedPass pass = keepFullSpeed(c_, refused_);
  // A PID that left the tree is forgotten, so a later process given that number gets its own try.
  std::erase_if(refused_, [&](uint32_t pid) {
    return std::find(pass.Tree.begin(), pass.Tree.end(), pid) == pass.Tree.end();
  });
  refused_.insert(refused_.end(), pass.Refused.begin(), pass.Refused.end());
  // A record that could not be saved left its process alone; the next pass tries again.
  if (pass.Unsaved) (void)saveJournal(c_);
  noteFullSpeed(s, pass.Set);
}

}  // namespace pavenor
