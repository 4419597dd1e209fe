// Whether the user may be interrupted by a notification now, as the shell knows it.
#include "os/os_windows.h"

// windows.h first: the other system headers rely on its types.
#include <windows.h>

#include <shellapi.h>

namespace pavenor {

bool WindowsOs::notificationsUnwelcome() {
  QUERY_USER_NOTIFICATION_STATE state{};
  if (FAILED(SHQueryUserNotificationState(&state))) return false;
  switch (state) {
    case QUNS_BUSY:
    case QUNS_RUNNING_D3D_FULL_SCREEN:
    case QUNS_PRESENTATION_MODE:
    case QUNS_QUIET_TIME:
      return true;
    default:
      return false;
  }
}

}  // namespace pavenor
