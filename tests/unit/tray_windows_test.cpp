// The notification icon's Windows layer (run under Wine), with a stand-in for the shell behind
// the layer's table of shell calls: it answers as Explorer does for the icons it holds, and can
// refuse adds, answer late or stop answering. The hidden window and its thread are the real ones.
#include <gtest/gtest.h>

// windows.h first: the other system headers rely on its types.
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/notify_icon_answers.h"
#include "os/os_windows.h"
#include "os/os_windows_session_end.h"
#include "os/os_windows_tray.h"
#include "support/wait.h"

namespace pavenor {
namespace {

using testing::eventually;

constexpr UINT kCallback = WM_APP + 1;
constexpr auto kNeverAnswered = std::chrono::seconds(30);  // a call still running is stuck

struct ShellCall {
  DWORD message = 0;
  UINT flags = 0;
  std::wstring tip, info;
  int iconSize = 0;  // of the image sent, 0 for none
  DWORD thread = 0;  // the calling thread
  bool answer = false;
};

int iconSize(HICON icon) {
  ICONINFO info{};
  if (!icon || !GetIconInfo(icon, &info)) return 0;
  BITMAP bitmap{};
  GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return bitmap.bmWidth;
}

// What the tests see of the shell and of the window's thread, in one order.
struct Shell {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<ShellCall> calls;
  std::vector<std::string> events;              // "focus", "command N", "menu"
  testing::NotifyIconAnswers icons;             // what the shell holds and answers
  bool stalled = false;                         // requests wait unanswered while set
  int waiting = 0;                              // requests waiting now
  std::vector<std::wstring> menu;               // the last menu's entries, "~" before a greyed one
  int menuChoice = 0;                           // the entry the user picks, 0 to dismiss the menu
  std::vector<std::pair<UINT, DWORD>> allowed;  // messages let through the window's filter
  std::vector<std::string> blockReasons;        // "create <reason>", "destroy"
  UINT dpi = USER_DEFAULT_SCREEN_DPI;

  void reset() {
    std::lock_guard lock(mu);
    calls.clear();
    events.clear();
    icons = {};
    stalled = false;
    menu.clear();
    menuChoice = 0;
    blockReasons.clear();
    dpi = USER_DEFAULT_SCREEN_DPI;
  }
  // The calls made so far with `message`.
  std::vector<ShellCall> made(DWORD message) {
    std::lock_guard lock(mu);
    std::vector<ShellCall> out;
    for (const auto& c : calls) {
      if (c.message == message) out.push_back(c);
    }
    return out;
  }
  std::vector<DWORD> messages() {
    std::lock_guard lock(mu);
    std::vector<DWORD> out;
    for (const auto& c : calls) out.push_back(c.message);
    return out;
  }
};

Shell& shell() {
  static Shell s;
  return s;
}

BOOL WINAPI fakeNotify(DWORD message, PNOTIFYICONDATAW data) {
  Shell& s = shell();
  std::unique_lock lock(s.mu);
  ++s.waiting;
  s.changed.notify_all();
  s.changed.wait(lock, [&s] { return !s.stalled; });
  --s.waiting;
  ShellCall call{message, data->uFlags, {}, {}, 0, GetCurrentThreadId(), false};
  if (data->uFlags & NIF_TIP) call.tip = data->szTip;
  if (data->uFlags & NIF_INFO) call.info = data->szInfo;
  if (data->uFlags & NIF_ICON) call.iconSize = iconSize(data->hIcon);
  call.answer = s.icons.answer(message, reinterpret_cast<intptr_t>(data->hWnd), data->uID);
  if (message == NIM_SETFOCUS) s.events.push_back("focus");
  s.calls.push_back(call);
  s.changed.notify_all();
  return call.answer;
}

BOOL WINAPI fakeAllow(HWND, UINT message, DWORD action, PCHANGEFILTERSTRUCT) {
  std::lock_guard lock(shell().mu);
  shell().allowed.emplace_back(message, action);
  return TRUE;
}

// The menu as the user sees it; the entry picked is posted as the real menu does.
BOOL WINAPI fakeTrackMenu(HMENU menu, UINT, int, int, HWND window, LPTPMPARAMS) {
  Shell& s = shell();
  std::lock_guard lock(s.mu);
  s.menu.clear();
  for (int i = 0; i < GetMenuItemCount(menu); ++i) {
    wchar_t text[64] = L"";
    GetMenuStringW(menu, i, text, 64, MF_BYPOSITION);
    const bool greyed = (GetMenuState(menu, i, MF_BYPOSITION) & MF_GRAYED) != 0;
    s.menu.push_back((greyed ? L"~" : L"") + std::wstring(text));
  }
  s.events.push_back("menu");
  if (s.menuChoice) PostMessageW(window, WM_COMMAND, MAKEWPARAM(s.menuChoice, 0), 0);
  return s.menuChoice != 0;
}

UINT fakeDpi(HWND) {
  std::lock_guard lock(shell().mu);
  return shell().dpi;
}

BOOL WINAPI fakeBlockCreate(HWND, LPCWSTR reason) {
  std::lock_guard lock(shell().mu);
  shell().blockReasons.push_back("create " + narrow(reason));
  return TRUE;
}

BOOL WINAPI fakeBlockDestroy(HWND) {
  std::lock_guard lock(shell().mu);
  shell().blockReasons.push_back("destroy");
  return TRUE;
}

// The shell calls go to the stand-in from before the hidden window exists, so that its creation
// is seen too; the window lives for the rest of the run.
HWND hiddenWindow() {
  static const HWND window = [] {
    ShellCalls& calls = shellCalls();
    calls.notifyIcon = fakeNotify;
    calls.allowMessage = fakeAllow;
    calls.trackMenu = fakeTrackMenu;
    calls.windowDpi = fakeDpi;
    calls.blockReasonCreate = fakeBlockCreate;
    calls.blockReasonDestroy = fakeBlockDestroy;
    WindowsOs().watchEndKinds([](EndKind) {}, [] { return false; }, "");
    HWND found = nullptr;
    eventually([&found] { return (found = FindWindowW(kSessionWindowClass, nullptr)) != nullptr; });
    return found;
  }();
  return window;
}

class TrayWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    window = hiddenWindow();
    ASSERT_NE(window, nullptr);
    windowThread = GetWindowThreadProcessId(window, nullptr);
    shell().reset();
  }
  void TearDown() override {
    {
      std::lock_guard lock(shell().mu);
      shell().stalled = false;
      shell().changed.notify_all();
    }
    os.removeTrayIcon();
  }

