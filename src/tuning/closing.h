#pragma once
// Ending the program: every change undone, then no change ever again. The exit endpoint and
// the system's requests to end (signals, the end of the session) share this one step.

#include <chrono>

#include "core/controller.h"
#include "tuning/live_events.h"

namespace pavenor {

// The refusal of any change once the program is ending.
inline constexpr const char* kClosingRefusal =
    "O programa está encerrando; nenhuma alteração foi feita.";

enum class CloseWhen {
  Restored,  // only when everything was put back (the panel's exit keeps running otherwise)
  Always,    // the system ends the program anyway; what is left stays in the journal
};

// Takes the state lock, runs restoreAll and, under the same hold, marks the state closing as
// `when` says, so that no tuning operation can slip in between. Gives restoreAll's ok flag.
bool restoreAndClose(Controller& c, CloseWhen when);

// What the session waits for, shown by the system while the program puts things back.
inline constexpr const char* kSessionEndReason = "Restaurando o plano de energia e as prioridades";

// How long an end that the system limits in time waits for the state lock. A tuning operation
// in progress sees `ending` and makes no further change to the power plan, so it lets go after
// at most the powercfg run it is in.
inline constexpr std::chrono::milliseconds kEndLockWait{2500};

// Whether anything is left to put back; a state busy with a tuning operation counts as yes.
bool changesPending(State& s);

// The end the system asks for, always closing the state when the lock was taken:
// - Asked: restoreAndClose, waiting for the lock as long as it takes;
// - ProgramClosed: the same restoration, with the lock waited for kEndLockWait at most;
// - SessionEnding: the power plan first (it is machine-wide and survives the reboot), set at
//   once without reading the active one; then the priorities, of processes the session is
//   ending anyway. With the lock not taken in time, nothing is done.
// What could not be put back stays in the journal for the next start.
void closeForEnd(Controller& c, EndKind kind);

// "Restaurar tudo" by hand (the panel's or the icon's, as `by` says), state lock held: everything
// restored, and the automatic mode told, so that it leaves this live alone.
Outcome restoreByHand(Controller& c, TunedBy by);

}  // namespace pavenor
