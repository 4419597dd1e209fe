/*
 * Carries out basic system work through Win32: environment lookup, random bytes, processor count,
 * local time, opening a web address, and creating, reading, writing, replacing and removing files.
 * Callers pass UTF-8 strings, which are widened to UTF-16 just before a system call and narrowed
 * again on the way back. A failed file call has its GetLastError code turned into an error
 * carrying the operation, the path and the system's message. That code has to be picked up before
 * another system call can overwrite it, which dictates the order of several steps below.
 */
#include "os/os_windows.h"

// windows.h first: the other system headers rely on its types.
#include <windows.h>

#include <bcrypt.h>
#include <shellapi.h>
#include <shlobj.h>

#include <objbase.h>

#include <bit>
#include <cstdio>
#include <memory>
#include <thread>

namespace pavenor {

std::wstring widen(const std::string& s) {
  // The conversion call treats a length of zero as an error, so empty text has to return first.
  // With an explicit length the system adds no terminator, and the size from the first call is
  // exactly that of the string.
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* s, size_t len) {
  if (len == 0) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

std::string narrow(const std::wstring& s) {
  return narrow(s.data(), s.size());
}

std::string systemMessage(uint32_t code) {
  wchar_t buf[300];
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // Without the ignore-inserts flag, a message containing a placeholder such as %1 would need
  // arguments that nobody supplies here.
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf,
                           300, nullptr);
  if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, buf, 300, nullptr);
  if (n == 0) return "winapi error #" + std::to_string(code);
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n')) --n;
  return narrow(buf, n);
}

Error win32Error(uint32_t code) {
  return Error::system(code, systemMessage(code));
}

std::string ntstatusText(const char* call, long status) {
  char hex[16];
  // The cast keeps a negative status at eight digits: -1073741823 is printed as C0000001.
  std::snprintf(hex, sizeof hex, "%08lX", static_cast<unsigned long>(status));
  return std::string(call) + ": NTSTATUS 0x" + hex;
}

size_t volumeRootLength(const std::wstring& path) {
  const auto isSep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  // The end of the `count`-th component after `from`, separators included before each one.
  const auto afterComponents = [&](size_t from, int count) {
    size_t pos = from;
    for (int i = 0; i < count; ++i) {
      while (pos < path.size() && isSep(path[pos])) ++pos;
      while (pos < path.size() && !isSep(path[pos])) ++pos;
    }
    return pos;
  };
  const auto startsWith = [&](const wchar_t* prefix) {
    return path.compare(0, std::wcslen(prefix), prefix) == 0;
  };
  const auto driveAt = [&](size_t i) {
    return path.size() >= i + 2 && path[i + 1] == L':' &&
           ((path[i] >= L'A' && path[i] <= L'Z') || (path[i] >= L'a' && path[i] <= L'z'));
  };
  // The prefixed forms must be tested first: they also begin with two separators, and the server
  // and share rule below would take the "?" for a server name.
  if (startsWith(L"\\\\?\\") || startsWith(L"\\\\.\\")) {
    // \\?\UNC\server\share, \\?\C:, or a device / volume name such as \\?\Volume{...}.
    if (path.size() >= 8 &&
        (path.compare(4, 4, L"UNC\\") == 0 || path.compare(4, 4, L"unc\\") == 0))
      return afterComponents(7, 2);
    if (driveAt(4)) return 6;
    return afterComponents(4, 1);
  }
  // For \\server\share\x the walk starts at 2, ends "server" at 8 and "share" at 14, so 14 is
  // returned and \x is left over.
  if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) return afterComponents(2, 2);
  if (driveAt(0)) return 2;
  return 0;
}

