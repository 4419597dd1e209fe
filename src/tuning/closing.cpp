#include "tuning/closing.h"

#include <mutex>

#include "tuning/auto_mode.h"
#include "tuning/live_events.h"
#include "tuning/profiles.h"

namespace pavenor {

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

}  // namespace pavenor
