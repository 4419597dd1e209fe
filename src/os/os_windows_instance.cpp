// One instance per user and the end on request on Windows: a byte-range lock on the lock file
// for the process's life, and a hidden top-level window whose thread hears the end of the
// user's session (a program without a window is never told).
#include "os/os_windows.h"

// windows.h first: the other system headers rely on its types.
#include <windows.h>

#include "os/os_windows_session_end.h"
#include "os/os_windows_tray.h"

#include <atomic>
#include <string>
#include <thread>

namespace pavenor {

namespace {

// Set before the window's thread starts, never again.
std::function<void(EndKind)> endHandler;
SessionEndBlock* endBlock = nullptr;
std::atomic<bool> endRequested{false};

void runEndHandler(EndKind kind) {
  if (endRequested.exchange(true)) return;
  endHandler(kind);
}

LRESULT CALLBACK sessionWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (trayWindowMessage(window, message, wParam, lParam)) return 0;
  switch (message) {
    case WM_QUERYENDSESSION:
      endBlock->queried(window);
      return TRUE;  // never refuses; the work is done once the end is sure
    case WM_ENDSESSION:
      if (!wParam) {  // called off
        endBlock->calledOff(window);
        return 0;
      }
      endBlock->ending(window);
      runEndHandler((lParam & ENDSESSION_CLOSEAPP) ? EndKind::ProgramClosed
                                                   : EndKind::SessionEnding);
      // The process ends through the shutdown the handler started; the system may end it as
      // soon as this returns.
      for (;;) Sleep(INFINITE);
    case WM_CLOSE:  // what "taskkill" without /F sends
      runEndHandler(EndKind::Asked);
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
  // Opened with full sharing, so that an antivirus, backup or indexing tool holding the file
  // does not pass for a second instance; only the lock itself tells. The handle is not
  // inheritable, so no child can keep the lock after the process ends.
  const HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win32Error(GetLastError()));
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                  &at)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION) return false;
    return std::unexpected(win32Error(err));
  }
  return true;  // the handle stays open, and the lock held, until the process ends
}

void WindowsOs::watchEndRequests(std::function<void()> onRequest) {
  watchEndKinds([onRequest = std::move(onRequest)](EndKind) { onRequest(); }, {}, "");
}

void WindowsOs::watchEndKinds(std::function<void(EndKind)> onRequest, std::function<bool()> pending,
                              const std::string& reason) {
  endHandler = std::move(onRequest);
  endBlock = new SessionEndBlock(std::move(pending), widen(reason));  // for the process's life
  std::thread([] {
    prepareWindowThread();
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
