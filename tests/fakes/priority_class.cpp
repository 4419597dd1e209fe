// Prints the priority class of each PID given, as GetPriorityClass reports it, one line each:
// "<pid> <class>" in decimal (32 normal, 16384 below normal, 32768 above normal...), or
// "<pid> error <code>" when the process cannot be opened or read. The end-to-end tests run it
// under Wine to see what the program changed.
#include <windows.h>

#include <cstdlib>
#include <string>

int wmain(int argc, wchar_t** argv) {
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const DWORD pid = std::wcstoul(argv[i], nullptr, 10);
    out += std::to_string(pid) + " ";
    const HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    const DWORD cls = h ? GetPriorityClass(h) : 0;
    if (cls != 0) {
      out += std::to_string(cls) + "\n";
    } else {
      out += "error " + std::to_string(GetLastError()) + "\n";
    }
    if (h) CloseHandle(h);
  }
  DWORD done = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &done,
            nullptr);
  return 0;
}
