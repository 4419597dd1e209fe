// One instance per user and the end on request on Windows: a lock file opened without sharing
// for the process's life, and a hidden top-level window whose thread hears the end of the
// user's session (a program without a window is never told).
#include "os/os_windows.h"

// windows.h first: the other system headers rely on its types.
#include <windows.h>

#include "os/os_windows_tray.h"

#include <atomic>
#include <thread>

namespace pavenor {

namespace {

std::function<void()> endHandler;  // set before the window's thread starts, never again
std::atomic<bool> endRequested{false};

void runEndHandler() {
  if (endRequested.exchange(true)) return;
  endHandler();
}

LRESULT CALLBACK sessionWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (trayWindowMessage(window, message, wParam, lParam)) return 0;
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;  // never holds the session up; the work is done once it is sure to end
    case WM_ENDSESSION:
      // The process may be ended as soon as this returns, so everything happens before.
      if (wParam) runEndHandler();
      return 0;
    case WM_CLOSE:  // what "taskkill" without /F sends
      runEndHandler();
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace

void WindowsOs::sleepFor(std::chrono::milliseconds duration) {
  Sleep(static_cast<DWORD>(duration.count()));
}

std::expected<bool, Error> WindowsOs::lockForLife(const std::string& path) {
  // No sharing at all: a second open fails with a sharing violation while this handle lives.
  // The handle is not inheritable, so no child can keep the lock after the process ends.
  const HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) return false;
    return std::unexpected(win32Error(err));
  }
  return true;  // the handle stays open, and the lock held, until the process ends
}

void WindowsOs::watchEndRequests(std::function<void()> onRequest) {
  endHandler = std::move(onRequest);
  std::thread([] {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = sessionWindowProc;
    cls.hInstance = instance;
    cls.lpszClassName = kSessionWindowClass;
    if (!RegisterClassExW(&cls)) return;
    // Top-level (message-only windows hear no session messages) and never shown.
    if (!CreateWindowExW(0, kSessionWindowClass, L"Pavenor Optimizer", WS_OVERLAPPED, 0, 0, 0, 0,
                         nullptr, nullptr, instance, nullptr)) {
      return;
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }).detach();
}

}  // namespace pavenor
