#pragma once
// The calls to the shell and the window manager that the hidden window and the browser launch
// make, in one table so that the tests of this layer can stand in for a shell that refuses,
// stalls or restarted, for a desktop without a shell window, or for a screen at another DPI.

// windows.h first: the other system headers rely on its types.
#include <windows.h>

#include <shellapi.h>

namespace pavenor {

struct ShellCalls {
  BOOL(WINAPI* notifyIcon)(DWORD message, PNOTIFYICONDATAW data);
  BOOL(WINAPI* allowMessage)(HWND window, UINT message, DWORD action, PCHANGEFILTERSTRUCT status);
  BOOL(WINAPI* trackMenu)(HMENU menu, UINT flags, int x, int y, HWND window, LPTPMPARAMS params);
  UINT (*windowDpi)(HWND window);
  BOOL(WINAPI* blockReasonCreate)(HWND window, LPCWSTR reason);
  BOOL(WINAPI* blockReasonDestroy)(HWND window);
  HWND(WINAPI* shellWindow)();
};

// Each entry defaults to the system's function.
ShellCalls& shellCalls();

}  // namespace pavenor
