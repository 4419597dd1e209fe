// Plays the shell's side of the notification icon for the end-to-end tests under Wine.
//   tray_shell.exe post <select|keyselect|contextmenu|taskbarcreated|command N>
//     posts to the program's hidden window (found by its class) what the shell posts when the
//     icon is clicked or activated from the keyboard, when its menu is asked for, when Explorer
//     restarts, or what the menu posts when an entry is chosen.
//   tray_shell.exe shell <file> [--delay MS] [--hold FILE] [--refuse-adds N] [--late-adds N]
//     stands in for the notification area (a window of the taskbar's class, which the system's
//     Shell_NotifyIcon sends its requests to) and appends each request to <file>, one line:
//     "<add|modify|delete|focus|version> callback=<n> tip=<tooltip> info=<notification>", in
//     UTF-8, prefixed with "refused " when it answers FALSE. It answers as Explorer does (see
//     notify_icon_answers.h): an icon it holds stays held across a "TaskbarCreated", which it
//     does not see.
//     --delay MS       answers each request only after MS milliseconds (Explorer's answers take
//                      up to about 4 s under load; Wine's Shell_NotifyIcon waits for as long)
//     --hold FILE      while FILE exists, holds each request unanswered, first writing
//                      "held <request>" (a shell that has stopped answering)
//     --refuse-adds N  refuses the first N adds without keeping the icon (the shell not ready
//                      yet, as at log-on)
//     --late-adds N    keeps the icon of the first N adds but answers FALSE (an add that timed
//                      out in the caller while the shell still carried it out)
//   While it delays or holds a request it still handles the messages sent to it, as a busy
//   Explorer does.
//   tray_shell.exe drop
//     asks the notification area to delete the program's icon, as a restarted shell that no
//     longer shows it.
//   tray_shell.exe desktop <file>
//     stands in for the desktop's shell window (the one Explorer registers, which tells the
//     rights the user's desktop runs with): a top-level window registered with SetShellWindow,
//     kept until the process is ended. Writes "ready" to <file> once registered, or "present"
//     and ends at once when the desktop already has a shell window.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "notify_icon_answers.h"

// Exported by user32 but left out of the headers.
extern "C" __declspec(dllimport) BOOL WINAPI SetShellWindow(HWND window);

namespace {

constexpr wchar_t kProgramWindow[] = L"PavenorOptimizerSession";
constexpr UINT kCallbackMessage = WM_APP + 1;
constexpr UINT kIconId = 1;

// Wine's form of a notification-area request (dlls/shell32/systray.c, programs/explorer).
struct NotifyData {
  LONG hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  WCHAR szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  WCHAR szInfo[256];
  UINT uVersion;
  WCHAR szInfoTitle[64];
  DWORD dwInfoFlags;
  GUID guidItem;
};

const wchar_t* logPath = nullptr;
DWORD delayMs = 0;
const wchar_t* holdPath = nullptr;
pavenor::testing::NotifyIconAnswers icons;

std::string utf8(const WCHAR* text, size_t capacity) {
  size_t n = 0;
  while (n < capacity && text[n]) ++n;
  std::string out(n * 4, '\0');
  const int len = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(),
                                      static_cast<int>(out.size()), nullptr, nullptr);
  out.resize(len > 0 ? static_cast<size_t>(len) : 0);
  return out;
}

void append(const std::string& line) {
  FILE* f = _wfopen(logPath, L"ab");
  if (!f) return;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

// Waits `ms` milliseconds, or while the hold file exists, handling the messages sent meanwhile.
void wait(DWORD ms, bool hold) {
  const DWORD start = GetTickCount();
  for (;;) {
    const bool holding = hold && GetFileAttributesW(holdPath) != INVALID_FILE_ATTRIBUTES;
    if (!holding && GetTickCount() - start >= ms) return;
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    Sleep(10);
  }
}

LRESULT CALLBACK shellProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_COPYDATA) return DefWindowProcW(window, message, wParam, lParam);
  const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  if (copy->cbData < sizeof(NotifyData)) return FALSE;
  const auto* data = static_cast<const NotifyData*>(copy->lpData);
  static const char* const names[] = {"add", "modify", "delete", "focus", "version"};
  const char* name = copy->dwData < 5 ? names[copy->dwData] : "other";
  std::string line = std::string(name) + " callback=" + std::to_string(data->uCallbackMessage);
  if (data->uFlags & NIF_TIP) line += " tip=" + utf8(data->szTip, 128);
  if (data->uFlags & NIF_INFO) line += " info=" + utf8(data->szInfo, 256);
  if (holdPath && GetFileAttributesW(holdPath) != INVALID_FILE_ATTRIBUTES) {
    append("held " + line + "\n");
  }
  wait(delayMs, holdPath != nullptr);
  const bool ok = icons.answer(static_cast<DWORD>(copy->dwData), data->hWnd, data->uID);
  append((ok ? "" : "refused ") + line + "\n");
  return ok;
}

