// Where the running program lives, and the current user's Run key that starts it with the
// session: the user's own hive, so no administrator rights are needed.
#include "os/os_windows.h"

// windows.h first: the other system headers rely on its types.
#include <windows.h>

namespace pavenor {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The Run key opened with `access`; it may be created only when writing.
std::expected<HKEY, Error> openRunKey(REGSAM access, bool create) {
  HKEY key = nullptr;
  const LSTATUS status = create ? RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, access,
                                                  nullptr, &key, nullptr)
                                : RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, access, &key);
  if (status != ERROR_SUCCESS) return std::unexpected(win32Error(static_cast<uint32_t>(status)));
  return key;
}

}  // namespace

std::expected<std::string, Error> WindowsOs::executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::unexpected(win32Error(GetLastError()));
    if (n < path.size()) {
      path.resize(n);
      return narrow(path);
    }
    if (path.size() >= 32768) return std::unexpected(win32Error(ERROR_INSUFFICIENT_BUFFER));
    path.resize(path.size() * 2);
  }
}

std::expected<std::optional<std::string>, Error> WindowsOs::readRunValue(const std::string& name) {
  const auto key = openRunKey(KEY_QUERY_VALUE, false);
  if (!key) {
    if (key.error().Code == static_cast<uint32_t>(ERROR_FILE_NOT_FOUND)) return std::nullopt;
    return std::unexpected(key.error());
  }
  const std::wstring wname = widen(name);
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(*key, wname.c_str(), nullptr, &type, nullptr, &size);
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (status == ERROR_SUCCESS) {
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    status = RegQueryValueExW(*key, wname.c_str(), nullptr, &type,
                              reinterpret_cast<BYTE*>(value.data()), &size);
  }
  RegCloseKey(*key);
  if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (status != ERROR_SUCCESS) return std::unexpected(win32Error(static_cast<uint32_t>(status)));
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::string();  // points nowhere we know
  value.resize(size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return narrow(value);
}

std::expected<void, Error> WindowsOs::writeRunValue(const std::string& name,
                                                    const std::string& value) {
  const auto key = openRunKey(KEY_SET_VALUE, true);
  if (!key) return std::unexpected(key.error());
  const std::wstring wvalue = widen(value);
  const LSTATUS status = RegSetValueExW(*key, widen(name).c_str(), 0, REG_SZ,
                                        reinterpret_cast<const BYTE*>(wvalue.c_str()),
                                        static_cast<DWORD>((wvalue.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(*key);
  if (status != ERROR_SUCCESS) return std::unexpected(win32Error(static_cast<uint32_t>(status)));
  return {};
}

std::expected<void, Error> WindowsOs::removeRunValue(const std::string& name) {
  const auto key = openRunKey(KEY_SET_VALUE, false);
  if (!key) {
    if (key.error().Code == static_cast<uint32_t>(ERROR_FILE_NOT_FOUND)) return {};
    return std::unexpected(key.error());
  }
  const LSTATUS status = RegDeleteValueW(*key, widen(name).c_str());
  RegCloseKey(*key);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return std::unexpected(win32Error(static_cast<uint32_t>(status)));
  }
  return {};
}

}  // namespace pavenor
