#include "tuning/closing.h"

#include <mutex>
#include <utility>

#include "core/journal.h"
#include "tuning/auto_mode.h"
#include "tuning/live_events.h"
#include "tuning/power.h"
#include "tuning/profiles.h"

namespace pavenor {

namespace {

constexpr std::chrono::milliseconds kLockPoll{20};

bool lockWithin(Controller& c, std::unique_lock<StateMutex>& lock,
                std::chrono::milliseconds limit) {
  const auto deadline = c.os.monotonicNow() + limit;
  while (!lock.try_lock()) {
    if (c.os.monotonicNow() >= deadline) return false;
    c.os.sleepFor(kLockPoll);
  }
  return true;
}

// The plan the journal holds, set without first reading the active one: one powercfg run. A
// plan that could not be set is given back, kept out of the journal so that the restoration
// that follows does not spend two more runs on it.
std::string restorePowerAtOnce(Controller& c) {
  auto& j = c.state.journal;
  if (j.OriginalPower.empty()) return {};
  if (auto set = setPowerGUID(c.os, j.OriginalPower); !set) {
    c.log.log("end of session: power plan not restored: " + set.error().Message);
    return std::exchange(j.OriginalPower, {});
  }
  j.OriginalPower.clear();
  (void)(j.pending() ? saveJournal(c) : clearJournal(c));
  return {};
}

}  // namespace

bool restoreAndClose(Controller& c, CloseWhen when) {
  std::lock_guard lock(c.state.mu);
  noteManualRestore(c.state);  // the automatic mode leaves this live alone from here on
  const AppliedProfile profile = c.state.profile;
  const DiscordProfile discord = c.state.discordProfile;
  const Outcome restored = restoreAll(c);
  noteRestoredAll(c.state, profile.Name, discord.Name, TunedBy::Exit, restored);
  const bool ok = restored.OK;
  if (ok || when == CloseWhen::Always) c.state.closing = true;
  return ok;
}

bool changesPending(State& s) {
  std::unique_lock lock(s.mu, std::try_to_lock);
  return !lock.owns_lock() || s.journal.pending();
}

void closeForEnd(Controller& c, EndKind kind) {
  if (kind == EndKind::Asked) {
    (void)restoreAndClose(c, CloseWhen::Always);
    return;
  }
  c.state.ending = true;
  std::unique_lock lock(c.state.mu, std::defer_lock);
  if (!lockWithin(c, lock, kEndLockWait)) {
    c.log.log("end of session: state busy, changes left in the journal");
    return;
  }
  noteManualRestore(c.state);
  c.state.closing = true;
  std::string unrestoredPower;
  const AppliedProfile profile = c.state.profile;
  const DiscordProfile discord = c.state.discordProfile;
  if (kind == EndKind::SessionEnding) unrestoredPower = restorePowerAtOnce(c);
  const Outcome restored = restoreAll(c);
  noteRestoredAll(c.state, profile.Name, discord.Name, TunedBy::Exit, restored);
  if (!unrestoredPower.empty()) {
    c.state.journal.OriginalPower = unrestoredPower;
    (void)saveJournal(c);
  }
}

Outcome restoreByHand(Controller& c, TunedBy by) {
  noteManualRestore(c.state);
  const AppliedProfile profile = c.state.profile;
  const DiscordProfile discord = c.state.discordProfile;
  Outcome o = restoreAll(c);
  noteRestoredAll(c.state, profile.Name, discord.Name, by, o);
  return o;
}

}  // namespace pavenor
