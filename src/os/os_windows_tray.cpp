// The notification-area icon on Windows: added to the hidden window that already hears the end
// of the session, so that window also receives the icon's callback messages, its menu's
// commands and "TaskbarCreated" (Explorer restarted: the icon is added again). Every decision
// (texts, greying, what a command does) is made above the OS interface.
//
// Shell_NotifyIcon is a message to Explorer that may take seconds to answer (or never, with the
// shell hung), so only the window's thread ever calls it. Any other thread only records what it
// wants (the tooltip, balloons to show, the icon gone) in the icon's own state and posts a
// message; the window's thread then brings the shell up to date. That state's lock is never held
// across a shell call.
#include "os/os_windows_tray.h"

#include <windowsx.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace pavenor {

namespace {

constexpr UINT kIconId = 1;
constexpr UINT kCallbackMessage = WM_APP + 1;
constexpr UINT kSyncMessage = WM_APP + 2;  // what the icon should show has changed
constexpr UINT_PTR kRetryTimer = 1;
constexpr auto kWindowWait = std::chrono::seconds(5);
// How long showTrayIcon waits for the shell's first answer, and the delete at exit for its own.
constexpr auto kFirstAnswerWait = std::chrono::seconds(5);
constexpr auto kDeleteWait = std::chrono::seconds(2);
// An icon the shell did not take is offered again, at growing intervals (at log-on the shell
// may take a while to be ready).
constexpr UINT kFirstRetryMs = 2000;
constexpr UINT kLastRetryMs = 60000;
// Balloons waiting for the icon to be shown; the oldest go first when there are more.
constexpr size_t kMaxWaitingBalloons = 8;

struct TrayState {
  std::mutex mu;  // guards every member; never held while the shell is called
  std::condition_variable changed;
  HWND window = nullptr;
  // What the program asks for, from any thread.
  bool wanted = false;  // shown from showTrayIcon to removeTrayIcon
  std::wstring tooltip;
  std::deque<std::wstring> balloons;
  int activate = 0;
  std::function<std::vector<TrayMenuItem>()> menu;
  std::function<void(int)> command;
  bool deleteDue = false;  // removeTrayIcon waits for the delete
  // What the shell has, as the window's thread learnt it.
  bool present = false;   // the shell holds the icon
  bool version4 = false;  // and sends NOTIFYICON_VERSION_4 callbacks
  std::wstring shownTooltip;
  uint64_t answers = 0;  // additions the shell answered
  uint64_t deletes = 0;  // deletes done
  bool retryDue = false;
  UINT nextRetryMs = kFirstRetryMs;
};

TrayState& tray() {
  static TrayState state;
  return state;
}

// The icon's image, loaded at the size the shell asks for; the window's thread only.
struct IconImage {
  HICON handle = nullptr;
  int size = 0;
  bool owned = false;  // loaded from the program, not the system's shared one
};

IconImage& iconImage() {
  static IconImage image;
  return image;
}

template <class F>
F user32(const char* name) {
  return reinterpret_cast<F>(systemFunction(L"user32.dll", name));
}

UINT taskbarCreated() {
  static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

// Loads the program's icon (resource 1) again when the size for the window's DPI is not the one
// loaded; the system's default icon when the program has none. Gives the image it replaces, for
// the caller to free once the shell has the new one.
IconImage reloadIcon(HWND window) {
  IconImage& image = iconImage();
  const int size = smallIconSize(shellCalls().windowDpi(window));
  if (image.handle && image.size == size) return {};
  IconImage loaded{static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1),
                                                 IMAGE_ICON, size, size, LR_DEFAULTCOLOR)),
                   size, true};
  if (!loaded.handle) {
    if (image.handle) return {};                                          // keep the one there is
    loaded = {LoadIconW(nullptr, MAKEINTRESOURCEW(32512)), size, false};  // IDI_APPLICATION
  }
  return std::exchange(image, loaded);
}

void freeIcon(const IconImage& image) {
  if (image.handle && image.owned) DestroyIcon(image.handle);
}

NOTIFYICONDATAW iconData(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kIconId;
  return data;
}

