#pragma once
// The notification-area icon's part of the hidden window's procedure.

#include "os/os_windows.h"

// windows.h first: the other system headers rely on its types.
#include <windows.h>

#include "os/os_windows_shell_calls.h"

namespace pavenor {

// The hidden window's thread, before it creates the window: per-monitor DPI aware, so that the
// icon is drawn at the size of the screen it is shown on, whatever the process as a whole is.
void prepareWindowThread();

// Handles the messages that belong to the icon (its callback, its menu's commands,
// "TaskbarCreated", the icon's own requests, DPI changes); false for every other message, which
// the caller handles.
bool trayWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The size in pixels of a small icon at `dpi`.
int smallIconSize(UINT dpi);

}  // namespace pavenor