int runShell() {
  WNDCLASSW cls{};
  cls.lpfnWndProc = shellProc;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = L"Shell_TrayWnd";
  if (!RegisterClassW(&cls)) return 2;
  if (!CreateWindowExW(0, cls.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                       cls.hInstance, nullptr)) {
    return 3;
  }
  append("ready\n");
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}

int drop() {
  const HWND window = FindWindowW(kProgramWindow, nullptr);
  if (!window) return 4;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kIconId;
  return Shell_NotifyIconW(NIM_DELETE, &data) ? 0 : 5;
}

int runDesktopShell(const wchar_t* readyPath) {
  logPath = readyPath;
  if (GetShellWindow()) {
    append("present\n");
    return 0;
  }
  WNDCLASSW cls{};
  cls.lpfnWndProc = DefWindowProcW;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = L"Progman";
  if (!RegisterClassW(&cls)) return 2;
  const HWND window = CreateWindowExW(0, cls.lpszClassName, L"Program Manager", WS_POPUP, 0, 0, 0,
                                      0, nullptr, nullptr, cls.hInstance, nullptr);
  if (!window) return 3;
  if (!SetShellWindow(window)) {
    append(GetShellWindow() ? "present\n" : "refused\n");
    return GetShellWindow() ? 0 : 6;
  }
  append("ready\n");
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}

int post(int argc, wchar_t** argv) {
  const HWND window = FindWindowW(kProgramWindow, nullptr);
  if (!window) return 4;
  const std::wstring what = argv[2];
  BOOL ok = FALSE;
  if (what == L"select") {
    ok = PostMessageW(window, kCallbackMessage, 0, MAKELPARAM(NIN_SELECT, kIconId));
  } else if (what == L"keyselect") {
    ok = PostMessageW(window, kCallbackMessage, 0, MAKELPARAM(NIN_KEYSELECT, kIconId));
  } else if (what == L"contextmenu") {
    ok = PostMessageW(window, kCallbackMessage, MAKEWPARAM(10, 10),
                      MAKELPARAM(WM_CONTEXTMENU, kIconId));
  } else if (what == L"taskbarcreated") {
    ok = PostMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  } else if (what == L"command" && argc > 3) {
    ok = PostMessageW(window, WM_COMMAND, MAKEWPARAM(std::wcstoul(argv[3], nullptr, 10), 0), 0);
  }
  return ok ? 0 : 5;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && std::wstring(argv[1]) == L"shell") {
    logPath = argv[2];
    for (int i = 3; i + 1 < argc; i += 2) {
      const std::wstring option = argv[i];
      if (option == L"--delay") {
        delayMs = std::wcstoul(argv[i + 1], nullptr, 10);
      } else if (option == L"--hold") {
        holdPath = argv[i + 1];
      } else if (option == L"--refuse-adds") {
        icons.refuseAdds = static_cast<int>(std::wcstol(argv[i + 1], nullptr, 10));
      } else if (option == L"--late-adds") {
        icons.lateAdds = static_cast<int>(std::wcstol(argv[i + 1], nullptr, 10));
      } else {
        return 1;
      }
    }
    return runShell();
  }
  if (argc >= 3 && std::wstring(argv[1]) == L"post") return post(argc, argv);
  if (argc >= 2 && std::wstring(argv[1]) == L"drop") return drop();
  if (argc >= 3 && std::wstring(argv[1]) == L"desktop") return runDesktopShell(argv[2]);
  return 1;
}
