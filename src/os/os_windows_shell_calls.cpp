#include "os/os_windows_shell_calls.h"

#include "os/os_windows.h"

namespace pavenor {

namespace {

// The DPI of the screen `window` is on (Windows 10 1607 and later); before, the screen's one.
UINT systemWindowDpi(HWND window) {
  using DpiForWindow = UINT(WINAPI*)(HWND);
  static const auto dpiForWindow =
      reinterpret_cast<DpiForWindow>(systemFunction(L"user32.dll", "GetDpiForWindow"));
  if (dpiForWindow) {
    if (const UINT dpi = dpiForWindow(window)) return dpi;
  }
  const HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : USER_DEFAULT_SCREEN_DPI;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

}  // namespace

ShellCalls& shellCalls() {
  static ShellCalls calls{
      Shell_NotifyIconW,         ChangeWindowMessageFilterEx, TrackPopupMenuEx, systemWindowDpi,
      ShutdownBlockReasonCreate, ShutdownBlockReasonDestroy,  GetShellWindow};
  return calls;
}

}  // namespace pavenor
