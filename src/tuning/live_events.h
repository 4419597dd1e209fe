#pragma once
// What the running live's record is told about tuning: which profile or Discord mode was
// applied or restored, by whom, and whether it worked. Nothing when no record is kept.

#include <string>

#include "core/records.h"
#include "core/state.h"

namespace pavenor {

enum class TunedBy { Hand, Auto, Icon, Exit };

// State lock held. `kind` is "profile" or "discord".
void noteApplied(State& s, const char* kind, const std::string& name, TunedBy by, const Outcome& o);
// A restoration of everything; the names are those in force before it. The automatic one
// belongs to the live whose end started it.
void noteRestoredAll(State& s, const std::string& profile, const std::string& discord, TunedBy by,
                     const Outcome& o);
void noteRestoredDiscord(State& s, const std::string& discord, TunedBy by, const Outcome& o);

}  // namespace pavenor
