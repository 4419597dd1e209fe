// Opening an address through the desktop's own shell (Explorer), which runs with the user's
// ordinary rights: what it starts never inherits the program's elevation.
#include "os/os_windows.h"

// windows.h first: the other system headers rely on its types.
#include <windows.h>

#include "os/os_windows_shell_calls.h"

#include <exdisp.h>
#include <oleauto.h>
#include <servprov.h>
#include <shldisp.h>
#include <shlobj.h>

namespace pavenor {

namespace {

template <class T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (p_) p_->Release();
  }
  T* operator->() const { return p_; }
  void** out() { return reinterpret_cast<void**>(&p_); }
  T** typed() { return &p_; }

 private:
  T* p_ = nullptr;
};

// A variant that clears what it holds.
struct Variant {
  VARIANT v;
  Variant() { VariantInit(&v); }
  explicit Variant(long value) : Variant() {
    v.vt = VT_I4;
    v.lVal = value;
  }
  explicit Variant(const wchar_t* text) : Variant() {
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
  }
  ~Variant() { VariantClear(&v); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
};

Error shellError(const char* step, HRESULT hr) {
  return win32Error(static_cast<uint32_t>(hr)).wrap(std::string("desktop shell, ") + step + ": ");
}

// The desktop's own IShellDispatch2: the desktop window among the shell windows, its view's
// background object, and the application object behind it.
std::expected<void, Error> desktopShellExecute(const std::wstring& file) {
  ComRef<IShellWindows> windows;
  HRESULT hr = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                windows.out());
  if (FAILED(hr)) return std::unexpected(shellError("shell windows", hr));
  Variant desktop(static_cast<long>(CSIDL_DESKTOP));
  Variant none;
  long window = 0;
  ComRef<IDispatch> found;
  hr = windows->FindWindowSW(&desktop.v, &none.v, SWC_DESKTOP, &window, SWFO_NEEDDISPATCH,
                             found.typed());
  if (hr != S_OK) return std::unexpected(shellError("no desktop window", FAILED(hr) ? hr : E_FAIL));
  ComRef<IServiceProvider> provider;
  if (hr = found->QueryInterface(IID_IServiceProvider, provider.out()); FAILED(hr)) {
    return std::unexpected(shellError("service provider", hr));
  }
  ComRef<IShellBrowser> browser;
  hr = provider->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.out());
  if (FAILED(hr)) return std::unexpected(shellError("browser", hr));
  ComRef<IShellView> view;
  if (hr = browser->QueryActiveShellView(view.typed()); FAILED(hr)) {
    return std::unexpected(shellError("view", hr));
  }
  ComRef<IDispatch> background;
  hr = view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.out());
  if (FAILED(hr)) return std::unexpected(shellError("view object", hr));
  ComRef<IShellFolderViewDual> folderView;
  hr = background->QueryInterface(IID_IShellFolderViewDual, folderView.out());
  if (FAILED(hr)) return std::unexpected(shellError("folder view", hr));
  ComRef<IDispatch> application;
  if (hr = folderView->get_Application(application.typed()); FAILED(hr)) {
    return std::unexpected(shellError("application", hr));
  }
  ComRef<IShellDispatch2> shell;
  if (hr = application->QueryInterface(IID_IShellDispatch2, shell.out()); FAILED(hr)) {
    return std::unexpected(shellError("shell dispatch", hr));
  }
  const BSTR target = SysAllocString(file.c_str());
  Variant noArgs, noFolder, verb(L"open"), show(static_cast<long>(SW_SHOWNORMAL));
  hr = shell->ShellExecute(target, noArgs.v, noFolder.v, verb.v, show.v);
  SysFreeString(target);
  if (FAILED(hr)) return std::unexpected(shellError("ShellExecute", hr));
  return {};
}

}  // namespace

bool tokenElevated(void* process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool elevated =
      GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
      elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

bool WindowsOs::elevatedAboveDesktop() {
  if (!tokenElevated(GetCurrentProcess())) return false;
  // Without a shell window (Explorer not running, or not yet) the desktop's rights cannot be
  // told, so a launch is taken to run above them.
  const HWND shell = shellCalls().shellWindow();
  DWORD pid = 0;
  if (!shell || !GetWindowThreadProcessId(shell, &pid)) return true;
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return true;  // a shell this program cannot even query runs apart from it
  const bool shellElevated = tokenElevated(process);
  CloseHandle(process);
  return !shellElevated;
}

std::expected<void, Error> WindowsOs::openBrowserAsDesktop(const std::string& url,
                                                           std::function<void(int)> /*onFailure*/) {
  // Without a shell window, whichever process serves the desktop's shell object runs with
  // rights nobody can tell (under Wine, as elevated as this program): nothing is launched there.
  if (!shellCalls().shellWindow()) {
    return std::unexpected(Error::text("no shell window on the desktop"));
  }
  // The desktop runs the launch on its own; what fails there is not reported back.
  const ComApartment com;
  return desktopShellExecute(widen(url));
}

}  // namespace pavenor
