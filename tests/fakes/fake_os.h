#pragma once
// A scripted operating system for unit tests: environment, clocks, files, a process table and
// child-process results are set by the test, and what the program asked for is recorded.

#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "os/nice_classes.h"
#include "os/os.h"

namespace pavenor::testing {

// A child that ran to its end with `status` and printed `output`.
inline ChildResult exited(int status, std::string output) {
  return ChildResult{false, status, std::move(output)};
}

struct FakeProcess {
  uint32_t pid = 0;
  uint32_t parent = 0;
  std::string name;
  uint64_t creation = 0;
  uint64_t cpu = 0;
  uint64_t workingSet = 0;
  uint32_t priority = 0x20;
  // Failure injection, by Windows error code (5 access denied, 87 invalid parameter...).
  std::optional<uint32_t> openError;      // every open fails
  std::optional<uint32_t> openFullError;  // opens asking more than query-limited fail
  std::optional<uint32_t> timesError;
  std::optional<uint32_t> memoryError;
  std::optional<uint32_t> priorityError;
  std::optional<uint32_t> setPriorityError;
  // A class change succeeds but takes this class instead (Windows turns realtime into high for
  // a caller without the right to raise priorities).
  std::optional<uint32_t> classGranted;
  // The lowest priority value the program may give the process, as Linux bounds it.
  std::optional<int> floor;
  // Per-thread priorities, as Linux keeps nice values; when set, a class change sets every
  // thread to the class's value, and the class follows the main thread's value.
  std::optional<std::vector<ThreadPriority>> threads;
  // Power throttling as Windows keeps it, where the fake system offers it (throttlingOffered).
  PowerThrottling throttling;
  std::optional<uint32_t> throttlingReadError;  // 87: a build before Windows 11 22H2
  std::optional<uint32_t> throttlingSetError;
  bool timerFlagUnknown = false;  // Windows 10: a set naming the timer flag answers 87
};

class FakeOs;

class FakeProcessHandle : public ProcessHandle {
 public:
  FakeProcessHandle(FakeOs& os, uint32_t pid, uint64_t creation, uint32_t access)
      : os_(os), pid_(pid), creation_(creation), access_(access) {}
  std::expected<ProcessTimes, Error> times() override;
  std::expected<uint64_t, Error> workingSet() override;
  std::expected<uint32_t, Error> priorityClass() override;
  std::expected<void, Error> setPriorityClass(uint32_t priorityClass) override;
  std::expected<std::optional<std::vector<ThreadPriority>>, Error> threadPriorities() override;
  std::expected<std::optional<int>, Error> priorityFloor() override {
    FakeProcess* p = live();
    if (!p) return std::unexpected(Error::system(87, "The parameter is incorrect."));
    return p->floor;
  }
  std::expected<void, Error> setThreadPriorities(const std::vector<ThreadPriority>& threads,
                                                 int others) override;
  std::expected<PowerThrottling, Error> powerThrottling() override;
  std::expected<void, Error> setPowerThrottling(const PowerThrottling& throttling) override;

 private:
  FakeProcess* live();  // the process this handle opened, unless it has gone
  FakeOs& os_;
  uint32_t pid_;
  uint64_t creation_;
  uint32_t access_;
};

// One power throttling change the program asked for, and whether the system took it.
struct ThrottlingCall {
  uint32_t pid = 0;
  PowerThrottling throttling;
  bool taken = false;
  bool operator==(const ThrottlingCall&) const = default;
};

struct ChildCall {
  std::string program;
  std::vector<std::string> args;
  std::chrono::milliseconds limit;
};

class FakeOs : public Os {
 public:
  ~FakeOs() override;  // defined in fake_os.cpp, which keeps the class's code in one object

