#pragma once
// Priority classes changed only on the process instance that was identified: the creation time
// is read again through the very handle that makes the change, so a PID that has since been
// given to another program is refused.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/journal.h"
#include "os/os.h"

namespace pavenor {

inline constexpr uint32_t kNormalPriorityClass = 0x20;
inline constexpr uint32_t kBelowNormalPriorityClass = 0x4000;
inline constexpr uint32_t kAboveNormalPriorityClass = 0x8000;

// One process instance as read now: its creation time (100 ns since 1601) and class.
struct Identity {
  uint64_t Started = 0;
  uint32_t Priority = 0;
};

// Errors keep the system code beneath their text ("não foi possível acessar o processo ...",
// "GetProcessTimes: ...", "GetPriorityClass: ...").
std::expected<Identity, Error> processIdentity(Os& os, uint32_t pid);

// Sets the class of the instance (pid, started). Refused with "processo reiniciado: prioridade
// não modificada" when the PID now names another instance; a refused change is "sem permissão
// para prioridade: ..." with the system code beneath. With `exact` (recorded thread priorities)
// those are put back instead of the class; threads started since take the main thread's value.
// What the system shows afterwards on the same handle, where it can be read, must be what was
// asked; anything else is refused (access denied beneath): a system may grant less silently.
std::expected<void, Error> setPriorityChecked(Os& os, uint32_t pid, uint64_t started,
                                              uint32_t priorityClass,
                                              const std::vector<ThreadPriority>* exact = nullptr);

// Before the first change of an instance to `toClass`: whether this program could put it back to
// `now` (its exact thread priorities where given) afterwards, where the system bounds the values
// it may set (a normal user on Linux may raise nice values, never lower them again). Refused with
// "sem permissão para restaurá-la depois; ..." when it could not.
std::expected<void, Error> checkWayBack(Os& os, uint32_t pid, uint32_t toClass, const Identity& now,
                                        const std::optional<std::vector<ThreadPriority>>& threads);

// Whether the recorded instance of `entry`, now at `currentClass`, is back where it was: every
// thread at its recorded value where `exact` holds them, else its class.
bool atRecordedPriority(Os& os, const BackupPriority& entry, uint32_t currentClass,
                        const std::vector<ThreadPriority>* exact);

// The exact thread priorities of the instance (pid, started), where the system keeps them;
// nullopt there is none, or they cannot be read (the class is then all that is restored).
std::optional<std::vector<ThreadPriority>> readThreadPriorities(Os& os, uint32_t pid,
                                                                uint64_t started);

// The error says that no process has this PID any more (the only failure after which a recorded
// instance may be forgotten: access denied, too many open files and the like say nothing).
bool processGone(const Error& err);

// The user's sentence for a failure of the two above: access denied (found by code) suggests
// running as administrator; anything else repeats the error's text.
std::string explainPriorityError(uint32_t pid, const Error& err);

}  // namespace pavenor