  std::expected<bool, Error> show(const std::string& tooltip = "idle") {
    return os.showTrayIcon(
        tooltip, 1,
        [] {
          return std::vector<TrayMenuItem>{{"Abrir", 1, true}, {"Tudo", 2, false}};
        },
        [](int id) {
          std::lock_guard lock(shell().mu);
          shell().events.push_back("command " + std::to_string(id));
          shell().changed.notify_all();
        });
  }
  void setStalled(bool stalled) {
    std::lock_guard lock(shell().mu);
    shell().stalled = stalled;
    shell().changed.notify_all();
  }
  bool waitingInShell() {
    std::lock_guard lock(shell().mu);
    return shell().waiting > 0;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(shell().mu);
    return shell().events;
  }
  bool holdsIcon() {
    std::lock_guard lock(shell().mu);
    return !shell().icons.held.empty();
  }
  std::wstring lastTip() {
    std::lock_guard lock(shell().mu);
    for (auto c = shell().calls.rbegin(); c != shell().calls.rend(); ++c) {
      if ((c->flags & NIF_TIP) && c->answer) return c->tip;
    }
    return {};
  }
  void post(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    ASSERT_TRUE(PostMessageW(window, message, wParam, lParam));
  }
  void taskbarCreated() { post(RegisterWindowMessageW(L"TaskbarCreated")); }

  WindowsOs os;
  HWND window = nullptr;
  DWORD windowThread = 0;
};

TEST_F(TrayWindow, OnlyTheWindowsThreadTalksToTheShell) {
  ASSERT_EQ(show(), true);
  os.setTrayTooltip("active");
  os.trayNotify("aplicado");
  ASSERT_TRUE(
      eventually([&] { return !shell().made(NIM_MODIFY).empty() && lastTip() == L"active"; }));
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : shell().made(NIM_MODIFY)) {
      if (c.info == L"aplicado") return true;
    }
    return false;
  }));
  os.removeTrayIcon();
  EXPECT_FALSE(holdsIcon());
  const auto messages = shell().messages();
  EXPECT_EQ(messages.front(), static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(messages.back(), static_cast<DWORD>(NIM_DELETE));
  std::lock_guard lock(shell().mu);
  for (const auto& c : shell().calls) {
    EXPECT_EQ(c.thread, windowThread) << "message " << c.message;
    EXPECT_NE(c.thread, GetCurrentThreadId());
  }
}

