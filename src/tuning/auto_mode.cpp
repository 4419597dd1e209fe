#include "tuning/auto_mode.h"

#include <mutex>
#include <thread>

#include "tuning/discord_modes.h"
#include "tuning/live_events.h"
#include "tuning/profiles.h"

namespace pavenor {

void AutoMode::launchThread(std::function<void()> task) {
  std::thread(std::move(task)).detach();
}

void AutoMode::observe(const Metrics& sample) {
  State& s = c_.state;
  AutoTrack& t = s.autoTrack;
  if (!s.autoSettings.Enabled || !sample.Listed) return;
  const uint32_t livePID = sample.LivePID;
  const uint32_t before = t.LivePID;
  t.LivePID = livePID;
  if (livePID == 0) {
    if (before != 0) {
      t.Held = false;
      queue(AutoAction::Restore);
    }
    return;
  }
  if (before == 0) {
    t.Held = false;
    queue(AutoAction::Apply);
  } else if (livePID != before && !t.Held) {
    // Another instance took over within one sample: it gets the profile too.
    queue(AutoAction::Apply);
  }
}

void AutoMode::queue(AutoAction action) {
  AutoTrack& t = c_.state.autoTrack;
  // Only the latest change matters: a restore that has not run yet is pointless once LIVE
  // Studio is back, and an apply is pointless once it is gone.
  t.Pending = action;
  if (t.Running) return;
  t.Running = true;
  try {
    launch_([this] { drain(); });
  } catch (...) {
    // No thread could be started: nothing runs, so the next change may try again.
    t.Running = false;
  }
}

void AutoMode::drain() {
  for (;;) {
    std::lock_guard lock(c_.state.mu);
    AutoTrack& t = c_.state.autoTrack;
    const AutoAction action = t.Pending;
    t.Pending = AutoAction::None;
    if (action == AutoAction::None) {
      t.Running = false;
      return;
    }
    run(action);
  }
}

void AutoMode::run(AutoAction action) {
  // Nothing is started once the program is ending.
  if (c_.state.closing || c_.state.stop.fired()) return;
  const AutoSettings settings = c_.state.autoSettings;
  if (action == AutoAction::Restore) {
    const AppliedProfile profile = c_.state.profile;
    const DiscordProfile discord = c_.state.discordProfile;
    const bool pending = c_.state.journal.pending();
    const Outcome restored = restoreAll(c_);
    noteRestoredAll(c_.state, profile.Name, discord.Name, TunedBy::Auto, restored);
    report("restore all", restored);
    if (notice_ && pending && restored.OK) notice_(action, "");
    return;
  }
  const AppliedProfile& p = settings.Profile;
  forgetEndedSelection(c_);
  const Outcome applied = applyProfile(c_, p.Name, p.Boost, p.Power);
  noteApplied(c_.state, "profile", p.Name, TunedBy::Auto, applied);
  report("profile " + p.Name, applied);
  if (notice_ && applied.OK) notice_(action, p.Name);
  const DiscordProfile& d = settings.Discord;
  const Outcome mode = applyDiscordProfile(c_, d.Name, d.LowPriority);
  noteApplied(c_.state, "discord", d.Name, TunedBy::Auto, mode);
  report("Discord mode " + d.Name, mode);
}

void AutoMode::report(const std::string& what, const Outcome& outcome) {
  std::string line = "automatic mode, " + what + ": " + outcome.Message;
  if (!outcome.Warning.empty()) line += " " + outcome.Warning;
  c_.log.log(line);
}

void changeAutoSettings(State& s, const AutoSettings& settings) {
  s.autoSettings = settings;
  if (!settings.Enabled) {
    s.autoTrack.LivePID = 0;
    s.autoTrack.Held = false;
    s.autoTrack.Pending = AutoAction::None;
  }
}

void noteManualRestore(State& s) {
  AutoTrack& t = s.autoTrack;
  if (t.LivePID != 0) t.Held = true;
  if (t.Pending == AutoAction::Apply) t.Pending = AutoAction::None;
}

}  // namespace pavenor
