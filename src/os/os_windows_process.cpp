// Process listing and counters on Windows: Toolhelp32, GetSystemTimes, GlobalMemoryStatusEx,
// and process handles from OpenProcess. Every handle is closed on every way out.
#include "os/os_windows.h"

// windows.h first: the other system headers rely on its types.
#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <cwchar>

namespace pavenor {

namespace {

// The records keep the 64-bit layouts the system expects.
static_assert(sizeof(PROCESSENTRY32W) == 568);
static_assert(sizeof(MEMORYSTATUSEX) == 64);
static_assert(sizeof(PROCESS_MEMORY_COUNTERS) == 72);

// The high half is widened before the shift, as shifting a 32-bit DWORD by 32 is undefined. High 1
// and low 5 give 4294967301.
uint64_t count100ns(const FILETIME& f) {
  return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

// Must come straight after the failed call: another API call in between could overwrite the
// thread's error code.
Error lastError() {
  return win32Error(GetLastError());
}

// Owns the handle from construction and closes it once; copying is deleted because two owners
// would close it twice.
class WindowsProcessHandle : public ProcessHandle {
 public:
  explicit WindowsProcessHandle(HANDLE h) : h_(h) {}
  ~WindowsProcessHandle() override { CloseHandle(h_); }
  WindowsProcessHandle(const WindowsProcessHandle&) = delete;
  WindowsProcessHandle& operator=(const WindowsProcessHandle&) = delete;

  std::expected<ProcessTimes, Error> times() override {
    FILETIME creation, exit, kernel, user;
    if (!GetProcessTimes(h_, &creation, &exit, &kernel, &user)) {
      return std::unexpected(lastError());
    }
    // The creation time is a point in time, while kernel and user are durations and can be added:
    // 2 s and 3 s give 50,000,000 units.
    return ProcessTimes{count100ns(creation), count100ns(kernel) + count100ns(user)};
  }

  std::expected<uint64_t, Error> workingSet() override {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(h_, &counters, sizeof counters)) {
      return std::unexpected(lastError());
    }
    return counters.WorkingSetSize;
  }

  std::expected<uint32_t, Error> priorityClass() override {
    const DWORD cls = GetPriorityClass(h_);
    // No priority class has the value 0, so it can only mean failure.
    if (cls == 0) return std::unexpected(lastError());
    return cls;
  }

  std::expected<void, Error> setPriorityClass(uint32_t priorityClass) override {
    if (!SetPriorityClass(h_, priorityClass)) return std::unexpected(lastError());
    return {};
  }

  std::expected<PowerThrottling, Error> powerThrottling() override {
    return readPowerThrottling(h_);
  }

  std::expected<void, Error> setPowerThrottling(const PowerThrottling& throttling) override {
    return writePowerThrottling(h_, throttling);
  }

 private:
  HANDLE h_;
};

}  // namespace

std::optional<std::vector<snapProc>> WindowsOs::snapshot() {
  std::vector<snapProc> rows;
  const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE || snap == nullptr) return std::nullopt;
  PROCESSENTRY32W entry{};
  // The size must be set before the first call, which fails without it.
  entry.dwSize = sizeof entry;
  if (!Process32FirstW(snap, &entry)) {
    CloseHandle(snap);
    return std::nullopt;
  }
  rows.reserve(150);
  do {
    // The length is bounded by the array, so a name without a terminator is not read past its end.
    const size_t len = wcsnlen(entry.szExeFile, MAX_PATH);
    rows.push_back({entry.th32ProcessID, entry.th32ParentProcessID, narrow(entry.szExeFile, len)});
  } while (Process32NextW(snap, &entry));
  CloseHandle(snap);
  return rows;
}

std::optional<SystemTimes> WindowsOs::systemTimes() {
  FILETIME idle, kernel, user;
  if (!GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
  // Kernel time includes idle time, so a caller must subtract it: idle 70, kernel 80 and user 20
  // make 100 in total, of which 30 busy.
  return SystemTimes{count100ns(idle), count100ns(kernel), count100ns(user)};
}

std::optional<MemoryStatus> WindowsOs::memoryStatus() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
  return MemoryStatus{status.ullTotalPhys, status.ullAvailPhys};
}

// The access rights asked for here decide which of the handle's methods work later; one lacking
// its right returns an error. FALSE keeps child processes from inheriting the handle.
std::expected<std::unique_ptr<ProcessHandle>, Error> WindowsOs::openProcess(uint32_t pid,
                                                                            uint32_t access) {
  const HANDLE h = OpenProcess(access, FALSE, pid);
  if (h == nullptr) return std::unexpected(lastError());
  return std::make_unique<WindowsProcessHandle>(h);
}

}  // namespace pavenor
