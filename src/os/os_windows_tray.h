#pragma once
// The notification-area icon's part of the hidden window's procedure.

#include "os/os_windows.h"

// windows.h first: the other system headers rely on its types.
#include <windows.h>

namespace pavenor {

// Handles the messages that belong to the icon (its callback, its menu's commands,
// "TaskbarCreated"); false for every other message, which the caller handles.
bool trayWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace pavenor