  // --- what tests set ---
  std::map<std::string, std::string> environment;
  std::vector<std::string> fallbackRoots;
  std::optional<Error> randomError;
  std::vector<uint8_t> randomSource;  // when empty, bytes 0, 1, 2...
  bool isElevated = false;
  bool aboveDesktop = false;  // elevated while the desktop's shell is not
  int64_t cores = 4;
  LocalTime now{2026, 3, 14, 21, 7, 45, -3 * 3600};
  std::chrono::nanoseconds monotonic{std::chrono::seconds(1000)};
  std::map<std::string, std::string> files;
  std::set<std::string> directories;
  std::optional<Error> writeError;    // every durable write fails, leaving nothing behind
  std::optional<Error> replaceError;  // every replace fails
  std::optional<Error> removeError;
  std::vector<FakeProcess> processes;  // snapshot order
  bool snapshotFails = false;
  // Creation-time base, as Linux derives it from the boot time; none by default (as Windows).
  // `creationShift` is added to every creation time reported, the way a wall-clock step moves
  // them all in a new run; useCreationBase takes the difference of the two bases off again.
  std::optional<CreationBase> base;
  int64_t creationShift = 0;
  std::optional<SystemTimes> sysTimes = SystemTimes{};
  std::optional<MemoryStatus> memory = MemoryStatus{};
  // Child results by program name, taken in order; the last one repeats.
  std::map<std::string, std::deque<std::expected<ChildResult, Error>>> childResults;
  std::chrono::milliseconds childDuration{0};  // how far the monotonic clock moves per child run
  // Runs as a process is opened, before the fake looks it up (to replace it in between).
  std::function<void(uint32_t pid, uint32_t access)> onOpen;
  // When set, answers every child run instead of childResults (for stateful fakes).
  std::function<std::expected<ChildResult, Error>(const std::string&,
                                                  const std::vector<std::string>&)>
      childHandler;
  // Runs just before a priority change takes effect (to replace a process in between).
  std::function<void(uint32_t pid)> beforeSetPriority;
  // Processes' power throttling can be read and set (Windows); elsewhere it is not supported.
  bool throttlingOffered = false;
  // Runs just before a power throttling change takes effect.
  std::function<void(uint32_t pid)> beforeSetThrottling;
  bool lockHeldElsewhere = false;  // another process holds every lock file
  std::optional<Error> lockError;  // taking a lock fails
  std::function<void()> onSleep;   // runs after each sleep has moved the monotonic clock
  std::function<void(const std::string& from, const std::string& to)> beforeReplace;
  std::string system = "linux";  // systemName()
  std::expected<std::string, Error> exePath = std::string("/opt/pavenor/pavenor");
  std::map<std::string, std::string> runValues;              // the Run key's values
  std::map<std::string, std::vector<uint8_t>> runApprovals;  // StartupApproved\Run's values
  std::vector<std::string> tempFolders;                      // temporaryFolders()
  std::optional<Error> registryError;                        // every registry call fails
  bool hasTray = false;                                      // the system shows notification icons
  std::optional<Error> trayError;                            // the shell refuses the icon
  bool doNotDisturb = false;  // a full-screen game, a presentation, busy or quiet time

  // GPU engine counters: offered when `gpuCounters` is set; a read after two collections gives
  // its instances (as the latest collection found them), one after fewer gives none.
  std::optional<std::vector<CounterSample>> gpuCounters;
  std::optional<Error> gpuOpenError, gpuCollectError, gpuReadError;

  // Network counters as the system keeps them: each reading gives these as they are then (tests
  // change them between samples); a reading fails while they are unset.
  std::optional<std::vector<InterfaceOctets>> interfaces = std::vector<InterfaceOctets>{};
  std::optional<std::vector<TcpSegments>> tcp = std::vector<TcpSegments>{};
  LinkKind link = LinkKind::None;

  // --- what the program did ---
  int gpuOpened = 0, gpuCollected = 0, gpuRead = 0, gpuClosed = 0;
  std::vector<ChildCall> childCalls;
  std::vector<std::string> browserUrls;
  std::string standardOutput, standardError;    // what writeStandard wrote to each
  std::optional<int> browserFailure;            // when set, openBrowser reports this code
  std::vector<std::string> desktopBrowserUrls;  // opened through the desktop's own shell
  std::optional<Error> desktopShellError;       // when set, the desktop's shell is out of reach
  std::vector<std::pair<uint32_t, uint32_t>> openCalls;  // pid, access
  std::vector<ThrottlingCall> throttlingCalls;           // every power throttling change asked
  std::vector<std::string> appended;  // everything written through openAppend, per chunk
  int killChildrenCalls = 0;
  std::vector<std::string> locks;  // lock files asked for
  std::chrono::milliseconds slept{0};
  std::function<void()> endRequest;       // what the program asked to run when the system ends it
  std::vector<std::string> trayTooltips;  // the icon's tooltip, first as shown, then each change
  std::vector<std::string> trayNotes;     // notifications
  int notificationStateQueries = 0;       // times the notification state was asked for
  int trayActivate = 0;
  std::function<std::vector<TrayMenuItem>()> trayMenu;
  std::function<void(int)> trayCommand;
  bool trayShown = false;

  FakeProcess* find(uint32_t pid) {
    for (auto& p : processes) {
      if (p.pid == pid) return &p;
    }
    return nullptr;
  }