void copyText(wchar_t* to, size_t capacity, const std::wstring& text) {
  const size_t n = std::min(text.size(), capacity - 1);
  std::copy_n(text.c_str(), n, to);
  to[n] = L'\0';
}

bool notify(DWORD message, NOTIFYICONDATAW& data) {
  return shellCalls().notifyIcon(message, &data) != FALSE;
}

// Adds the icon. A refused add may still have left it there (an add whose answer timed out, a
// shell that kept it across "TaskbarCreated"): when a modify succeeds, the icon exists.
bool addIcon(HWND window, const std::wstring& tooltip, bool& version4) {
  NOTIFYICONDATAW data = iconData(window);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kCallbackMessage;
  data.hIcon = iconImage().handle;
  copyText(data.szTip, std::size(data.szTip), tooltip);
  if (!notify(NIM_ADD, data) && !notify(NIM_MODIFY, data)) return false;
  data.uVersion = NOTIFYICON_VERSION_4;
  version4 = notify(NIM_SETVERSION, data);
  return true;
}

bool modifyTooltip(HWND window, const std::wstring& tooltip) {
  NOTIFYICONDATAW data = iconData(window);
  data.uFlags = NIF_TIP | NIF_SHOWTIP;
  copyText(data.szTip, std::size(data.szTip), tooltip);
  return notify(NIM_MODIFY, data);
}

bool showBalloon(HWND window, const std::wstring& text) {
  NOTIFYICONDATAW data = iconData(window);
  data.uFlags = NIF_INFO;
  data.dwInfoFlags = NIIF_INFO;
  copyText(data.szInfoTitle, std::size(data.szInfoTitle), L"Pavenor Optimizer");
  copyText(data.szInfo, std::size(data.szInfo), text);
  return notify(NIM_MODIFY, data);
}

// Icon's lock held. The next addition is tried later, each time after a longer wait.
void scheduleRetry(TrayState& t) {
  t.present = false;
  t.retryDue = SetTimer(t.window, kRetryTimer, t.nextRetryMs, nullptr) != 0;
  t.nextRetryMs = std::min(t.nextRetryMs * 2, kLastRetryMs);
}

// The window's thread: brings the shell up to what is wanted, one call at a time, the icon's
// lock released around each.
void sync(HWND window) {
  TrayState& t = tray();
  std::unique_lock lock(t.mu);
  if (!t.wanted) {
    if (!std::exchange(t.deleteDue, false)) return;
    t.present = false;
    t.retryDue = false;
    t.nextRetryMs = kFirstRetryMs;
    KillTimer(window, kRetryTimer);
    lock.unlock();
    // Deleted even when no add was known to succeed: the shell may hold it all the same.
    NOTIFYICONDATAW data = iconData(window);
    notify(NIM_DELETE, data);
    lock.lock();
    ++t.deletes;
    t.changed.notify_all();
    return;
  }
  if (!t.present) {
    if (t.retryDue) return;  // the timer tries again
    const std::wstring tooltip = t.tooltip;
    lock.unlock();
    bool version4 = false;
    const bool added = addIcon(window, tooltip, version4);
    lock.lock();
    ++t.answers;
    t.changed.notify_all();
    if (!added) return scheduleRetry(t);
    t.present = true;
    t.version4 = version4;
    t.shownTooltip = tooltip;
    t.nextRetryMs = kFirstRetryMs;
  }
  while (t.wanted && t.present) {
    if (t.shownTooltip != t.tooltip) {
      const std::wstring tooltip = t.tooltip;
      lock.unlock();
      const bool modified = modifyTooltip(window, tooltip);
      lock.lock();
      // Refused: the shell lost the icon (or did not answer in time); it is added again.
      if (!modified) return scheduleRetry(t);
      t.shownTooltip = tooltip;
    } else if (!t.balloons.empty()) {
      const std::wstring text = std::move(t.balloons.front());
      t.balloons.pop_front();
      lock.unlock();
      const bool shown = showBalloon(window, text);
      lock.lock();
      if (!shown) return scheduleRetry(t);  // never shown twice: a late answer may have shown it
    } else {
      break;
    }
  }
}

