#pragma once
// The shut-down block reason of the hidden window: while something is left to put back, the
// session waits and shows why, instead of ending a program without a visible window a few
// seconds after asking.

#include <functional>
#include <string>

// windows.h first: the other system headers rely on its types.
#include <windows.h>

namespace pavenor {

// Used by the window's thread only.
class SessionEndBlock {
 public:
  SessionEndBlock(std::function<bool()> pending, std::wstring reason);

  // WM_QUERYENDSESSION: the reason is shown while something is pending.
  void queried(HWND window);
  // WM_ENDSESSION called off: the session goes on, nothing is shown.
  void calledOff(HWND window);
  // WM_ENDSESSION: the end is sure. The reason stays until the process has ended, so that the
  // session also waits for the cleanup that follows the restoration.
  void ending(HWND window);

 private:
  std::function<bool()> pending_;
  std::wstring reason_;
  bool blocking_ = false;  // a reason is registered
};

}  // namespace pavenor
