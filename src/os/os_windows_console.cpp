// Output for the command line. The program is a GUI-subsystem one, so it has no console of its
// own: it writes to handles it was given (a redirection, a pipe), else to the console of the
// program that started it (cmd, PowerShell), which it attaches to for that.
#include "os/os_windows.h"

// windows.h first: the other system headers rely on its types.
#include <windows.h>

namespace pavenor {

namespace {

// Line ends as Windows programs write them.
std::string withCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (const char c : text) {
    if (c == '\n' && (out.empty() || out.back() != '\r')) out += '\r';
    out += c;
  }
  return out;
}

bool writeTo(HANDLE h, const std::string& text) {
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    const std::wstring wide = widen(text);
    DWORD written = 0;
    return WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) != 0;
  }
  DWORD written = 0;
  return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0 &&
         written == text.size();
}

}  // namespace

void WindowsOs::writeStandard(const std::string& text, bool toError) {
  const std::string lines = withCrLf(text);
  const HANDLE given = GetStdHandle(toError ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (given && given != INVALID_HANDLE_VALUE && GetFileType(given) != FILE_TYPE_UNKNOWN &&
      writeTo(given, lines)) {
    return;
  }
  // Already attached by an earlier call: ERROR_ACCESS_DENIED, and the console serves.
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED) return;
  const HANDLE console =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  writeTo(console, lines);
  CloseHandle(console);
}

}  // namespace pavenor
