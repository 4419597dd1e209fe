// Power throttling of a process on Windows: GetProcessInformation and SetProcessInformation with
// ProcessPowerThrottling. Both are looked up at run time: GetProcessInformation is missing from
// some kernel32 builds (Wine's among them), and a missing import would keep the program from
// starting at all. Each call is traced through OutputDebugStringA, so that the requests can be
// seen in a debugger or DebugView without a log line of their own.
#include "os/os_windows.h"

// windows.h first: the other system headers rely on its types.
#include <windows.h>

#include <cstdio>

namespace pavenor {

namespace {

static_assert(sizeof(PROCESS_POWER_THROTTLING_STATE) == 12);

using ProcessInformationCall = BOOL(WINAPI*)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);

ProcessInformationCall kernel32Function(const char* name) {
  // kernel32 is loaded in every process, so this never loads a DLL.
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  return kernel32 ? reinterpret_cast<ProcessInformationCall>(
                        reinterpret_cast<void (*)()>(GetProcAddress(kernel32, name)))
                  : nullptr;
}

// "pavenor: <call>(ProcessPowerThrottling) pid <pid> control 0x<c> state 0x<s>: ok|error <code>",
// in ASCII: the wide form of OutputDebugString does not reach every debugger (Wine's among them).
void trace(const char* call, HANDLE process, const PROCESS_POWER_THROTTLING_STATE& s, DWORD error) {
  char line[160];
  const int n = std::snprintf(line, sizeof line,
                              "pavenor: %s(ProcessPowerThrottling) pid %lu control 0x%lx state "
                              "0x%lx: ",
                              call, GetProcessId(process), s.ControlMask, s.StateMask);
  if (n < 0 || static_cast<size_t>(n) >= sizeof line) return;
  if (error == 0) {
    std::snprintf(line + n, sizeof line - n, "ok\n");
  } else {
    std::snprintf(line + n, sizeof line - n, "error %lu\n", error);
  }
  OutputDebugStringA(line);
}

}  // namespace

std::expected<PowerThrottling, Error> readPowerThrottling(void* process) {
  static const auto get = kernel32Function("GetProcessInformation");
  PROCESS_POWER_THROTTLING_STATE s{};
  s.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
  const DWORD error = !get                                                 ? ERROR_PROC_NOT_FOUND
                      : get(process, ProcessPowerThrottling, &s, sizeof s) ? 0
                                                                           : GetLastError();
  trace("GetProcessInformation", process, s, error);
  if (error != 0) return std::unexpected(win32Error(error));
  return PowerThrottling{s.ControlMask, s.StateMask};
}

std::expected<void, Error> writePowerThrottling(void* process, const PowerThrottling& throttling) {
  static const auto set = kernel32Function("SetProcessInformation");
  PROCESS_POWER_THROTTLING_STATE s{};
  s.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
  s.ControlMask = throttling.ControlMask;
  s.StateMask = throttling.StateMask;
  const DWORD error = !set                                                 ? ERROR_PROC_NOT_FOUND
                      : set(process, ProcessPowerThrottling, &s, sizeof s) ? 0
                                                                           : GetLastError();
  trace("SetProcessInformation", process, s, error);
  if (error != 0) return std::unexpected(win32Error(error));
  return {};
}

}  // namespace pavenor
