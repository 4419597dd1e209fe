// Plays the shell's side of the notification icon for the end-to-end tests under Wine.
//   tray_shell.exe post <select|keyselect|contextmenu|taskbarcreated|command N>
//     posts to the program's hidden window (found by its class) what the shell posts when the
//     icon is clicked or activated from the keyboard, when its menu is asked for, when Explorer
//     restarts, or what the menu posts when an entry is chosen.
//   tray_shell.exe shell <file>
//     stands in for the notification area (a window of the taskbar's class, which the system's
//     Shell_NotifyIcon sends its requests to) and appends each request to <file>, one line:
//     "<add|modify|delete|version> tip=<tooltip> info=<notification>", in UTF-8.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
  append(line + "\n");
  return TRUE;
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
    return runShell();
  }
  if (argc >= 3 && std::wstring(argv[1]) == L"post") return post(argc, argv);
  return 1;
}