// Explorer (re)started: whatever the shell kept of the icon goes, then the icon is added anew,
// at the size the screen asks for now.
void shellRestarted(HWND window) {
  TrayState& t = tray();
  {
    std::lock_guard lock(t.mu);
    if (!t.wanted) return;
    t.present = false;
    t.retryDue = false;
    t.nextRetryMs = kFirstRetryMs;
    KillTimer(window, kRetryTimer);
  }
  freeIcon(reloadIcon(window));
  NOTIFYICONDATAW data = iconData(window);
  notify(NIM_DELETE, data);
  sync(window);
}

// The screen's DPI changed: the icon is drawn again at its new size.
void dpiChanged(HWND window) {
  const IconImage previous = reloadIcon(window);
  if (!previous.handle) return;
  bool present = false;
  {
    std::lock_guard lock(tray().mu);
    present = tray().present;
  }
  if (present) {
    NOTIFYICONDATAW data = iconData(window);
    data.uFlags = NIF_ICON;
    data.hIcon = iconImage().handle;
    notify(NIM_MODIFY, data);
  }
  freeIcon(previous);
}

void showMenu(HWND window, const std::vector<TrayMenuItem>& items, int x, int y) {
  const HMENU menu = CreatePopupMenu();
  if (!menu) return;
  for (const auto& item : items) {
    if (item.Command == 0) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    AppendMenuW(menu, MF_STRING | (item.Enabled ? 0 : MF_GRAYED),
                static_cast<UINT_PTR>(item.Command), widen(item.Text).c_str());
  }
  // The menu closes when the user clicks elsewhere only while its window is in front.
  SetForegroundWindow(window);
  shellCalls().trackMenu(menu, TPM_RIGHTBUTTON, x, y, window, nullptr);
  PostMessageW(window, WM_NULL, 0, 0);
  DestroyMenu(menu);
  // Keyboard focus goes back to the notification area, whether a command was chosen (it arrives
  // as WM_COMMAND afterwards) or the menu was dismissed.
  NOTIFYICONDATAW data = iconData(window);
  notify(NIM_SETFOCUS, data);
}

// A command from the icon or its menu, run outside the lock.
void runCommand(TrayState& t, int id) {
  std::function<void(int)> command;
  {
    std::lock_guard lock(t.mu);
    if (!t.wanted) return;
    command = t.command;
  }
  if (command) command(id);
}

void activate(TrayState& t) {
  int command = 0;
  {
    std::lock_guard lock(t.mu);
    command = t.activate;
  }
  runCommand(t, command);
}

void openMenu(HWND window, TrayState& t, int x, int y) {
  std::function<std::vector<TrayMenuItem>()> menu;
  {
    std::lock_guard lock(t.mu);
    if (!t.wanted) return;
    menu = t.menu;
  }
  showMenu(window, menu(), x, y);
}

// The icon's callback: NOTIFYICON_VERSION_4 events, or a shell's older mouse messages when it
// did not take that version.
void iconEvent(HWND window, WPARAM wParam, LPARAM lParam) {
  TrayState& t = tray();
  bool version4 = false;
  {
    std::lock_guard lock(t.mu);
    version4 = t.version4;
  }
  switch (LOWORD(lParam)) {
    case NIN_SELECT:
    case NIN_KEYSELECT:
      return activate(t);
    case WM_CONTEXTMENU:
      return openMenu(window, t, GET_X_LPARAM(wParam), GET_Y_LPARAM(wParam));
    case WM_LBUTTONUP:
      if (!version4) activate(t);
      return;
    case WM_RBUTTONUP:
      if (!version4) {
        POINT at{};
        GetCursorPos(&at);
        openMenu(window, t, at.x, at.y);
      }
      return;
    default:
      return;
  }
}

}  // namespace