  std::string systemName() const override { return system; }
  std::string env(const std::string& name) const override {
    auto it = environment.find(name);
    return it == environment.end() ? "" : it->second;
  }
  char pathSeparator() const override { return '/'; }
  std::vector<std::string> fallbackDataRoots() const override { return fallbackRoots; }
  std::expected<std::vector<uint8_t>, Error> randomBytes(size_t count) override {
    if (randomError) return std::unexpected(*randomError);
    std::vector<uint8_t> out(count);
    for (size_t i = 0; i < count; ++i) {
      out[i] =
          randomSource.empty() ? static_cast<uint8_t>(i) : randomSource[i % randomSource.size()];
    }
    return out;
  }
  bool elevated() override { return isElevated; }
  int64_t logicalProcessors() override { return cores; }
  void openBrowser(const std::string& url, std::function<void(int)> onFailure) override {
    browserUrls.push_back(url);
    if (browserFailure) onFailure(*browserFailure);
  }
  void writeStandard(const std::string& text, bool toError) override {
    (toError ? standardError : standardOutput) += text;
  }
  bool elevatedAboveDesktop() override { return aboveDesktop; }
  std::expected<void, Error> openBrowserAsDesktop(const std::string& url,
                                                  std::function<void(int)> onFailure) override {
    if (desktopShellError) return std::unexpected(*desktopShellError);
    desktopBrowserUrls.push_back(url);
    if (browserFailure) onFailure(*browserFailure);
    return {};
  }
  LocalTime localNow() override { return now; }
  std::chrono::nanoseconds monotonicNow() override { return monotonic; }
  void sleepFor(std::chrono::milliseconds duration) override {
    slept += duration;
    monotonic += duration;
    if (onSleep) onSleep();
  }
  std::expected<bool, Error> lockForLife(const std::string& path) override {
    locks.push_back(path);
    if (lockError) return std::unexpected(*lockError);
    return !lockHeldElsewhere;
  }
  void watchEndRequests(std::function<void()> onRequest) override {
    endRequest = std::move(onRequest);
  }

  std::expected<void, Error> createDirectories(const std::string& path) override {
    directories.insert(path);
    return {};
  }
  std::expected<std::string, Error> readFile(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return std::unexpected(Error::system(2, "no such file"));
    return it->second;
  }
  std::expected<void, Error> writeFileDurable(const std::string& path,
                                              const std::string& bytes) override {
    if (writeError) return std::unexpected(*writeError);
    if (!directories.contains(parentOf(path))) {
      return std::unexpected(Error::system(3, "open " + path + ": no such file or directory"));
    }
    if (files.contains(path) || directories.contains(path)) {
      return std::unexpected(Error::system(80, "open " + path + ": file exists"));
    }
    files[path] = bytes;
    return {};
  }
  std::expected<void, Error> replaceFile(const std::string& from, const std::string& to) override {
    if (beforeReplace) beforeReplace(from, to);
    if (replaceError) return std::unexpected(*replaceError);
    auto it = files.find(from);
    if (it == files.end()) return std::unexpected(Error::system(2, "rename: no such file"));
    files[to] = it->second;
    files.erase(from);
    return {};
  }
  std::expected<void, Error> removeFile(const std::string& path) override {
    if (removeError) return std::unexpected(*removeError);
    files.erase(path);
    return {};
  }
  std::expected<std::vector<std::string>, Error> listFiles(const std::string& path) override {
    if (!directories.contains(path)) return std::unexpected(Error::system(3, "no such directory"));
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files) {
      if (parentOf(name) == path) names.push_back(name.substr(path.size() + 1));
    }
    return names;
  }
  std::expected<std::function<void(const std::string&)>, Error> openAppend(
      const std::string& path) override {
    if (!directories.contains(parentOf(path))) {
      return std::unexpected(Error::system(3, "no such directory"));
    }
    return [this, path](const std::string& chunk) {
      std::lock_guard lock(mu_);
      files[path] += chunk;
      appended.push_back(chunk);
    };
  }

