// Showing the panel: an elevated program never opens the browser itself, which would pass its
// administrator rights on to every site visited.
#include "app/panel_browser.h"

#include <gtest/gtest.h>

#include "fakes/fake_os.h"

namespace pavenor {
namespace {

using testing::FakeOs;

// Each case prepares the fake system's rights, desktop shell and launch result, runs showPanel
// once, then compares four effects: direct launches, launches through the desktop, the log text
// and the tray note.
TEST(PanelBrowser, TheBrowserIsOpenedWithTheUsersOrdinaryRightsOrNotAtAll) {
  constexpr const char* kUrl = "http://127.0.0.1:4242/";
  constexpr const char* kLog = "/data/pavenor.log";
  // The logger puts this stamp before a line. A refused launch logs two lines, so the table embeds
  // the stamp before the second one and the comparison at the end adds it before the first.
  const std::string kStamp = "2026/03/14 21:07:45 ";
  struct Case {
    const char* what;
    // The second flag picks the route: with rights above the desktop's the launch goes through the
    // desktop, while elevated without aboveDesktop still opens directly.
    bool elevated, aboveDesktop;
    std::optional<Error> desktopShellError;
    std::optional<int> launchFailure;
    // A refused attempt is listed too, so a URL here means that a launch was tried, not that it
    // worked. With both lists empty, none was tried.
    std::vector<std::string> opened, openedThroughDesktop;
    std::string logged;
    bool told;  // the icon shows the address
  };
  const Case cases[] = {
      {"ordinary rights", false, false, std::nullopt, std::nullopt, {kUrl}, {}, "", false},
      {"ordinary rights, launch refused",
       false,
       false,
       std::nullopt,
       2,
       {kUrl},
       {},
       "failed to launch browser, ShellExecute code=2\n" + kStamp +
           "browser not opened; panel at " + kUrl + "\n",
       true},
      {"elevated", true, true, std::nullopt, std::nullopt, {}, {kUrl}, "", false},
      {"elevated, the desktop's launch refused",
       true,
       true,
       std::nullopt,
       5,
       {},
       {kUrl},
       "failed to launch browser, ShellExecute code=5\n" + kStamp +
           "browser not opened; panel at " + kUrl + "\n",
       true},
      // The desktop runs with the same rights (UAC off): as the desktop would.
      {"elevated as the desktop is",
       true,
       false,
       std::nullopt,
       std::nullopt,
       {kUrl},
       {},
       "",
       false},
      {"elevated, desktop shell out of reach",
       true,
       true,
       Error::text("no desktop window"),
       std::nullopt,
       {},
       {},
       "running elevated, browser not opened (no desktop window); panel at " + std::string(kUrl) +
           "\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOs os;
    os.directories.insert("/data");
    os.isElevated = c.elevated;
    os.aboveDesktop = c.aboveDesktop;
    os.desktopShellError = c.desktopShellError;
    os.browserFailure = c.launchFailure;
    const auto log = std::make_shared<Logger>(os);
    if (auto sink = os.openAppend(kLog)) log->attach(std::move(*sink));

    showPanel(os, log, kUrl);
    EXPECT_EQ(os.browserUrls, c.opened);
    EXPECT_EQ(os.desktopBrowserUrls, c.openedThroughDesktop);
    // A quiet case expects no text at all, so the stamp is added just where something was logged.
    EXPECT_EQ(os.files[kLog], c.logged.empty() ? "" : kStamp + c.logged);
    const std::vector<std::string> told = {
        "Não foi possível abrir o navegador. Abra o painel em http://127.0.0.1:4242/"};
    EXPECT_EQ(os.trayNotes, c.told ? told : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace pavenor
