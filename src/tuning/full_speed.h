#pragma once
// Full speed for the followed LIVE Studio tree: while the switch is on and a LIVE Studio profile
// is in force, every process of the tree is taken out of the system's power throttling (Windows'
// efficiency mode: low clock on efficiency cores, timer requests ignored while hidden). Each
// process is journalled before it is changed, like every other setting, with the throttling it
// had, and every restoration hands it back as it was.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/controller.h"
#include "os/os.h"

namespace pavenor {

// What the program sets: throttling of both kinds controlled, and off.
inline constexpr PowerThrottling kFullSpeed{
    kThrottleExecutionSpeed | kThrottleIgnoreTimerResolution, 0};
// The same without the timer flag, which builds before Windows 11 refuse (the whole call answers
// ERROR_INVALID_PARAMETER).
inline constexpr PowerThrottling kFullSpeedWithoutTimer{kThrottleExecutionSpeed, 0};
// Restoring a process whose throttling could not be read: the decision goes back to the system.
inline constexpr PowerThrottling kSystemDecides{0, 0};

// The refusal of the switch where the system has no power throttling to set.
inline constexpr const char* kFullSpeedUnsupported =
    "Velocidade máxima disponível apenas no Windows.";

// The switch is on (as settings.json keeps it) where the system has power throttling to set.
// State lock held.
bool fullSpeedOn(const Controller& c);
// The same, and a LIVE Studio profile with a switch on is in force. State lock held.
bool fullSpeedWanted(const Controller& c);

// One pass over the followed tree and the journalled processes.
struct FullSpeedPass {
  int Held = 0;  // processes of the tree at full speed after the pass
  int Set = 0;  // of them, set by this pass: new members, or put back after the system changed them
  bool Unsaved = false;                // the journal changed after its last save
  std::vector<std::string> Sentences;  // one per process that refused, with its PID
  std::vector<uint32_t> Refused;       // their PIDs
  std::vector<uint32_t> Tree;          // the followed tree as the pass found it
  std::optional<Error> SaveFailed;     // a process's record could not be saved: the pass stopped
};

// State lock held. Journalled processes that still run are read back and put back when the
// system has changed them (where the state cannot be read, set again); those that ended, or
// whose PID now names another process, leave the journal. Then every member of the followed tree
// without a record is recorded, the journal saved, and only then changed; one already at full
// speed is left alone and unrecorded, and one that refuses is reported and unrecorded. Members
// whose PIDs are in `skip` (refused before) are not tried again.
FullSpeedPass keepFullSpeed(Controller& c, const std::vector<uint32_t>& skip = {});

struct RestoredThrottling {
  bool Restored = false;               // at least one process was handed back
  std::vector<std::string> Sentences;  // one per entry that could not be resolved
};

// State lock held. Each journalled process that is still the recorded instance gets back the
// throttling recorded for it, or the system's own decision where none could be read; an entry
// leaves the journal once handed back, once its process has ended or its PID names another one,
// or when the system has no power throttling to set at all. The caller saves the journal.
RestoredThrottling restoreFullSpeed(Controller& c);

// The switch turned on or off, state lock held, after the caller kept it in settings.json: while a
// profile is in force the tree is taken to full speed at once, and turned off, what it set is
// handed back at once (with no profile in force there is nothing to do but remember it). Gives what
// could not be done, as sentences joined with one blank; empty when everything was.
std::string switchFullSpeed(Controller& c, bool on);

// " 3 processos do LIVE Studio em velocidade máxima." (the singular for one); empty for none.
std::string fullSpeedSentence(int held);

// The running live's record is told, as the count of processes a pass set.
void noteFullSpeed(State& s, int set);

}  // namespace pavenor
