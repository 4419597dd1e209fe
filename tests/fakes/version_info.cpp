// Prints the version information of the executable given, as Windows reads it through
// GetFileVersionInfoW and VerQueryValueW, one "<name>=<value>" line each (UTF-8): the fixed
// file and product versions as four numbers, the file flags, the first translation as
// "<language>-<code page>" in hexadecimal, and the strings of that translation's table.
// Exit status 1 when the file has no version information. The end-to-end tests run it under
// Wine on pavenor.exe.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string fourNumbers(DWORD high, DWORD low) {
  return std::to_string(HIWORD(high)) + "." + std::to_string(LOWORD(high)) + "." +
         std::to_string(HIWORD(low)) + "." + std::to_string(LOWORD(low));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
  std::string block(size, '\0');
  if (size == 0 || !GetFileVersionInfoW(argv[1], 0, size, block.data())) return 1;

  std::string out;
  void* value = nullptr;
  UINT length = 0;
  if (VerQueryValueW(block.data(), L"\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    out += "FixedFileVersion=" + fourNumbers(fixed->dwFileVersionMS, fixed->dwFileVersionLS) + "\n";
    out +=
        "FixedProductVersion=" + fourNumbers(fixed->dwProductVersionMS, fixed->dwProductVersionLS) +
        "\n";
    out += "FileFlags=" + std::to_string(fixed->dwFileFlags & fixed->dwFileFlagsMask) + "\n";
  }
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length) ||
      length < 2 * sizeof(WORD)) {
    return 1;
  }
  const auto* translation = static_cast<const WORD*>(value);
  wchar_t table[16];
  std::swprintf(table, 16, L"%04x%04x", translation[0], translation[1]);
  out += "Translation=" + utf8(table).insert(4, "-") + "\n";
  for (const wchar_t* name : {L"FileDescription", L"FileVersion", L"InternalName",
                              L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
    const std::wstring path = std::wstring(L"\\StringFileInfo\\") + table + L"\\" + name;
    if (VerQueryValueW(block.data(), path.c_str(), &value, &length) && length > 0) {
      out += utf8(name) + "=" + utf8(static_cast<const wchar_t*>(value)) + "\n";
    }
  }
  DWORD done = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &done,
            nullptr);
  return 0;
}
