#pragma once
// The one boundary between the program and the operating system. Implementations only perform
// system calls and convert their results; every decision lives above this interface.
//   WindowsOs (os_windows*.cpp), LinuxOs (os_linux*.cpp), FakeOs (tests/fakes/fake_os.h).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/error.h"
#include "os/net_stats.h"

namespace pavenor {

// Local wall-clock time with its offset from UTC, for timestamps and log lines.
struct LocalTime {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  int OffsetSeconds = 0;  // local minus UTC
};

// One row of a process snapshot.
struct snapProc {
  uint32_t pid = 0;
  uint32_t parent = 0;  // as recorded at creation; that process may be gone or replaced
  std::string name;     // executable file name without directory, UTF-8
};

// System-wide accumulated times, 100-ns units. Kernel includes idle, as Windows reports it.
struct SystemTimes {
  uint64_t Idle = 0, Kernel = 0, User = 0;
};

struct MemoryStatus {
  uint64_t TotalPhys = 0, AvailPhys = 0;
};

// Times of one process, 100-ns units; Creation counts from 1601-01-01 UTC.
struct ProcessTimes {
  uint64_t Creation = 0;
  uint64_t Cpu = 0;  // kernel + user
};

// Access rights as Windows names them; the Linux layer accepts the same values.
inline constexpr uint32_t kProcessQueryLimited = 0x1000;
inline constexpr uint32_t kProcessQueryInformation = 0x400;
inline constexpr uint32_t kProcessVmRead = 0x10;
inline constexpr uint32_t kProcessSetInformation = 0x200;

// The error of an operation this system does not offer (Windows' ERROR_NOT_SUPPORTED).
inline constexpr uint32_t kErrorNotSupported = 50;

// How the system may slow a process down to save power (Windows' efficiency mode, EcoQoS): of
// the flags in ControlMask the program takes charge of, those also in StateMask are throttled and
// the others are not; flags left out of ControlMask are the system's to decide. As Windows'
// PROCESS_POWER_THROTTLING_STATE; {0, 0} hands the whole decision back to the system.
struct PowerThrottling {
  uint32_t ControlMask = 0;
  uint32_t StateMask = 0;
  bool operator==(const PowerThrottling&) const = default;
};
inline constexpr uint32_t kThrottleExecutionSpeed = 0x1;         // low clock, efficiency cores
inline constexpr uint32_t kThrottleIgnoreTimerResolution = 0x4;  // timer requests ignored

// One thread's priority value as the system keeps it (a nice value on Linux).
struct ThreadPriority {
  uint32_t Thread = 0;
  int Value = 0;
  bool operator==(const ThreadPriority&) const = default;
};

// Where creation times are counted from, on a system that derives them from a boot time the
// wall clock moves (Linux: /proc/stat's btime follows every clock step). BootTime is in 100-ns
// units since 1601; BootId names the boot.
struct CreationBase {
  std::string BootId;
  uint64_t BootTime = 0;
  bool operator==(const CreationBase&) const = default;
};

// An open process. Closed when destroyed, so every way out of a caller closes it.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  // Errors carry the system's message and code, without any prefix of the program's.
  virtual std::expected<ProcessTimes, Error> times() = 0;
  virtual std::expected<uint64_t, Error> workingSet() = 0;  // bytes
  virtual std::expected<uint32_t, Error> priorityClass() = 0;
  virtual std::expected<void, Error> setPriorityClass(uint32_t priorityClass) = 0;

  // The exact priority of every thread, where the system keeps more than the class (Linux: one
  // nice value per thread, several of which fall into one class); nullopt where the class says
  // it all (Windows).
  virtual std::expected<std::optional<std::vector<ThreadPriority>>, Error> threadPriorities() {
    return std::nullopt;
  }
  // The lowest priority value (the most favourable) this program may give the process from now
  // on, where the system bounds it (Linux: -20 with CAP_SYS_NICE, else what the process's
  // RLIMIT_NICE allows); nullopt where it does not.
  virtual std::expected<std::optional<int>, Error> priorityFloor() { return std::nullopt; }
  // Sets each listed thread that still runs to its value and every other thread to `others`;
  // the first refusal (the main thread's first) is the answer. Only where threadPriorities()
  // gives values.
  virtual std::expected<void, Error> setThreadPriorities(
      const std::vector<ThreadPriority>& /*threads*/, int /*others*/) {
    return std::unexpected(Error::text("thread priorities are not supported here"));
  }