std::wstring quoteArgument(const std::wstring& arg) {
  // An empty argument still needs its pair of quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Backslashes are special only in front of a quote. There each one is doubled and one more
      // escapes the quote itself, so one backslash and a quote become three backslashes and a
      // quote.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

namespace {

Error fileError(const char* op, const std::string& path, uint32_t code) {
  return win32Error(code).wrap(std::string(op) + " " + path + ": ");
}

// Owns a handle and closes it once, which is why copying is forbidden. Both null and
// INVALID_HANDLE_VALUE count as no handle, since Win32 functions differ in which one they return
// on failure.
struct Handle {
  HANDLE h;
  explicit Handle(HANDLE v) : h(v) {}
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

bool writeAll(HANDLE h, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB. The loop
    // advances by what was really written, which also handles a short write.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr)) return false;
    done += written;
  }
  return true;
}

}  // namespace

std::string WindowsOs::env(const std::string& name) const {
  const std::wstring wname = widen(name);
  // This call's count includes the terminator, while the second call's doesn't: for "abc" n is 4
  // and got is 3, and the resize drops the extra character. An unset variable and an empty one
  // both come back as empty text.
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(got);
  return narrow(value);
}

std::vector<std::string> WindowsOs::fallbackDataRoots() const {
  return {};
}

void (*systemFunction(const wchar_t* dll, const char* name))() {
  const HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return nullptr;
  // The returned type is only a carrier: the caller must cast it to the function's real signature
  // before calling it.
  return reinterpret_cast<void (*)()>(GetProcAddress(module, name));
}

std::expected<std::vector<uint8_t>, Error> WindowsOs::randomBytes(size_t count) {
  using GenRandom = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, ULONG);
  static const auto genRandom =
      reinterpret_cast<GenRandom>(systemFunction(L"bcrypt.dll", "BCryptGenRandom"));
  if (!genRandom) {
    return std::unexpected(win32Error(GetLastError()).wrap("BCryptGenRandom: "));
  }
  std::vector<uint8_t> out(count);
  // A null algorithm handle is accepted only together with the system-preferred flag. The call
  // reports failure through its returned status, not GetLastError, hence the separate error text.
  const NTSTATUS st =
      genRandom(nullptr, out.data(), static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st != 0) {
    return std::unexpected(Error::text(ntstatusText("BCryptGenRandom", st)));
  }
  return out;
}

bool WindowsOs::elevated() {
  return IsUserAnAdmin() != FALSE;
}

