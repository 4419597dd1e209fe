#pragma once
// The Windows OS layer: Win32 calls, UTF-8 at the boundary.

#include <mutex>
#include <set>

#include "os/os.h"

// The system's, declared at global scope so that the name is the same whatever was included
// first.
struct _MIB_IF_ROW2;

namespace pavenor {

class WindowsOs : public Os {
 public:
  std::string systemName() const override { return "windows"; }
  std::string env(const std::string& name) const override;
  char pathSeparator() const override { return '\\'; }
  std::vector<std::string> fallbackDataRoots() const override;
  std::expected<std::vector<uint8_t>, Error> randomBytes(size_t count) override;
  bool elevated() override;
  int64_t logicalProcessors() override;
  void openBrowser(const std::string& url, std::function<void(int)> onFailure) override;
  void writeStandard(const std::string& text, bool toError) override;
  bool elevatedAboveDesktop() override;
  std::expected<void, Error> openBrowserAsDesktop(const std::string& url,
                                                  std::function<void(int)> onFailure) override;

  LocalTime localNow() override;
  std::chrono::nanoseconds monotonicNow() override;
  void sleepFor(std::chrono::milliseconds duration) override;

  std::expected<bool, Error> lockForLife(const std::string& path) override;
  void watchEndRequests(std::function<void()> onRequest) override;
  void watchEndKinds(std::function<void(EndKind)> onRequest, std::function<bool()> pending,
                     const std::string& reason) override;

  std::expected<void, Error> createDirectories(const std::string& path) override;
  std::expected<std::string, Error> readFile(const std::string& path) override;
  std::expected<void, Error> writeFileDurable(const std::string& path,
                                              const std::string& bytes) override;
  std::expected<void, Error> replaceFile(const std::string& from, const std::string& to) override;
  std::expected<void, Error> removeFile(const std::string& path) override;
  std::expected<std::function<void(const std::string&)>, Error> openAppend(
      const std::string& path) override;

  std::optional<std::vector<snapProc>> snapshot() override;
  std::optional<SystemTimes> systemTimes() override;
  std::optional<MemoryStatus> memoryStatus() override;
  std::expected<std::unique_ptr<ProcessHandle>, Error> openProcess(uint32_t pid,
                                                                   uint32_t access) override;
  bool offersPowerThrottling() const override { return true; }

  bool networkInterfaces(std::vector<InterfaceOctets>& rows) override;
  bool tcpSegments(std::vector<TcpSegments>& rows) override;
  LinkKind defaultLink() override;

  std::expected<std::unique_ptr<GpuEngineCounters>, Error> openGpuEngineCounters() override;

  std::expected<ChildResult, Error> runChild(const std::string& program,
                                             const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit) override;
  void killChildren() override;

  std::expected<std::string, Error> executablePath() override;
  std::expected<std::optional<std::string>, Error> readRunValue(const std::string& name) override;
  std::expected<void, Error> writeRunValue(const std::string& name,
                                           const std::string& value) override;
  std::expected<void, Error> removeRunValue(const std::string& name) override;
  std::expected<std::optional<std::vector<uint8_t>>, Error> readRunApproval(
      const std::string& name) override;
  std::expected<void, Error> writeRunApproval(const std::string& name,
                                              const std::vector<uint8_t>& value) override;
  std::vector<std::string> temporaryFolders() override;
  bool pathWithin(const std::string& path, const std::string& folder) const override;

  std::expected<bool, Error> showTrayIcon(const std::string& tooltip, int activateCommand,
                                          std::function<std::vector<TrayMenuItem>()> menu,
                                          std::function<void(int)> onCommand) override;
  void setTrayTooltip(const std::string& tooltip) override;
  void trayNotify(const std::string& text) override;
  bool notificationsUnwelcome() override;
  void removeTrayIcon() override;

 private:
  std::mutex childrenMu_;
  std::set<void*> childJobs_;  // jobs of runChild children still waited for
  bool closing_ = false;       // killChildren ran: a child started later is ended at once
};

// A process's power throttling, on a handle with the rights each needs (os_windows_throttling.cpp).
std::expected<PowerThrottling, Error> readPowerThrottling(void* process);
std::expected<void, Error> writePowerThrottling(void* process, const PowerThrottling& throttling);

// The class of the hidden window that hears the end of the user's session.
inline constexpr wchar_t kSessionWindowClass[] = L"PavenorOptimizerSession";

// A Win32 error code as the program's error: the system's message for it, asked in US English
// first, then in the default language, else "winapi error #<code>".
Error win32Error(uint32_t code);
std::string systemMessage(uint32_t code);

// A function of a DLL taken from System32 only, never from the executable's folder (often
// Downloads, where a file of the same name may wait) or the current one; loaded on first use
// and kept for the process's life. Null when either is missing (GetLastError says why).
void (*systemFunction(const wchar_t* dll, const char* name))();

// Whether the process (a handle with query rights) runs elevated.
bool tokenElevated(void* process);

// The kind of link of an interface of IANA type `type` (MIB_IF_ROW2.Type).
LinkKind linkKindOfIfType(uint32_t type);

// Whether a row of GetIfTable2 counts toward the machine's rates.
bool countedInterface(const _MIB_IF_ROW2& row);

// UTF-8 <-> UTF-16 at the boundary.
std::wstring widen(const std::string& s);
std::string narrow(const std::wstring& s);
std::string narrow(const wchar_t* s, size_t n);

// "<call>: NTSTATUS 0x" and the status in eight hexadecimal digits.
std::string ntstatusText(const char* call, long status);

// How many leading characters of `path` name its volume root, which cannot be created: "C:",
// "\\\\server\\share", "\\\\?\\C:", "\\\\?\\UNC\\server\\share", "\\\\?\\Volume{...}"; 0 for a
// relative path.
size_t volumeRootLength(const std::wstring& path);

// The calling thread in a single-threaded COM apartment for the object's life, as the shell
// functions require; leaves a thread already initialised otherwise as it was.
class ComApartment {
 public:
  ComApartment();
  ~ComApartment();
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool initialised_;
};

// A replace refused by a sharing violation or access denied is tried this often, this far apart.
inline constexpr int kReplaceAttempts = 10;
inline constexpr std::chrono::milliseconds kReplaceRetryDelay{100};

// Quotes one argument the way the Windows C runtime splits command lines.
std::wstring quoteArgument(const std::wstring& arg);

// The executable that `program` names: an absolute name as it is, a bare name through the
// absolute entries of `pathVar` (";"-separated, quotes allowed); never relative to the current
// folder. A name without extension is also tried with ".exe".
std::optional<std::wstring> searchPath(const std::wstring& program, const std::wstring& pathVar);

}  // namespace pavenor
