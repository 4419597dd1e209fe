#pragma once
// Ending the program: every change undone, then no change ever again. The exit endpoint and
// the system's requests to end (signals, the end of the session) share this one step.

#include "core/controller.h"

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

// "Restaurar tudo" by hand, state lock held: everything restored, and the automatic mode told,
// so that it leaves this live alone.
Outcome restoreByHand(Controller& c);

}  // namespace pavenor
