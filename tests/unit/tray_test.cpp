// The notification icon's decisions through the fake system: its tooltip follows the journal,
// its menu's commands are the panel's own operations, and it tells what the automatic mode did.
#include "app/tray.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/fake_os.h"
#include "sampling/monitor.h"
#include "support/common_values.h"
#include "support/scripted_powercfg.h"
#include "tuning/closing.h"
#include "tuning/power.h"
#include "web/routes.h"

namespace pavenor {
namespace {

using testing::kAbove;
using testing::kListener;
using testing::kNormal;
using testing::kPageFiles;
using testing::kToken;

using testing::kBalanced;
constexpr uint32_t kLive = 400;

// The program as its start-up wires it: each sample goes to the automatic mode, then to the
// icon; every worker (the mode's and the menu's) runs when the test says.
class TrayTest : public ::testing::Test {
 protected:
  TrayTest() {
    os.directories.insert("/data");
    os.hasTray = true;
    os.childHandler = [this](const std::string&, const std::vector<std::string>& args) {
      return power.run(args);
    };
    state.profile = AppliedProfile{kNoProfile, false, false};
    state.discordProfile = DiscordProfile{kDiscordMonitoring, false};
    state.latest.Processes.emplace();
    log.attach([this](const std::string& line) { lines.push_back(line.substr(20)); });
    mode.onNotice([this](AutoAction a, const std::string& p) { tray.notice(a, p); });
    testing::FakeProcess live;
    live.pid = kLive;
    live.parent = 1;
    live.name = "TikTok LIVE Studio.exe";
    live.creation = 130000000000000400ull;
    os.processes.push_back(live);
  }

  void run() {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.erase(tasks.begin());
      task();
    }
  }
  void sample() {
    monitor.sampleOnce();
    run();
  }
  void menuCommand(int id) {
    os.trayCommand(id);
    run();
  }
  HttpResponse post(const std::string& path, const std::string& body) {
    HttpRequest req;
    req.method = "POST";
    req.target = req.path = path;
    req.host = kListener;
    req.headers = {{"X-Pavenor-Token", kToken}, {"Content-Type", "application/json"}};
    req.body = body;
    HttpResponse res;
    routes(req, res);
    return res;
  }
  // The panel's apply to the followed LIVE Studio, then the sample that brings the icon up to
  // date.
  void applyFromPanel() {
    if (state.selected == 0) sample();
    const auto res = post("/api/apply", R"({"name":"Live estável","boost":true,"power":true})");
    ASSERT_NE(res.body.find(R"("ok":true)"), std::string::npos) << res.body;
    ASSERT_EQ(os.find(kLive)->priority, kAbove);
    sample();
  }
  std::vector<bool> greying() {
    std::vector<bool> enabled;
    for (const auto& item : os.trayMenu()) enabled.push_back(item.Enabled);
    return enabled;
  }