int64_t WindowsOs::logicalProcessors() {
  DWORD_PTR processMask = 0, systemMask = 0;
  // Counts the processors this process may run on, not those installed: a mask of 0xF gives 4. The
  // mask is zero when the process has threads in several processor groups, and the system's count
  // is used then.
  if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) && processMask != 0) {
    return std::popcount(static_cast<uint64_t>(processMask));
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

ComApartment::ComApartment()
    : initialised_(
          SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}

ComApartment::~ComApartment() {
  // Success includes the case where the thread was already initialised in the same mode, and that
  // too must be balanced by an uninitialise. A refused mode change must not be, or it would undo
  // someone else's initialisation.
  if (initialised_) CoUninitialize();
}

void WindowsOs::openBrowser(const std::string& url, std::function<void(int)> onFailure) {
  const std::wstring wurl = widen(url);
  // ShellExecute may hand the address to COM-based shell extensions.
  const ComApartment com;
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wurl.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecute signals success by a value above 32. The callback runs on the calling thread
  // before this method returns, while the COM apartment is still open.
  if (result <= 32) onFailure(static_cast<int>(result));
}

LocalTime WindowsOs::localNow() {
  FILETIME utc, local;
  GetSystemTimeAsFileTime(&utc);
  FileTimeToLocalFileTime(&utc, &local);
  const auto toInt = [](const FILETIME& f) {
    return (static_cast<int64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  const int64_t diff = toInt(local) - toInt(utc);  // 100 ns
  SYSTEMTIME st;
  FileTimeToSystemTime(&local, &st);
  // Turns 100 ns units into seconds, rounding to the nearest; the half second added takes the sign
  // of diff because integer division truncates toward zero. At UTC-3:30 diff is -126,000,000,000,
  // which gives -12600. The result is then cut to whole minutes.
  const int offset = static_cast<int>((diff + (diff >= 0 ? 5'000'000 : -5'000'000)) / 10'000'000);
  return LocalTime{st.wYear,   st.wMonth,  st.wDay,         st.wHour,
                   st.wMinute, st.wSecond, offset / 60 * 60};
}

// The starting point of this clock is arbitrary, so only differences between two readings mean
// anything.
std::chrono::nanoseconds WindowsOs::monotonicNow() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

std::expected<void, Error> WindowsOs::createDirectories(const std::string& path) {
  const std::wstring w = widen(path);
  // The volume root (C:, \\server\share, \\?\...) is never created: the system refuses it.
  for (size_t pos = volumeRootLength(w) + 1; pos <= w.size(); ++pos) {
    if (pos != w.size() && w[pos] != L'\\' && w[pos] != L'/') continue;
    if (w[pos - 1] == L'\\' || w[pos - 1] == L'/') continue;  // doubled separator
    const std::wstring part = w.substr(0, pos);
    if (CreateDirectoryW(part.c_str(), nullptr)) continue;
    // Kept because the attribute query below may replace it; the error reported is the one from
    // the creation.
    const DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED) {
      return std::unexpected(fileError("mkdir", narrow(part), err));
    }
    // Exists, or refused: only a folder that is really there lets the walk go on.
    const DWORD attributes = GetFileAttributesW(part.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return std::unexpected(fileError("mkdir", narrow(part), err));
    }
  }
  return {};
}

std::expected<std::string, Error> WindowsOs::readFile(const std::string& path) {
  // Sharing write access lets a file be read while another program has it open for writing.
  Handle f(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return std::unexpected(fileError("open", path, GetLastError()));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(f.h, buf, sizeof buf, &got, nullptr)) {
      return std::unexpected(fileError("read", path, GetLastError()));
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

std::expected<void, Error> WindowsOs::writeFileDurable(const std::string& path,
                                                       const std::string& bytes) {
  const std::wstring w = widen(path);
  // CREATE_NEW: a name already taken (a link planted there included) is refused, never opened.
  Handle f(CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr));
  if (!f.ok()) return std::unexpected(fileError("open", path, GetLastError()));
  // The flush is tried only after a complete write, and success is returned only once both have
  // worked.
  const char* failed = !writeAll(f.h, bytes) ? "write" : !FlushFileBuffers(f.h) ? "sync" : nullptr;
  if (!failed) return {};
  // A full disk leaves the new file empty or cut short: it holds nothing worth keeping.
  const DWORD err = GetLastError();
  // The file was opened without sharing, so it must be closed before it can be deleted. Resetting
  // the handle afterwards keeps the destructor from closing it a second time.
  CloseHandle(f.h);
  f.h = INVALID_HANDLE_VALUE;
  DeleteFileW(w.c_str());
  return std::unexpected(fileError(failed, path, err));
}

std::expected<void, Error> WindowsOs::replaceFile(const std::string& from, const std::string& to) {
  const std::wstring wfrom = widen(from), wto = widen(to);
  // Antivirus and backup tools open a file they see written for a moment; the replace is tried
  // again for about a second while one of them holds it.
  for (int attempt = 1;; ++attempt) {
    // Without the copy-allowed flag a move to another volume fails, and that error is returned at
    // once. Write-through makes the call wait until the move has reached the disk.
    if (MoveFileExW(wfrom.c_str(), wto.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    const DWORD err = GetLastError();
    // Ten attempts have nine pauses of 100 ms between them, so the calling thread can be held for
    // about 0.9 seconds plus the time of the calls.
    if ((err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) ||
        attempt == kReplaceAttempts) {
      return std::unexpected(fileError("rename", from + " " + to, err));
    }
    std::this_thread::sleep_for(kReplaceRetryDelay);
  }
}

std::expected<void, Error> WindowsOs::removeFile(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) {
    const DWORD err = GetLastError();
    // A file that is already gone counts as removed, so calling this twice does no harm.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return std::unexpected(fileError("remove", path, err));
  }
  return {};
}

std::expected<std::function<void(const std::string&)>, Error> WindowsOs::openAppend(
    const std::string& path) {
  // Append access without general write access makes each write land at the current end of the
  // file, even if another program has added to it meanwhile.
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(fileError("open", path, GetLastError()));
  // std::function needs a copyable callable and Handle can't be copied, so the copies share one;
  // the file closes when the last of them is destroyed.
  auto holder = std::make_shared<Handle>(h);
  return [holder](const std::string& chunk) { writeAll(holder->h, chunk); };
}

std::unique_ptr<Os> makeSystemOs() {
  return std::make_unique<WindowsOs>();
}

}  // namespace pavenor
