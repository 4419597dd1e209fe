// Where the running program lives, the current user's Run key that starts it with the session,
// and where Task Manager marks such an entry disabled: the user's own hive, so no administrator
// rights are needed.
#include "os/os_windows.h"

// windows.h first: the other system headers rely on its types.
#include <windows.h>

#include <cstring>

namespace pavenor {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Where Task Manager's Start-up tab and Settings record an entry of the Run key as disabled.
constexpr wchar_t kApprovalKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// A key of the user's hive opened with `access`; it may be created only when writing.
std::expected<HKEY, Error> openUserKey(const wchar_t* path, REGSAM access, bool create) {
  HKEY key = nullptr;
  const LSTATUS status = create ? RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, access,
                                                  nullptr, &key, nullptr)
                                : RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, access, &key);
  if (status != ERROR_SUCCESS) return std::unexpected(win32Error(static_cast<uint32_t>(status)));
  return key;
}

struct RegistryValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;
};

// The value `name` of the key at `path` as stored, nullopt when the key or the value is absent.
std::expected<std::optional<RegistryValue>, Error> queryUserValue(const wchar_t* path,
                                                                  const std::string& name) {
  const auto key = openUserKey(path, KEY_QUERY_VALUE, false);
  if (!key) {
    if (key.error().Code == static_cast<uint32_t>(ERROR_FILE_NOT_FOUND)) return std::nullopt;
    return std::unexpected(key.error());
  }
  const std::wstring wname = widen(name);
  RegistryValue value;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(*key, wname.c_str(), nullptr, &value.type, nullptr, &size);
  // The value may grow between the two calls: ask again while it does.
  for (int attempt = 1; status == ERROR_SUCCESS; ++attempt) {
    value.bytes.resize(size + sizeof(wchar_t));  // room for a terminator the writer left out
    size = static_cast<DWORD>(value.bytes.size());
    status = RegQueryValueExW(*key, wname.c_str(), nullptr, &value.type, value.bytes.data(), &size);
    if (status != ERROR_MORE_DATA || attempt == 3) break;
    status = ERROR_SUCCESS;
  }
  RegCloseKey(*key);
  if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (status != ERROR_SUCCESS) return std::unexpected(win32Error(static_cast<uint32_t>(status)));
  value.bytes.resize(size);
  return value;
}

// A REG_EXPAND_SZ text with its %variables% replaced, as the system does before running it.
std::wstring expanded(const std::wstring& text) {
  DWORD need = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  for (int attempt = 0; attempt < 3 && need != 0; ++attempt) {
    std::wstring out(need, L'\0');
    const DWORD n = ExpandEnvironmentStringsW(text.c_str(), out.data(), need);
    if (n != 0 && n <= need) {
      out.resize(n - 1);
      return out;
    }
    need = n;
  }
  return text;  // left as it is when it cannot be expanded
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
  const auto value = queryUserValue(kRunKey, name);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::nullopt;
  const DWORD type = (*value)->type;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::string();  // points nowhere we know
  const auto& bytes = (*value)->bytes;
  std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return narrow(type == REG_EXPAND_SZ ? expanded(text) : text);
}

std::expected<void, Error> WindowsOs::writeRunValue(const std::string& name,
                                                    const std::string& value) {
  const auto key = openUserKey(kRunKey, KEY_SET_VALUE, true);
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
  const auto key = openUserKey(kRunKey, KEY_SET_VALUE, false);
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

std::expected<std::optional<std::vector<uint8_t>>, Error> WindowsOs::readRunApproval(
    const std::string& name) {
  const auto value = queryUserValue(kApprovalKey, name);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::nullopt;
  return std::vector<uint8_t>((*value)->bytes.begin(), (*value)->bytes.end());
}

std::expected<void, Error> WindowsOs::writeRunApproval(const std::string& name,
                                                       const std::vector<uint8_t>& value) {
  const auto key = openUserKey(kApprovalKey, KEY_SET_VALUE, true);
  if (!key) return std::unexpected(key.error());
  const LSTATUS status = RegSetValueExW(*key, widen(name).c_str(), 0, REG_BINARY, value.data(),
                                        static_cast<DWORD>(value.size()));
  RegCloseKey(*key);
  if (status != ERROR_SUCCESS) return std::unexpected(win32Error(static_cast<uint32_t>(status)));
  return {};
}

}  // namespace pavenor
