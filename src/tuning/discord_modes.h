#pragma once
// Discord modes: Discord's processes held below normal while gaming, every original class
// journalled first; and their restoration.

#include <string>

#include "core/controller.h"
#include "core/records.h"

namespace pavenor {

// Each runs with the state lock held by the caller and never takes it.
Outcome applyDiscordProfile(Controller& c, const std::string& name, bool lowPriority);
Outcome restoreDiscord(Controller& c);

}  // namespace pavenor
