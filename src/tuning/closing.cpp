#include "tuning/closing.h"

#include <mutex>

#include "tuning/profiles.h"

namespace pavenor {

bool restoreAndClose(Controller& c, CloseWhen when) {
  std::lock_guard lock(c.state.mu);
  const bool ok = restoreAll(c).OK;
  if (ok || when == CloseWhen::Always) c.state.closing = true;
  return ok;
}

}  // namespace pavenor
