// A small Windows program for the OS-layer tests, copied under the names the program looks for
// (TikTok LIVE Studio.exe, powershell.exe...). It runs its arguments as commands, in order:
//   out TEXT     writes TEXT and a line end to stdout     err TEXT   the same to stderr
//   sleep MS     sleeps                                   spin MS    keeps a processor busy
//   stdin        reads stdin to its end, prints "stdin:<bytes>"
//   spawn MS     starts a copy of itself that sleeps MS, prints "child:<pid>"
//   tree DEPTH   starts a copy of itself that runs "tree DEPTH-1" and the commands after this
//                one, so that DEPTH generations of descendants exist (nothing when DEPTH is 0)
//   pid          prints "pid:<own pid>" (the end-to-end tests learn the Windows PID from it)
//   exit CODE    ends with CODE (the default is 0)
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

void write(DWORD which, const std::string& text) {
  DWORD done = 0;
  WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
}

// Starts a copy of this program with `args`; gives its PID, 0 on failure.
DWORD startSelf(const std::wstring& args) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return 0;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::wstring cmd = argv[i];
    const std::wstring arg = i + 1 < argc ? argv[i + 1] : L"";
    const auto narrow = [](const std::wstring& w) {
      std::string out;
      const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
      out.resize(n > 0 ? n - 1 : 0);
      WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, out.data(), n, nullptr, nullptr);
      return out;
    };
    if (cmd == L"out" || cmd == L"err") {
      write(cmd == L"out" ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, narrow(arg) + "\n");
      ++i;
    } else if (cmd == L"sleep") {
      Sleep(static_cast<DWORD>(std::wcstoul(arg.c_str(), nullptr, 10)));
      ++i;
    } else if (cmd == L"spin") {
      const auto end = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(std::wcstoul(arg.c_str(), nullptr, 10));
      volatile unsigned long x = 0;
      while (std::chrono::steady_clock::now() < end) x = x + 1;
      ++i;
    } else if (cmd == L"stdin") {
      char buf[4096];
      DWORD got = 0;
      size_t total = 0;
      while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
        total += got;
      }
      write(STD_OUTPUT_HANDLE, "stdin:" + std::to_string(total) + "\n");
    } else if (cmd == L"spawn") {
      const DWORD child = startSelf(L"sleep " + arg);
      if (child == 0) return 90;
      write(STD_OUTPUT_HANDLE, "child:" + std::to_string(child) + "\n");
      ++i;
    } else if (cmd == L"tree") {
      const unsigned long depth = std::wcstoul(arg.c_str(), nullptr, 10);
      if (depth > 0) {
        std::wstring rest = L"tree " + std::to_wstring(depth - 1);
        for (int j = i + 2; j < argc; ++j) rest += L" " + std::wstring(argv[j]);
        if (startSelf(rest) == 0) return 90;
      }
      ++i;
    } else if (cmd == L"pid") {
      write(STD_OUTPUT_HANDLE, "pid:" + std::to_string(GetCurrentProcessId()) + "\n");
    } else if (cmd == L"exit") {
      return static_cast<int>(std::wcstol(arg.c_str(), nullptr, 10));
    } else {
      return 91;
    }
  }
  return 0;
}