int smallIconSize(UINT dpi) {
  // Windows 10 1607 and later; before, the system's size scaled.
  static const auto metricForDpi = user32<int(WINAPI*)(int, UINT)>("GetSystemMetricsForDpi");
  if (metricForDpi) {
    if (const int size = metricForDpi(SM_CXSMICON, dpi); size > 0) return size;
  }
  return MulDiv(GetSystemMetrics(SM_CXSMICON), static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

void prepareWindowThread() {
  // Windows 10 1703 and later know the second form; 1607 the first.
  static const auto setAwareness =
      user32<DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT)>("SetThreadDpiAwarenessContext");
  if (!setAwareness) return;
  if (!setAwareness(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
    setAwareness(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
  }
}

bool trayWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  TrayState& t = tray();
  if (message == WM_CREATE) {
    // Elevated, the window would not hear the unelevated Explorer's "TaskbarCreated" otherwise.
    shellCalls().allowMessage(window, taskbarCreated(), MSGFLT_ALLOW, nullptr);
    freeIcon(reloadIcon(window));
    std::lock_guard lock(t.mu);
    t.window = window;
    t.changed.notify_all();
    return false;
  }
  if (message == taskbarCreated()) {
    shellRestarted(window);
    return true;
  }
  switch (message) {
    case kSyncMessage:
      sync(window);
      return true;
    case WM_TIMER:
      if (wParam != kRetryTimer) return false;
      KillTimer(window, kRetryTimer);
      {
        std::lock_guard lock(t.mu);
        t.retryDue = false;
      }
      sync(window);
      return true;
    case WM_DPICHANGED:
    case WM_DISPLAYCHANGE:
      dpiChanged(window);
      return message == WM_DPICHANGED;  // the display change is the caller's too
    case WM_COMMAND:
      if (HIWORD(wParam) != 0 || lParam != 0) return false;
      runCommand(t, LOWORD(wParam));
      return true;
    case kCallbackMessage:
      iconEvent(window, wParam, lParam);
      return true;
    default:
      return false;
  }
}

std::expected<bool, Error> WindowsOs::showTrayIcon(const std::string& tooltip, int activateCommand,
                                                   std::function<std::vector<TrayMenuItem>()> menu,
                                                   std::function<void(int)> onCommand) {
  TrayState& t = tray();
  std::unique_lock lock(t.mu);
  // The hidden window is created on a thread of its own as the program starts.
  if (!t.changed.wait_for(lock, kWindowWait, [&t] { return t.window != nullptr; })) {
    return std::unexpected(Error::text("no window to receive the icon's messages"));
  }
  t.tooltip = widen(tooltip);
  t.activate = activateCommand;
  t.menu = std::move(menu);
  t.command = std::move(onCommand);
  t.wanted = true;
  const uint64_t answers = t.answers;
  PostMessageW(t.window, kSyncMessage, 0, 0);
  if (!t.changed.wait_for(lock, kFirstAnswerWait, [&] { return t.answers != answers; })) {
    return std::unexpected(Error::text("Shell_NotifyIcon did not answer"));
  }
  if (!t.present) return std::unexpected(Error::text("Shell_NotifyIcon failed"));
  return true;
}

void WindowsOs::setTrayTooltip(const std::string& tooltip) {
  TrayState& t = tray();
  std::lock_guard lock(t.mu);
  t.tooltip = widen(tooltip);
  if (t.wanted) PostMessageW(t.window, kSyncMessage, 0, 0);
}

void WindowsOs::trayNotify(const std::string& text) {
  TrayState& t = tray();
  std::lock_guard lock(t.mu);
  // Asked for while the icon is not wanted (not yet shown), it waits for showTrayIcon.
  t.balloons.push_back(widen(text));
  if (t.balloons.size() > kMaxWaitingBalloons) t.balloons.pop_front();
  if (t.wanted) PostMessageW(t.window, kSyncMessage, 0, 0);
}

void WindowsOs::removeTrayIcon() {
  TrayState& t = tray();
  std::unique_lock lock(t.mu);
  if (!t.wanted) return;
  t.wanted = false;
  t.balloons.clear();
  t.deleteDue = true;
  const uint64_t deletes = t.deletes;
  PostMessageW(t.window, kSyncMessage, 0, 0);
  // A shell that does not answer keeps the program from ending only this long.
  t.changed.wait_for(lock, kDeleteWait, [&] { return t.deletes != deletes; });
}

}  // namespace pavenor