  // The process's power throttling (Windows: GetProcessInformation with ProcessPowerThrottling,
  // on a handle with query rights). Builds before Windows 11 22H2 cannot read it and answer
  // ERROR_INVALID_PARAMETER. kErrorNotSupported where the system has no such thing.
  virtual std::expected<PowerThrottling, Error> powerThrottling() {
    return std::unexpected(Error::system(kErrorNotSupported, "no power throttling here"));
  }
  // Sets it (Windows: SetProcessInformation, on a handle with PROCESS_SET_INFORMATION). A flag
  // the build does not know makes the whole call answer ERROR_INVALID_PARAMETER (Windows 10 and
  // IGNORE_TIMER_RESOLUTION).
  virtual std::expected<void, Error> setPowerThrottling(const PowerThrottling& /*throttling*/) {
    return std::unexpected(Error::system(kErrorNotSupported, "no power throttling here"));
  }
};

// What the system asks for when it ends the program.
enum class EndKind {
  Asked,          // a signal or a close request: nothing else is ending
  ProgramClosed,  // this program alone is closed for an update (Windows' Restart Manager); the
                  // others keep running, and the system waits only a limited time
  SessionEnding,  // log-off or shut-down: the session's processes end with it, and the system
                  // waits only a few seconds
};

// One entry of the notification icon's menu; Command 0 is a separator.
struct TrayMenuItem {
  std::string Text;
  int Command = 0;
  bool Enabled = true;
  bool operator==(const TrayMenuItem&) const = default;
};

// How a child process ended. A child that could not be started is an Error instead.
struct ChildResult {
  bool TimedOut = false;  // killed, with its children, at the time limit
  int ExitStatus = 0;
  std::string Output;  // stdout and stderr together, in order
};

// One instance of a performance counter and its value.
struct CounterSample {
  std::string Instance;  // UTF-8
  double Value = 0;
  bool operator==(const CounterSample&) const = default;
};

// The system's utilisation counters of every GPU engine of every process, kept open between
// readings (Windows: one PDH query of "\GPU Engine(*)\Utilization Percentage" by its English
// name). Closed when destroyed; used by one thread at a time.
class GpuEngineCounters {
 public:
  virtual ~GpuEngineCounters() = default;
  // Takes a sample of every instance. A rate needs two: read() has figures after the second.
  virtual std::expected<void, Error> collect() = 0;
  // Each instance's utilisation (percent) between the last two samples; instances without a
  // valid figure are left out.
  virtual std::expected<std::vector<CounterSample>, Error> read() = 0;
};

class Os {
 public:
  virtual ~Os() = default;

  // --- start-up and environment ---
  virtual std::string systemName() const = 0;                  // "windows" or "linux"
  virtual std::string env(const std::string& name) const = 0;  // empty when unset
  virtual char pathSeparator() const = 0;
  // Where the data folder may live when neither LOCALAPPDATA nor AppData is set (Linux only).
  virtual std::vector<std::string> fallbackDataRoots() const = 0;
  virtual std::expected<std::vector<uint8_t>, Error> randomBytes(size_t count) = 0;
  virtual bool elevated() = 0;
  virtual int64_t logicalProcessors() = 0;
  // Asks the system to open `url` in the user's browser. Returns at once; `onFailure` receives
  // the failure code (ShellExecute's return value on Windows), possibly from another thread.
  virtual void openBrowser(const std::string& url, std::function<void(int)> onFailure) = 0;
  // Whether a program this one starts would run with more rights than the user's desktop
  // (Windows: this process is elevated while the shell window's process is not, or elevated
  // with no shell window to compare with). False where the system has no such desktop shell.
  virtual bool elevatedAboveDesktop() { return false; }
  // The same as openBrowser through the desktop's own shell, which runs with the user's ordinary
  // rights, so that an elevated program never starts an elevated browser (Windows: the shell
  // window's IShellDispatch2::ShellExecute). An error when that shell cannot be reached. The
  // default, for a system without such a shell to hand the address to, is openBrowser.
  virtual std::expected<void, Error> openBrowserAsDesktop(const std::string& url,
                                                          std::function<void(int)> onFailure) {
    openBrowser(url, std::move(onFailure));
    return {};
  }

  // Writes `text` (UTF-8) to the program's standard output, or its standard error stream. A
  // program without a console of its own (Windows) writes where its output was redirected, else
  // to its parent's console when there is one, else nowhere.
  virtual void writeStandard(const std::string& text, bool toError);

  // --- clocks ---
  virtual LocalTime localNow() = 0;
  virtual std::chrono::nanoseconds monotonicNow() = 0;
  virtual void sleepFor(std::chrono::milliseconds duration) = 0;