// A balloon asked for before the icon is shown (the panel's address at start) waits for it, and
// goes to the shell after the icon's add.
TEST_F(TrayWindow, ABalloonAskedForBeforeTheIconWaitsForIt) {
  os.trayNotify("antes");
  EXPECT_TRUE(shell().made(NIM_MODIFY).empty());
  ASSERT_EQ(show(), true);
  ASSERT_TRUE(eventually([&] {
    const auto modified = shell().made(NIM_MODIFY);
    return std::ranges::any_of(modified, [](const ShellCall& c) { return c.info == L"antes"; });
  }));
  EXPECT_EQ(shell().messages().front(), static_cast<DWORD>(NIM_ADD));
}

// A shell that has stopped answering holds the window's thread only: the tooltip, balloons and
// the delete at exit return at once (the delete after its short wait), and the shell is brought
// up to date with what is wanted by then once it answers again.
TEST_F(TrayWindow, AStalledShellHoldsNoCaller) {
  ASSERT_EQ(show(), true);
  setStalled(true);
  os.setTrayTooltip("first");
  ASSERT_TRUE(eventually([&] { return waitingInShell(); }));
  auto calls = std::async(std::launch::async, [&] {
    os.setTrayTooltip("second");
    os.trayNotify("balão");
    os.setTrayTooltip("third");
  });
  EXPECT_EQ(calls.wait_for(kNeverAnswered), std::future_status::ready);
  EXPECT_TRUE(waitingInShell());  // still unanswered
  setStalled(false);
  ASSERT_TRUE(eventually([&] { return lastTip() == L"third"; }));
  ASSERT_TRUE(eventually([&] {
    const auto modified = shell().made(NIM_MODIFY);
    return std::ranges::any_of(modified, [](const ShellCall& c) { return c.info == L"balão"; });
  }));
  for (const auto& c : shell().made(NIM_MODIFY)) EXPECT_NE(c.tip, L"second");

  setStalled(true);
  os.setTrayTooltip("fourth");
  ASSERT_TRUE(eventually([&] { return waitingInShell(); }));
  auto removed = std::async(std::launch::async, [&] { os.removeTrayIcon(); });
  EXPECT_EQ(removed.wait_for(kNeverAnswered), std::future_status::ready);
  setStalled(false);
  ASSERT_TRUE(eventually([&] { return !shell().made(NIM_DELETE).empty(); }));
  EXPECT_FALSE(holdsIcon());
}

