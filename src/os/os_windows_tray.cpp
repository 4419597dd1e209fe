// The notification-area icon on Windows: added to the hidden window that already hears the end
// of the session, so that window also receives the icon's callback messages, its menu's
// commands and "TaskbarCreated" (Explorer restarted: the icon is added again). Every decision
// (texts, greying, what a command does) is made above the OS interface.
#include "os/os_windows_tray.h"

#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>

#include <condition_variable>
#include <mutex>

namespace pavenor {

namespace {

constexpr UINT kIconId = 1;
constexpr UINT kCallbackMessage = WM_APP + 1;
constexpr auto kWindowWait = std::chrono::seconds(5);

struct TrayState {
  std::mutex mu;
  std::condition_variable windowReady;
  HWND window = nullptr;
  bool wanted = false;  // asked for: added again whenever Explorer (re)starts
  bool shown = false;   // added
  std::wstring tooltip;
  int activate = 0;
  std::function<std::vector<TrayMenuItem>()> menu;
  std::function<void(int)> command;
};

TrayState& tray() {
  static TrayState state;
  return state;
}

UINT taskbarCreated() {
  static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

// The program's own icon (resource 1), at the small icon size; the system's default otherwise.
HICON programIcon() {
  static const HICON icon = [] {
    auto loaded = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1),
                                                IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    return loaded ? loaded : LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  }();
  return icon;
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

// Caller holds the state's lock.
bool addIcon(TrayState& t) {
  NOTIFYICONDATAW data = iconData(t.window);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kCallbackMessage;
  data.hIcon = programIcon();
  copyText(data.szTip, std::size(data.szTip), t.tooltip);
  if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
  data.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &data);
  return true;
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
  TrackPopupMenuEx(menu, TPM_RIGHTBUTTON, x, y, window, nullptr);
  PostMessageW(window, WM_NULL, 0, 0);
  DestroyMenu(menu);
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

}  // namespace

bool trayWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  TrayState& t = tray();
  if (message == WM_CREATE) {
    std::lock_guard lock(t.mu);
    t.window = window;
    t.windowReady.notify_all();
    return false;
  }
  if (message == taskbarCreated()) {
    std::lock_guard lock(t.mu);
    if (t.wanted) t.shown = addIcon(t);
    return true;
  }
  if (message == WM_COMMAND && HIWORD(wParam) == 0 && lParam == 0) {
    runCommand(t, LOWORD(wParam));
    return true;
  }
  if (message != kCallbackMessage) return false;
  switch (LOWORD(lParam)) {
    case NIN_SELECT:
    case NIN_KEYSELECT: {
      int activate = 0;
      {
        std::lock_guard lock(t.mu);
        activate = t.activate;
      }
      runCommand(t, activate);
      return true;
    }
    case WM_CONTEXTMENU: {
      std::function<std::vector<TrayMenuItem>()> menu;
      {
        std::lock_guard lock(t.mu);
        if (!t.wanted) return true;
        menu = t.menu;
      }
      showMenu(window, menu(), GET_X_LPARAM(wParam), GET_Y_LPARAM(wParam));
      return true;
    }
    default:
      return true;
  }
}

std::expected<bool, Error> WindowsOs::showTrayIcon(const std::string& tooltip, int activateCommand,
                                                   std::function<std::vector<TrayMenuItem>()> menu,
                                                   std::function<void(int)> onCommand) {
  TrayState& t = tray();
  std::unique_lock lock(t.mu);
  // The hidden window is created on a thread of its own as the program starts.
  if (!t.windowReady.wait_for(lock, kWindowWait, [&t] { return t.window != nullptr; })) {
    return std::unexpected(Error::text("no window to receive the icon's messages"));
  }
  t.tooltip = widen(tooltip);
  t.activate = activateCommand;
  t.menu = std::move(menu);
  t.command = std::move(onCommand);
  t.wanted = true;
  t.shown = addIcon(t);
  if (!t.shown) return std::unexpected(Error::text("Shell_NotifyIcon failed"));
  return true;
}

void WindowsOs::setTrayTooltip(const std::string& tooltip) {
  TrayState& t = tray();
  std::lock_guard lock(t.mu);
  t.tooltip = widen(tooltip);
  if (!t.shown) return;
  NOTIFYICONDATAW data = iconData(t.window);
  data.uFlags = NIF_TIP | NIF_SHOWTIP;
  copyText(data.szTip, std::size(data.szTip), t.tooltip);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void WindowsOs::trayNotify(const std::string& text) {
  TrayState& t = tray();
  std::lock_guard lock(t.mu);
  if (!t.shown) return;
  NOTIFYICONDATAW data = iconData(t.window);
  data.uFlags = NIF_INFO;
  data.dwInfoFlags = NIIF_INFO;
  copyText(data.szInfoTitle, std::size(data.szInfoTitle), L"Pavenor Optimizer");
  copyText(data.szInfo, std::size(data.szInfo), widen(text));
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void WindowsOs::removeTrayIcon() {
  TrayState& t = tray();
  std::lock_guard lock(t.mu);
  t.wanted = false;
  if (!t.shown) return;
  t.shown = false;
  NOTIFYICONDATAW data = iconData(t.window);
  Shell_NotifyIconW(NIM_DELETE, &data);
}

}  // namespace pavenor