  // --- one instance per user, and ending when the system asks ---
  // Takes an exclusive lock on the file `path` (created when missing), held until the process
  // ends in whatever way; a crash frees it. False when another process holds it.
  virtual std::expected<bool, Error> lockForLife(const std::string& path) = 0;
  // From now on, a request of the system to end the program (Linux: SIGINT, SIGTERM, SIGHUP;
  // Windows: the end of the user's session) calls `onRequest` once, on a thread of its own; the
  // session may end as soon as it returns. Another request while it runs ends the process at
  // once with status 0 (on Linux: the same signal again, or any more than a second later).
  virtual void watchEndRequests(std::function<void()> onRequest) = 0;
  // The same, telling `onRequest` what kind of end is asked for. While the end of the session
  // is announced and `pending` says that something is left to put back, the system is told why
  // the session must wait (Windows: a shut-down block reason showing `reason`), until
  // the process ends, its cleanup after `onRequest` included. The default hears the requests of
  // watchEndRequests as Asked.
  virtual void watchEndKinds(std::function<void(EndKind)> onRequest,
                             std::function<bool()> /*pending*/, const std::string& /*reason*/) {
    watchEndRequests([onRequest = std::move(onRequest)] { onRequest(EndKind::Asked); });
  }

  // --- files (UTF-8 paths) ---
  virtual std::expected<void, Error> createDirectories(const std::string& path) = 0;  // 0700
  virtual std::expected<std::string, Error> readFile(const std::string& path) = 0;
  // Creates `path` with owner-only permission, writes and flushes to stable storage. The name
  // must be free: one already taken, by a file or a link, is an error and is neither followed
  // nor changed. A failed write or flush removes the file it created.
  virtual std::expected<void, Error> writeFileDurable(const std::string& path,
                                                      const std::string& bytes) = 0;
  virtual std::expected<void, Error> replaceFile(const std::string& from,
                                                 const std::string& to) = 0;
  // A file that does not exist counts as removed.
  virtual std::expected<void, Error> removeFile(const std::string& path) = 0;
  // Names of the regular files directly in `path`, in no particular order. The standard
  // library does this alike on every system, so the implementations share one.
  virtual std::expected<std::vector<std::string>, Error> listFiles(const std::string& path);
  // Opens for appending (created 0600 when missing); the returned function writes one chunk.
  virtual std::expected<std::function<void(const std::string&)>, Error> openAppend(
      const std::string& path) = 0;

  // --- processes and counters (readings never produce a message) ---
  // nullopt when no snapshot could be taken, or only an incomplete one.
  virtual std::optional<std::vector<snapProc>> snapshot() = 0;
  // The same into `rows`, reusing their storage from the previous call; false (and no rows)
  // when no snapshot could be taken, or only an incomplete one.
  virtual bool snapshotInto(std::vector<snapProc>& rows) {
    auto taken = snapshot();
    if (!taken) {
      rows.clear();
      return false;
    }
    rows = std::move(*taken);
    return true;
  }
  virtual std::optional<SystemTimes> systemTimes() = 0;
  virtual std::optional<MemoryStatus> memoryStatus() = 0;
  virtual std::expected<std::unique_ptr<ProcessHandle>, Error> openProcess(uint32_t pid,
                                                                           uint32_t access) = 0;
  // The base that creation times are counted from now; nullopt where the system keeps creation
  // times itself (Windows).
  virtual std::optional<CreationBase> creationBase() { return std::nullopt; }
  // Counts creation times from `base` from now on (a base recorded earlier in the same boot).
  virtual void useCreationBase(const CreationBase& /*base*/) {}
  // Whether processes' power throttling can be set here (ProcessHandle::setPowerThrottling).
  virtual bool offersPowerThrottling() const { return false; }

  // --- network counters (readings never produce a message) ---
  // Every interface that is up into `rows`, reusing their storage, but loopback ones and, on
  // Windows, those that are not hardware; false (and no rows) when they could not be read.
  virtual bool networkInterfaces(std::vector<InterfaceOctets>& rows) {
    rows.clear();
    return false;
  }
  // The TCP segment counters into `rows`, one per address family where the system keeps them
  // apart (Windows: IPv4, then IPv6); false (and no rows) when none could be read.
  virtual bool tcpSegments(std::vector<TcpSegments>& rows) {
    rows.clear();
    return false;
  }
  // The kind of link of the interface that the default route takes.
  virtual LinkKind defaultLink() { return LinkKind::None; }

  // --- GPU engine counters ---
  // Opens the counters; an error with code kErrorNotSupported where the system has none.
  virtual std::expected<std::unique_ptr<GpuEngineCounters>, Error> openGpuEngineCounters() {
    return std::unexpected(
        Error::system(kErrorNotSupported, "no GPU engine counters on this system"));
  }

  // --- child processes ---
  // Runs `program` found through PATH (never the current directory) with a hidden window,
  // empty stdin and stdout+stderr combined, killing it and its children at `limit`.
  virtual std::expected<ChildResult, Error> runChild(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::milliseconds limit) = 0;
  // Kills every child of runChild still running, with its own children (their process group,
  // or job), at the end of the program's shutdown.
  virtual void killChildren() = 0;