  std::optional<std::vector<snapProc>> snapshot() override {
    if (snapshotFails) return std::nullopt;
    std::vector<snapProc> rows;
    for (const auto& p : processes) rows.push_back({p.pid, p.parent, p.name});
    return rows;
  }
  std::optional<CreationBase> creationBase() override { return base; }
  bool offersPowerThrottling() const override { return throttlingOffered; }
  void useCreationBase(const CreationBase& b) override {
    if (base)
      creationShift += static_cast<int64_t>(b.BootTime) - static_cast<int64_t>(base->BootTime);
    base = b;
  }
  uint64_t reported(uint64_t creation) const {
    return creation + static_cast<uint64_t>(creationShift);
  }
  std::optional<SystemTimes> systemTimes() override { return sysTimes; }
  bool networkInterfaces(std::vector<InterfaceOctets>& rows) override {
    if (!interfaces) {
      rows.clear();
      return false;
    }
    rows = *interfaces;
    return true;
  }
  bool tcpSegments(std::vector<TcpSegments>& rows) override {
    if (!tcp) {
      rows.clear();
      return false;
    }
    rows = *tcp;
    return true;
  }
  LinkKind defaultLink() override { return link; }
  std::optional<MemoryStatus> memoryStatus() override { return memory; }
  std::expected<std::unique_ptr<ProcessHandle>, Error> openProcess(uint32_t pid,
                                                                   uint32_t access) override {
    openCalls.emplace_back(pid, access);
    if (onOpen) onOpen(pid, access);
    FakeProcess* p = find(pid);
    if (!p) return std::unexpected(Error::system(87, "The parameter is incorrect."));
    if (p->openError) return std::unexpected(Error::system(*p->openError, message(*p->openError)));
    if (p->openFullError && access != kProcessQueryLimited) {
      return std::unexpected(Error::system(*p->openFullError, message(*p->openFullError)));
    }
    return std::make_unique<FakeProcessHandle>(*this, pid, p->creation, access);
  }
  std::expected<ChildResult, Error> runChild(const std::string& program,
                                             const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit) override {
    {
      std::lock_guard lock(mu_);
      childCalls.push_back({program, args, limit});
      monotonic += childDuration;
    }
    if (childHandler) return childHandler(program, args);
    auto it = childResults.find(program);
    if (it == childResults.end() || it->second.empty()) {
      return std::unexpected(
          Error::text("exec: \"" + program + "\": executable file not found in $PATH"));
    }
    auto result = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return result;
  }

  void killChildren() override { ++killChildrenCalls; }

  std::expected<std::unique_ptr<GpuEngineCounters>, Error> openGpuEngineCounters() override;

  std::expected<std::string, Error> executablePath() override { return exePath; }
  std::expected<std::optional<std::string>, Error> readRunValue(const std::string& name) override {
    if (registryError) return std::unexpected(*registryError);
    auto it = runValues.find(name);
    if (it == runValues.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, Error> writeRunValue(const std::string& name,
                                           const std::string& value) override {
    if (registryError) return std::unexpected(*registryError);
    runValues[name] = value;
    return {};
  }
  std::expected<void, Error> removeRunValue(const std::string& name) override {
    if (registryError) return std::unexpected(*registryError);
    runValues.erase(name);
    return {};
  }
  std::expected<std::optional<std::vector<uint8_t>>, Error> readRunApproval(
      const std::string& name) override {
    if (registryError) return std::unexpected(*registryError);
    auto it = runApprovals.find(name);
    if (it == runApprovals.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, Error> writeRunApproval(const std::string& name,
                                              const std::vector<uint8_t>& value) override {
    if (registryError) return std::unexpected(*registryError);
    runApprovals[name] = value;
    return {};
  }
  std::vector<std::string> temporaryFolders() override { return tempFolders; }
  // As a "windows" system: letter case ignored (ASCII here) and either slash.
  bool pathWithin(const std::string& path, const std::string& folder) const override {
    if (system != "windows") return Os::pathWithin(path, folder);
    const auto fold = [](std::string s) {
      for (char& c : s) {
        if (c == '/') c = '\\';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      while (s.size() > 3 && s.back() == '\\') s.pop_back();
      return s;
    };
    const std::string p = fold(path), f = fold(folder);
    if (f.empty() || !p.starts_with(f)) return false;
    return p.size() == f.size() || f.back() == '\\' || p[f.size()] == '\\';
  }

  std::expected<bool, Error> showTrayIcon(const std::string& tooltip, int activateCommand,
                                          std::function<std::vector<TrayMenuItem>()> menu,
                                          std::function<void(int)> onCommand) override {
    if (!hasTray) return false;
    if (trayError) return std::unexpected(*trayError);
    trayTooltips.push_back(tooltip);
    trayActivate = activateCommand;
    trayMenu = std::move(menu);
    trayCommand = std::move(onCommand);
    trayShown = true;
    return true;
  }
  void setTrayTooltip(const std::string& tooltip) override { trayTooltips.push_back(tooltip); }
  void trayNotify(const std::string& text) override { trayNotes.push_back(text); }
  bool notificationsUnwelcome() override {
    ++notificationStateQueries;
    return doNotDisturb;
  }
  void removeTrayIcon() override { trayShown = false; }

  static std::string message(uint32_t code) {
    if (code == 5) return "Access is denied.";
    if (code == 87) return "The parameter is incorrect.";
    return "winapi error #" + std::to_string(code);
  }

 private:
  static std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
  }
  std::mutex mu_;
};

}  // namespace pavenor::testing
