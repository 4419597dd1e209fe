#pragma once
// The automatic mode: while it is on, the stored profile and Discord mode are applied when a
// sample first finds LIVE Studio, and everything is restored when a sample finds it gone.
// The monitor only notices the change; the work runs on a worker of its own under the state
// lock, as a panel action does, since powercfg can take seconds.

#include <cstdint>
#include <functional>
#include <string>

#include "core/controller.h"
#include "core/records.h"

namespace pavenor {

class AutoMode {
 public:
  // Starts the worker; by default on a detached thread of its own.
  using Launch = std::function<void(std::function<void()>)>;
  static void launchThread(std::function<void()> task);

  explicit AutoMode(Controller& c, Launch launch = launchThread)
      : c_(c), launch_(std::move(launch)) {}

  // Told, state lock held, when an apply of `profile` succeeded (Apply) or a restore put back
  // changes that were pending (Restore). Set before the first sample.
  using Notice = std::function<void(AutoAction action, const std::string& profile)>;
  void onNotice(Notice notice) { notice_ = std::move(notice); }

  // After each stored sample, with the state lock held: its LivePID is the LIVE Studio instance
  // the sample followed, 0 when it found none. Queues the action the change calls for. A sample
  // made from no process snapshot shows no change.
  void observe(const Metrics& sample);

  // The worker: runs the queued actions one at a time, each under the state lock, until none
  // is left.
  void drain();

 private:
  void queue(AutoAction action);
  void run(AutoAction action);
  void report(const std::string& what, const Outcome& outcome);

  Controller& c_;
  Launch launch_;
  Notice notice_;
};

// A new setting taking effect, state lock held. Switching the mode off drops what is queued
// and forgets the samples seen, so that switching it on while LIVE Studio runs applies at the
// next sample.
void changeAutoSettings(State& s, const AutoSettings& settings);

// "Restaurar tudo" pressed by hand, state lock held: it wins over the automatic mode until
// LIVE Studio is started again.
void noteManualRestore(State& s);

}  // namespace pavenor
