// Whether a launch would run above the user's desktop, with the desktop's shell window stood in
// for (run under Wine, where every process runs elevated).
#include <gtest/gtest.h>

// windows.h first: the other system headers rely on its types.
#include <windows.h>

#include "os/os_windows.h"
#include "os/os_windows_shell_calls.h"

namespace pavenor {
namespace {

HWND ownWindow = nullptr;  // a window of this (elevated) process

HWND WINAPI noShellWindow() {
  return nullptr;
}
HWND WINAPI elevatedShellWindow() {
  return ownWindow;
}
HWND WINAPI goneShellWindow() {
  return reinterpret_cast<HWND>(static_cast<intptr_t>(0x7ffffff0));  // no such window
}

// No shell window (Explorer not running, or not yet) tells nothing of the desktop's rights: a
// launch is taken to run above them, so the browser is never opened elevated on a guess. A
// shell with the same rights (UAC off) lets the plain launch through.
TEST(ElevatedAboveDesktop, UnknownDesktopRightsCountAsLower) {
  ASSERT_TRUE(tokenElevated(GetCurrentProcess()))
      << "the cases below need an elevated process, as Wine's are";
  ownWindow = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(ownWindow, nullptr);
  ShellCalls& calls = shellCalls();
  const auto saved = calls.shellWindow;
  const struct {
    const char* what;
    HWND(WINAPI* shell)();
    bool above;
  } cases[] = {
      {"no shell window", noShellWindow, true},
      {"a shell window that is gone", goneShellWindow, true},
      {"a shell as elevated as this process", elevatedShellWindow, false},
  };
  WindowsOs os;
  for (const auto& c : cases) {
    calls.shellWindow = c.shell;
    EXPECT_EQ(os.elevatedAboveDesktop(), c.above) << c.what;
  }
  calls.shellWindow = saved;
  DestroyWindow(ownWindow);
}

// Without a shell window, whatever serves the desktop's shell object runs with rights nobody can
// tell: the launch is refused there, never handed to it, and the failure callback is not called.
TEST(OpenBrowserAsDesktop, RefusedWithoutAShellWindow) {
  ShellCalls& calls = shellCalls();
  const auto saved = calls.shellWindow;
  calls.shellWindow = noShellWindow;
  WindowsOs os;
  bool failed = false;
  const auto opened =
      os.openBrowserAsDesktop("http://127.0.0.1:1/", [&failed](int) { failed = true; });
  calls.shellWindow = saved;
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message, "no shell window on the desktop");
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace pavenor