  testing::FakeOs os;
  testing::Powercfg power;
  Logger log{os};
  State state{kToken, "/data"};
  Controller c{state, os, log, 4};
  FileTree tree{kPageFiles};
  Handler routes = buildRoutes(c, tree, kListener);
  std::vector<std::function<void()>> tasks;
  std::vector<std::string> lines;
  int panelsOpened = 0;
  AutoMode::Launch launch = [this](std::function<void()> t) { tasks.push_back(std::move(t)); };
  Tray tray{c, [this] { ++panelsOpened; }, launch};
  AutoMode mode{c, launch};
  Monitor monitor{c, [](std::function<void()>) {},
                  [this](const Metrics& m, bool) {
                    mode.observe(m);
                    tray.refresh();
                  }};
};

TEST_F(TrayTest, TheTooltipAndTheMenuFollowTheJournal) {
  tray.show();
  ASSERT_TRUE(os.trayShown);
  EXPECT_EQ(os.trayTooltips, std::vector<std::string>{kTrayIdle});
  const std::vector<TrayMenuItem> idleMenu = {{"Abrir painel", kTrayOpen, true},
                                              {"Restaurar tudo", kTrayRestoreAll, false},
                                              {"", 0, true},
                                              {"Restaurar e encerrar", kTrayRestoreAndExit, true}};
  EXPECT_EQ(os.trayMenu(), idleMenu);

  applyFromPanel();
  EXPECT_EQ(os.trayTooltips, (std::vector<std::string>{kTrayIdle, kTrayActive}));
  EXPECT_EQ(greying(), (std::vector<bool>{true, true, true, true}));
  sample();  // unchanged: not set again
  EXPECT_EQ(os.trayTooltips.size(), 2u);

  menuCommand(kTrayRestoreAll);
  EXPECT_EQ(os.trayTooltips.back(), kTrayIdle);
  EXPECT_EQ(os.trayMenu(), idleMenu);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(os.trayNotes.empty());

  tray.remove();
  EXPECT_FALSE(os.trayShown);
}

TEST_F(TrayTest, ActivatingAndOpenBothShowThePanel) {
  tray.show();
  os.trayCommand(os.trayActivate);
  os.trayCommand(kTrayOpen);
  EXPECT_EQ(panelsOpened, 2);
  EXPECT_TRUE(tasks.empty());
}

// "Restaurar tudo" from the menu leaves what the panel's button leaves: priorities and plan
// back, the journal empty, and the automatic mode holding off for this live.
TEST_F(TrayTest, RestoreAllIsThePanelsRestore) {
  tray.show();
  changeAutoSettings(state,
                     AutoSettings{true, {"Live estável", true, true}, {"Monitoramento", false}});
  sample();
  ASSERT_EQ(os.find(kLive)->priority, kAbove);
  menuCommand(kTrayRestoreAll);
  EXPECT_EQ(os.find(kLive)->priority, kNormal);
  EXPECT_EQ(power.active, kBalanced);
  EXPECT_FALSE(state.journal.pending());
  EXPECT_FALSE(os.files.contains("/data/state.json"));
  EXPECT_TRUE(state.autoTrack.Held);
  EXPECT_FALSE(state.stop.fired());
}

TEST_F(TrayTest, RestoreAndExitEndsOnlyWhenEverythingIsBack) {
  tray.show();
  applyFromPanel();
  // The recorded class cannot be set back: the program keeps running and says why.
  os.find(kLive)->setPriorityError = 5;
  menuCommand(kTrayRestoreAndExit);
  EXPECT_FALSE(state.stop.fired());
  EXPECT_FALSE(state.closing);
  EXPECT_EQ(os.trayNotes, std::vector<std::string>{kTrayRestoreFailed});
  EXPECT_EQ(os.trayTooltips.back(), kTrayActive);

  // "Restaurar tudo" failing the same way tells what the panel shows: the result, then why.
  menuCommand(kTrayRestoreAll);
  ASSERT_EQ(os.trayNotes.size(), 2u);
  const Outcome panel = [&] {
    std::lock_guard lock(state.mu);
    return restoreByHand(c, TunedBy::Hand);
  }();
  ASSERT_FALSE(panel.Warning.empty());
  EXPECT_EQ(os.trayNotes[1], panel.Message + " " + panel.Warning);

  os.find(kLive)->setPriorityError.reset();
  menuCommand(kTrayRestoreAndExit);
  EXPECT_TRUE(state.stop.fired());
  EXPECT_TRUE(state.closing);
  EXPECT_EQ(os.find(kLive)->priority, kNormal);
  EXPECT_EQ(power.active, kBalanced);
  EXPECT_EQ(os.trayTooltips.back(), kTrayIdle);

  // From now on nothing changes, as the panel's endpoints refuse.
  menuCommand(kTrayRestoreAll);
  EXPECT_EQ(os.trayNotes.back(), kClosingRefusal);
}

TEST_F(TrayTest, TheAutomaticModeIsToldOnItsIcon) {
  tray.show();
  changeAutoSettings(state,
                     AutoSettings{true, {"Live estável", true, true}, {"Monitoramento", false}});
  sample();
  EXPECT_EQ(os.trayNotes,
            std::vector<std::string>{"Perfil Live estável aplicado: o LIVE Studio foi aberto."});
  EXPECT_EQ(os.trayTooltips.back(), kTrayActive);
  std::erase_if(os.processes, [](const testing::FakeProcess& p) { return p.pid == kLive; });
  sample();
  EXPECT_EQ(os.trayNotes.back(), "Ajustes restaurados: o LIVE Studio foi fechado.");
  EXPECT_EQ(os.trayTooltips.back(), kTrayIdle);
  // A restore with nothing to put back tells nothing.
  testing::FakeProcess live = {};
  live.pid = 401;
  live.name = "TikTok LIVE Studio.exe";
  os.processes.push_back(live);
  sample();
  menuCommand(kTrayRestoreAll);
  const size_t told = os.trayNotes.size();
  std::erase_if(os.processes, [](const testing::FakeProcess& p) { return p.pid == 401; });
  sample();
  EXPECT_EQ(os.trayNotes.size(), told);
}

TEST_F(TrayTest, WithoutAnIconNothingIsShownOrLogged) {
  os.hasTray = false;
  tray.show();
  EXPECT_FALSE(os.trayShown);
  applyFromPanel();
  tray.notice(AutoAction::Restore, "");
  tray.remove();
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(os.trayTooltips.empty());
  EXPECT_TRUE(os.trayNotes.empty());
}

// Refused now (no shell yet), the icon is logged once and kept current for the shell's start.
TEST_F(TrayTest, ARefusedIconIsLoggedOnceAndKeptCurrent) {
  os.trayError = Error::text("Shell_NotifyIcon failed");
  tray.show();
  EXPECT_FALSE(os.trayShown);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "notification icon refused by the shell: Shell_NotifyIcon failed\n"});
  applyFromPanel();
  EXPECT_EQ(os.trayTooltips, std::vector<std::string>{kTrayActive});
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace pavenor
