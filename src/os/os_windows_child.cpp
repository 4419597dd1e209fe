// Child processes with a time limit on Windows: the program is found through PATH by this code
// (absolute entries only, never the current directory), started with CREATE_NO_WINDOW, stdin
// from NUL and stdout+stderr into one pipe, inside a job object that is terminated at the
// deadline so the child's own children end with it.
#include "os/os_windows.h"

// windows.h first: the other system headers rely on its types.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace pavenor {

namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void reset(HANDLE v = nullptr) {
    if (h) CloseHandle(h);
    h = v == INVALID_HANDLE_VALUE ? nullptr : v;
  }
};

bool isAbsolute(std::wstring_view p) {
  const auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (p.size() >= 3 && p[1] == L':' && sep(p[2])) {
    return (p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z');
  }
  return p.size() >= 2 && sep(p[0]) && sep(p[1]);  // \\server\share
}

bool isFile(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The program itself and, when its name has no extension, the same name with ".exe".
std::vector<std::wstring> candidates(const std::wstring& base) {
  const size_t name = base.find_last_of(L"\\/");
  const bool hasExtension =
      base.find(L'.', name == std::wstring::npos ? 0 : name + 1) != std::wstring::npos;
  if (hasExtension) return {base};
  return {base, base + L".exe"};
}

// An overlapped pipe: the read end stays here, the write end is inherited by the child.
bool makeOutputPipe(Handle& readEnd, Handle& writeEnd) {
  static std::atomic<unsigned> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\pavenor-child-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial++);
  readEnd.reset(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr));
  if (!readEnd.h) return false;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  writeEnd.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  return writeEnd.h != nullptr;
}

}  // namespace

std::optional<std::wstring> searchPath(const std::wstring& program, const std::wstring& pathVar) {
  if (program.empty()) return std::nullopt;
  if (program.find_first_of(L"\\/:") != std::wstring::npos) {
    // Only an absolute name is taken as it is; a relative one would depend on the current folder.
    if (!isAbsolute(program)) return std::nullopt;
    for (const auto& c : candidates(program)) {
      if (isFile(c)) return c;
    }
    return std::nullopt;
  }
  size_t start = 0;
  while (start <= pathVar.size()) {
    size_t end = pathVar.find(L';', start);
    if (end == std::wstring::npos) end = pathVar.size();
    std::wstring dir = pathVar.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    if (dir.empty() || !isAbsolute(dir)) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    for (const auto& c : candidates(dir + program)) {
      if (isFile(c)) return c;
    }
  }
  return std::nullopt;
}

std::expected<ChildResult, Error> WindowsOs::runChild(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;

  const auto path = searchPath(widen(program), widen(env("PATH")));
  if (!path) {
    return std::unexpected(
        Error::text("exec: \"" + program + "\": executable file not found in %PATH%"));
  }
  std::wstring commandLine = quoteArgument(widen(program));
  for (const auto& a : args) commandLine += L" " + quoteArgument(widen(a));
  const auto startError = [&](DWORD code) {
    return std::unexpected(win32Error(code).wrap("fork/exec " + narrow(*path) + ": "));
  };

  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.h) return startError(GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  Handle readEnd, writeEnd;
  if (!makeOutputPipe(readEnd, writeEnd)) return startError(GetLastError());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!input.h) return startError(GetLastError());

  // Only these two handles are passed on, whatever else this process holds inheritable.
  HANDLE inherited[2] = {input.h, writeEnd.h};
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuffer(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    return startError(GetLastError());
  }
  const bool listed = UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                inherited, sizeof inherited, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = input.h;
  si.StartupInfo.hStdOutput = writeEnd.h;
  si.StartupInfo.hStdError = writeEnd.h;
  if (listed) si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                      (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const BOOL started = CreateProcessW(path->c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                      flags, nullptr, nullptr, &si.StartupInfo, &pi);
  const DWORD createError = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!started) return startError(createError);
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  // Without the job (where the system refuses it) only the child itself can be ended.
  const bool inJob = AssignProcessToJobObject(job.h, process.h);
  bool endNow = false;
  if (inJob) {
    // Known while waited for, so that shutdown can end the job; started after shutdown: ended.
    std::lock_guard lock(childrenMu_);
    endNow = closing_;
    if (!endNow) childJobs_.insert(job.h);
  }
  if (endNow) TerminateJobObject(job.h, 1);
  ResumeThread(thread.h);
  thread.reset();
  writeEnd.reset();  // the child holds the only write end now: its end is the output's end
  input.reset();

  ChildResult result;
  Handle readDone(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = readDone.h;
  char buf[8192];
  bool outputOpen = readDone.h != nullptr;
  bool reading = false;
  bool exited = false;
  while (outputOpen || !exited) {
    if (outputOpen && !reading) {
      ResetEvent(readDone.h);
      if (ReadFile(readEnd.h, buf, sizeof buf, nullptr, &ov) ||
          GetLastError() == ERROR_IO_PENDING) {
        reading = true;
      } else {
        outputOpen = false;  // broken pipe: every writer has gone
        continue;
      }
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.TimedOut = true;
      break;
    }
    HANDLE waits[2];
    DWORD count = 0;
    if (reading) waits[count++] = readDone.h;
    if (!exited) waits[count++] = process.h;
    const DWORD w = WaitForMultipleObjects(count, waits, FALSE, static_cast<DWORD>(left));
    if (w == WAIT_TIMEOUT) continue;  // the deadline check above ends the loop
    if (w >= WAIT_OBJECT_0 + count) {
      result.TimedOut = true;  // cannot wait any more: end it as at the deadline
      break;
    }
    const HANDLE fired = waits[w - WAIT_OBJECT_0];
    if (fired == process.h) {
      exited = true;
      continue;
    }
    DWORD got = 0;
    reading = false;
    if (GetOverlappedResult(readEnd.h, &ov, &got, FALSE)) {
      result.Output.append(buf, got);
    } else if (GetLastError() != ERROR_MORE_DATA) {
      outputOpen = false;
    } else {
      result.Output.append(buf, got);
    }
  }

  if (inJob) {
    std::lock_guard lock(childrenMu_);
    childJobs_.erase(job.h);
  }
  if (result.TimedOut) {
    if (!inJob || !TerminateJobObject(job.h, 1)) TerminateProcess(process.h, 1);
  }
  if (reading) {
    DWORD got = 0;
    CancelIoEx(readEnd.h, &ov);
    GetOverlappedResult(readEnd.h, &ov, &got, TRUE);  // the buffer must outlive the read
  }
  WaitForSingleObject(process.h, 5000);
  DWORD code = 0;
  if (GetExitCodeProcess(process.h, &code) && code != STILL_ACTIVE) {
    result.ExitStatus = static_cast<int>(code);
  } else {
    result.ExitStatus = 1;
  }
  return result;
}

void WindowsOs::killChildren() {
  std::lock_guard lock(childrenMu_);
  closing_ = true;
  for (void* job : childJobs_) TerminateJobObject(job, 1);
}

}  // namespace pavenor
