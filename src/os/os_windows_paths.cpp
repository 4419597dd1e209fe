// The user's temporary folder, and file names compared the way Windows compares them.
#include "os/os_windows.h"

// windows.h first: the other system headers rely on its types.
#include <windows.h>

namespace pavenor {

namespace {

// `path` with either slash as a backslash, and no trailing one but a volume root's.
std::wstring normalised(const std::string& path) {
  std::wstring w = widen(path);
  for (wchar_t& c : w) {
    if (c == L'/') c = L'\\';
  }
  while (w.size() > volumeRootLength(w) + 1 && w.back() == L'\\') w.pop_back();
  return w;
}

}  // namespace

std::vector<std::string> WindowsOs::temporaryFolders() {
  // %TMP%, else %TEMP%, else the profile, as the system resolves them; Explorer extracts a
  // program opened inside a zip under it. Often written with short 8.3 names
  // (C:\Users\JOAODA~1\...), which the executable's own path never uses.
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return {};
  std::wstring folder(buffer, n);
  const DWORD need = GetLongPathNameW(folder.c_str(), nullptr, 0);
  if (need != 0) {
    std::wstring longer(need, L'\0');
    const DWORD got = GetLongPathNameW(folder.c_str(), longer.data(), need);
    if (got != 0 && got < need) folder = longer.substr(0, got);
  }
  return {narrow(folder)};
}

bool WindowsOs::pathWithin(const std::string& path, const std::string& folder) const {
  const std::wstring p = normalised(path);
  const std::wstring f = normalised(folder);
  if (f.empty() || p.size() < f.size()) return false;
  // Letter case ignored by the system's own upper-case table, as the file system does.
  if (CompareStringOrdinal(p.data(), static_cast<int>(f.size()), f.data(),
                           static_cast<int>(f.size()), TRUE) != CSTR_EQUAL) {
    return false;
  }
  return p.size() == f.size() || f.back() == L'\\' || p[f.size()] == L'\\';
}

}  // namespace pavenor
