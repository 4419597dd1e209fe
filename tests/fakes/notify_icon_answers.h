#pragma once
// What Explorer answers to the notification icon's requests, for the stand-ins of the shell: it
// keeps the icons added, by window and id; adding one it holds is refused ("already exists"),
// and modifying, deleting, focusing or setting the version of one it does not hold is refused.
// It can also refuse adds without keeping the icon (not ready yet, as at log-on), keep the icon
// of an add yet answer FALSE (the caller's wait ran out first), and refuse version 4 (a shell
// that knows only the older callbacks).

// windows.h first: the other system headers rely on its types.
#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <set>
#include <utility>

namespace pavenor::testing {

struct NotifyIconAnswers {
  std::set<std::pair<intptr_t, UINT>> held;
  int refuseAdds = 0;
  int lateAdds = 0;
  bool refuseVersion = false;

  bool holds(intptr_t window, UINT id) const { return held.contains({window, id}); }

  bool answer(DWORD request, intptr_t window, UINT id) {
    const std::pair<intptr_t, UINT> key{window, id};
    const bool holding = held.contains(key);
    switch (request) {
      case NIM_ADD:
        if (holding) return false;
        if (refuseAdds > 0) {
          --refuseAdds;
          return false;
        }
        held.insert(key);
        if (lateAdds == 0) return true;
        --lateAdds;
        return false;
      case NIM_DELETE:
        return held.erase(key) > 0;
      case NIM_SETVERSION:
        return holding && !refuseVersion;
      default:
        return holding;
    }
  }
};

}  // namespace pavenor::testing