  // --- starting with the user's session ---
  // The full path of the running executable.
  virtual std::expected<std::string, Error> executablePath() = 0;
  // The string value `name` under HKCU\Software\Microsoft\Windows\CurrentVersion\Run, nullopt
  // when absent; writing it, and removing it (an absent value counts as removed). Only where the
  // system keeps such a registry (Windows); an error elsewhere.
  virtual std::expected<std::optional<std::string>, Error> readRunValue(const std::string& name) {
    (void)name;
    return std::unexpected(Error::text("no registry on this system"));
  }
  virtual std::expected<void, Error> writeRunValue(const std::string& name,
                                                   const std::string& value) {
    (void)name, (void)value;
    return std::unexpected(Error::text("no registry on this system"));
  }
  virtual std::expected<void, Error> removeRunValue(const std::string& name) {
    (void)name;
    return std::unexpected(Error::text("no registry on this system"));
  }
  // The value `name` under the user's ...\CurrentVersion\Explorer\StartupApproved\Run key, where
  // Task Manager and Settings keep whether a Run entry may start (a binary value whose first
  // byte has its low bit set when it is disabled), nullopt when absent; and writing it as a
  // binary value. Only where the system keeps such a registry.
  virtual std::expected<std::optional<std::vector<uint8_t>>, Error> readRunApproval(
      const std::string& name) {
    (void)name;
    return std::unexpected(Error::text("no registry on this system"));
  }
  virtual std::expected<void, Error> writeRunApproval(const std::string& name,
                                                      const std::vector<uint8_t>& value) {
    (void)name, (void)value;
    return std::unexpected(Error::text("no registry on this system"));
  }
  // The user's folders for temporary files, which the system may empty (Windows: GetTempPathW,
  // where Explorer puts a program it runs from inside a zip; Linux: $TMPDIR when absolute, and
  // /tmp), each resolved to the form the executable's path takes; empty when none is known.
  virtual std::vector<std::string> temporaryFolders() = 0;
  // Whether `path` is `folder` or lies inside it, comparing names the way the system's files
  // do (Windows: letter case ignored, either slash; elsewhere byte for byte).
  virtual bool pathWithin(const std::string& path, const std::string& folder) const;
  // Whether two paths name the same file by the same comparison.
  bool samePath(const std::string& a, const std::string& b) const {
    return pathWithin(a, b) && pathWithin(b, a);
  }

  // --- the notification-area icon (Windows; none elsewhere) ---
  // Only the hidden window's thread talks to the shell, which may take seconds to answer: the
  // calls below record what is wanted and return at once (removeTrayIcon waits a few seconds at
  // most), so they may be made with the state lock held.
  // Shows the program's icon with `tooltip` until removeTrayIcon, and again whenever the shell
  // restarts. Activating it and the menu's commands call `onCommand` (activation with
  // `activateCommand`) on the hidden window's thread; `menu` gives the entries each time the menu
  // opens. False where the system has no such icon; an error when the shell refuses it now or
  // does not answer in time (it is offered again later, and when the shell restarts, with the
  // tooltip last set).
  virtual std::expected<bool, Error> showTrayIcon(const std::string& tooltip, int activateCommand,
                                                  std::function<std::vector<TrayMenuItem>()> menu,
                                                  std::function<void(int)> onCommand) {
    (void)tooltip, (void)activateCommand, (void)menu, (void)onCommand;
    return false;
  }
  virtual void setTrayTooltip(const std::string& tooltip) { (void)tooltip; }
  // A notification from the icon, as the system shows them (and silences them); one asked for
  // while the icon is not shown waits until it is.
  virtual void trayNotify(const std::string& text) { (void)text; }
  // Whether the user asked not to be disturbed now (a full-screen game or presentation, busy,
  // quiet time), so that a notification would only get in the way. Asks the shell.
  virtual bool notificationsUnwelcome() { return false; }
  virtual void removeTrayIcon() {}
};

// The implementation for the system the program was built for.
std::unique_ptr<Os> makeSystemOs();

// Writes `path` whole or not at all: a temporary beside it ("<path>.tmp"), flushed to stable
// storage before it is renamed over `path`, so a crash or power loss leaves the old file or the
// new one, never half of one. Whatever holds the temporary's name (a leftover of a failed
// rename, a link planted there) is removed first, not written through: the temporary is always
// a file of its own, created anew.
inline std::expected<void, Error> writeFileWhole(Os& os, const std::string& path,
                                                 const std::string& bytes) {
  const std::string temporary = path + ".tmp";
  (void)os.removeFile(temporary);  // what cannot be removed makes the creation below fail
  if (auto written = os.writeFileDurable(temporary, bytes); !written) return written;
  return os.replaceFile(temporary, path);
}

}  // namespace pavenor
