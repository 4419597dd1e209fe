// A DLL planted beside pavenor.exe under a system DLL's name (bcrypt.dll, mswsock.dll, pdh.dll,
// iphlpapi.dll), as a browser may leave one in Downloads. When loaded it appends its file name and
// a line end to the file named by PAVENOR_PLANTED_MARKER; it offers the functions the program
// would take from the real DLLs, so that a program that loads it still starts.
#include <windows.h>

namespace {

void mark(HMODULE self) {
  wchar_t marker[MAX_PATH];
  if (!GetEnvironmentVariableW(L"PAVENOR_PLANTED_MARKER", marker, MAX_PATH)) return;
  char name[MAX_PATH];
  const DWORD n = GetModuleFileNameA(self, name, MAX_PATH);
  const HANDLE f = CreateFileW(marker, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD done = 0;
  WriteFile(f, name, n, &done, nullptr);
  WriteFile(f, "\n", 1, &done, nullptr);
  CloseHandle(f);
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) mark(self);
  return TRUE;
}

__declspec(dllexport) LONG WINAPI
    BCryptGenRandom(void*, unsigned char* buffer, ULONG count, ULONG) {
  for (ULONG i = 0; i < count; ++i) buffer[i] = 0x41;
  return 0;
}

__declspec(dllexport) BOOL WINAPI
    AcceptEx(UINT_PTR, UINT_PTR, void*, DWORD, DWORD, DWORD, DWORD*, void*) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

__declspec(dllexport) void WINAPI
    GetAcceptExSockaddrs(void*, DWORD, DWORD, DWORD, void**, int*, void**, int*) {}

// The network counters: none to be had.
__declspec(dllexport) DWORD WINAPI GetIfTable2(void**) {
  return ERROR_NOT_SUPPORTED;
}
__declspec(dllexport) void WINAPI FreeMibTable(void*) {}
__declspec(dllexport) ULONG WINAPI GetTcpStatisticsEx(void*, ULONG) {
  return ERROR_NOT_SUPPORTED;
}
__declspec(dllexport) DWORD WINAPI GetBestInterfaceEx(void*, DWORD*) {
  return ERROR_NOT_SUPPORTED;
}
__declspec(dllexport) DWORD WINAPI GetIfEntry2(void*) {
  return ERROR_NOT_SUPPORTED;
}

}  // extern "C"