// At log-on the shell may refuse the icon: it is offered again until it is taken, with the
// tooltip wanted by then and the balloons asked for meanwhile.
TEST_F(TrayWindow, ARefusedIconIsOfferedAgain) {
  {
    std::lock_guard lock(shell().mu);
    shell().icons.refuseAdds = 2;
  }
  const auto shown = show();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().Message, "Shell_NotifyIcon failed");
  os.setTrayTooltip("active");
  os.trayNotify("aplicado");
  ASSERT_TRUE(eventually([&] { return holdsIcon(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(eventually([&] { return !shell().made(NIM_SETVERSION).empty(); }));
  const auto adds = shell().made(NIM_ADD);
  ASSERT_EQ(adds.size(), 3u);
  EXPECT_EQ(adds.back().tip, L"active");
  EXPECT_EQ(adds.back().flags & NIF_MESSAGE, static_cast<UINT>(NIF_MESSAGE));
  ASSERT_TRUE(eventually([&] {
    const auto modified = shell().made(NIM_MODIFY);
    return !modified.empty() && modified.back().info == L"aplicado" && modified.back().answer;
  }));
}

// An add refused for an icon the shell holds all the same (its answer came too late): a modify
// tells that it is there, and the icon carries on as added.
TEST_F(TrayWindow, AnIconTheShellHoldsDespiteARefusalCarriesOn) {
  {
    std::lock_guard lock(shell().mu);
    shell().icons.lateAdds = 1;
  }
  ASSERT_EQ(show("idle"), true);
  const auto versions = shell().made(NIM_SETVERSION);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_TRUE(versions[0].answer);
  os.setTrayTooltip("active");
  ASSERT_TRUE(eventually([&] { return lastTip() == L"active"; }));
  EXPECT_EQ(shell().made(NIM_ADD).size(), 1u);
}

// "TaskbarCreated" while the shell still holds the icon, and from a new shell that holds nothing:
// either way the icon is deleted, then added, and follows the tooltip afterwards.
TEST_F(TrayWindow, TaskbarCreatedDeletesThenAdds) {
  for (const bool shellKeptIt : {true, false}) {
    SCOPED_TRACE(shellKeptIt ? "kept" : "new shell");
    shell().reset();
    ASSERT_EQ(show(), true);
    if (!shellKeptIt) {
      std::lock_guard lock(shell().mu);
      shell().icons.held.clear();
    }
    const size_t before = shell().messages().size();
    taskbarCreated();
    ASSERT_TRUE(eventually([&] { return shell().made(NIM_SETVERSION).size() == 2; }));
    const auto messages = shell().messages();
    const std::vector<DWORD> restart(messages.begin() + before, messages.end());
    EXPECT_EQ(restart, (std::vector<DWORD>{NIM_DELETE, NIM_ADD, NIM_SETVERSION}));
    EXPECT_TRUE(shell().made(NIM_ADD).back().answer);
    os.setTrayTooltip("active");
    ASSERT_TRUE(eventually([&] { return lastTip() == L"active"; }));
    os.removeTrayIcon();
  }
}

// The delete at exit goes out even when no add was ever answered yes.
TEST_F(TrayWindow, TheIconIsDeletedAtExitWhateverTheAddsAnswered) {
  {
    std::lock_guard lock(shell().mu);
    shell().icons.refuseAdds = 100;
  }
  ASSERT_FALSE(show());
  os.removeTrayIcon();
  EXPECT_EQ(shell().made(NIM_DELETE).size(), 1u);
}

// Elevated, the window still hears the unelevated Explorer announce that it (re)started.
TEST_F(TrayWindow, TaskbarCreatedPassesTheWindowsMessageFilter) {
  std::lock_guard lock(shell().mu);
  EXPECT_EQ(shell().allowed, (std::vector<std::pair<UINT, DWORD>>{
                                 {RegisterWindowMessageW(L"TaskbarCreated"), MSGFLT_ALLOW}}));
}

TEST_F(TrayWindow, TheWindowIsPerMonitorDpiAware) {
  const DPI_AWARENESS_CONTEXT context = GetWindowDpiAwarenessContext(window);
  EXPECT_TRUE(AreDpiAwarenessContextsEqual(context, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) ||
              AreDpiAwarenessContextsEqual(context, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE));
}

TEST(SmallIcon, TheSizeFollowsTheDpi) {
  const std::pair<UINT, int> cases[] = {{96, 16}, {120, 20}, {144, 24}, {192, 32}, {240, 40}};
  for (const auto& [dpi, size] : cases) EXPECT_EQ(smallIconSize(dpi), size) << dpi;
}

// The image sent is the program's own at the size for the screen's DPI, loaded again when that
// changes and when the shell restarts.
TEST_F(TrayWindow, TheIconIsDrawnAtTheSizeForTheDpi) {
  ASSERT_EQ(show(), true);
  const auto setDpi = [](UINT dpi) {
    std::lock_guard lock(shell().mu);
    shell().dpi = dpi;
  };
  setDpi(144);
  RECT suggested{0, 0, 10, 10};
  DWORD_PTR result = 0;
  ASSERT_TRUE(SendMessageTimeoutW(window, WM_DPICHANGED, MAKEWPARAM(144, 144),
                                  reinterpret_cast<LPARAM>(&suggested), SMTO_NORMAL, 10000,
                                  &result));
  ASSERT_TRUE(eventually([&] {
    const auto m = shell().made(NIM_MODIFY);
    return !m.empty() && (m.back().flags & NIF_ICON);
  }));
  EXPECT_EQ(shell().made(NIM_MODIFY).back().iconSize, 24);

  setDpi(120);
  taskbarCreated();
  ASSERT_TRUE(eventually([&] { return shell().made(NIM_ADD).size() == 2; }));
  EXPECT_EQ(shell().made(NIM_ADD).back().iconSize, 20);

  setDpi(192);
  ASSERT_TRUE(SendMessageTimeoutW(window, WM_DISPLAYCHANGE, 32, MAKELPARAM(2560, 1440), SMTO_NORMAL,
                                  10000, &result));
  ASSERT_TRUE(eventually([&] { return shell().made(NIM_MODIFY).back().iconSize == 32; }));
}

// The menu shows the entries as given, the command picked arrives, and the notification area
// gets the keyboard focus back once the menu has closed, picked or dismissed.
TEST_F(TrayWindow, FocusGoesBackToTheIconAfterItsMenu) {
  ASSERT_EQ(show(), true);
  for (const int choice : {0, 2}) {
    {
      std::lock_guard lock(shell().mu);
      shell().events.clear();
      shell().menuChoice = choice;
    }
    post(kCallback, MAKEWPARAM(10, 10), MAKELPARAM(WM_CONTEXTMENU, 1));
    const std::vector<std::string> expected =
        choice ? std::vector<std::string>{"menu", "focus", "command 2"}
               : std::vector<std::string>{"menu", "focus"};
    ASSERT_TRUE(eventually([&] { return events().size() == expected.size(); }));
    EXPECT_EQ(events(), expected);
    std::lock_guard lock(shell().mu);
    EXPECT_EQ(shell().menu, (std::vector<std::wstring>{L"Abrir", L"~Tudo"}));
  }
}

// Clicks as NOTIFYICON_VERSION_4 tells them, or, from a shell that refused that version, as the
// older mouse messages; a version 4 shell's raw mouse messages do nothing of themselves.
TEST_F(TrayWindow, ClicksReachTheProgramInTheShellsVersion) {
  struct Case {
    const char* what;
    bool refuseVersion;
    UINT event;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"select", false, NIN_SELECT, {"command 1"}},
      {"key select", false, NIN_KEYSELECT, {"command 1"}},
      {"menu", false, WM_CONTEXTMENU, {"menu", "focus"}},
      {"raw left button", false, WM_LBUTTONUP, {}},
      {"raw right button", false, WM_RBUTTONUP, {}},
      {"older left button", true, WM_LBUTTONUP, {"command 1"}},
      {"older right button", true, WM_RBUTTONUP, {"menu", "focus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shell().reset();
    {
      std::lock_guard lock(shell().mu);
      shell().icons.refuseVersion = c.refuseVersion;
    }
    ASSERT_EQ(show(), true);
    post(kCallback, MAKEWPARAM(10, 10), MAKELPARAM(c.event, 1));
    // A click that does nothing is told apart by the select that follows it.
    post(kCallback, MAKEWPARAM(10, 10), MAKELPARAM(NIN_SELECT, 1));
    auto expected = c.expected;
    expected.push_back("command 1");
    ASSERT_TRUE(eventually([&] { return events().size() >= expected.size(); }));
    EXPECT_EQ(events(), expected);
    os.removeTrayIcon();
  }
}

// The session waits, showing why, from the moment its end is announced while something is
// pending until the process has ended; an end called off lets it go.
TEST(SessionEndBlock, TheReasonStaysUntilTheProcessEnds) {
  hiddenWindow();  // the stand-in answers the block reason calls
  struct Case {
    const char* what;
    bool pending;
    std::vector<std::string> steps;  // "query", "off", "end"
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"ended", true, {"query", "end"}, {"create Restaurando"}},
      {"ended without a query", true, {"end"}, {"create Restaurando"}},
      {"called off", true, {"query", "off"}, {"create Restaurando", "destroy"}},
      {"called off, then ended",
       true,
       {"query", "off", "end"},
       {"create Restaurando", "destroy", "create Restaurando"}},
      {"nothing pending", false, {"query", "end"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shell().reset();
    SessionEndBlock block([&c] { return c.pending; }, L"Restaurando");
    for (const auto& step : c.steps) {
      if (step == "query") block.queried(nullptr);
      if (step == "off") block.calledOff(nullptr);
      if (step == "end") block.ending(nullptr);
    }
    std::lock_guard lock(shell().mu);
    EXPECT_EQ(shell().blockReasons, c.expected);
  }
}

}  // namespace
}  // namespace pavenor
