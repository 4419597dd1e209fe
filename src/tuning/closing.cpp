#include "tuning/closing.h"

#include <mutex>

#include "tuning/auto_mode.h"
#include "tuning/profiles.h"

namespace pavenor {

bool restoreAndClose(Controller& c, CloseWhen when) {
  std::lock_guard lock(c.state.mu);
  noteManualRestore(c.state);  // the automatic mode leaves this live alone from here on
  const bool ok = restoreAll(c).OK;
  if (ok || when == CloseWhen::Always) c.state.closing = true;
  return ok;
}

Outcome restoreByHand(Controller& c) {
  noteManualRestore(c.state);
  return restoreAll(c);
}

}  // namespace pavenor
