#include "app/startup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "app/alert_routing.h"
#include "app/panel_browser.h"
#include "app/tray.h"
#include "core/controller.h"
#include "core/journal.h"
#include "core/logger.h"
#include "core/state.h"
#include "guardian/guardian.h"
#include "record/live_recorder.h"
#include "sampling/monitor.h"
#include "tuning/auto_mode.h"
#include "tuning/auto_settings.h"
#include "tuning/closing.h"
#include "tuning/full_speed_watch.h"
#include "web/assets.h"
#include "web/routes.h"
#include "web/server.h"

namespace pavenor {

std::expected<std::string, Error> configDirectory(const Os& os) {
  std::string root = os.env("LOCALAPPDATA");
  if (root.empty()) root = os.env("AppData");
  if (root.empty()) {
    for (const auto& candidate : os.fallbackDataRoots()) {
      if (!candidate.empty()) {
        root = candidate;
        break;
      }
    }
  }
  if (root.empty()) {
    return std::unexpected(Error::text("neither LOCALAPPDATA nor AppData is defined"));
  }
  if (root.back() != os.pathSeparator()) root += os.pathSeparator();
  return root + "PavenorOptimizer";
}

std::string hexToken(const std::vector<uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

std::optional<std::string> panelUrlFrom(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!text.starts_with(prefix) || !text.ends_with('/')) return std::nullopt;
  const std::string_view port = text.substr(prefix.size(), text.size() - prefix.size() - 1);
  if (port.empty() || port.size() > 5 || port.front() == '0') return std::nullopt;
  if (!std::ranges::all_of(port, [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return std::nullopt;
  }
  if (std::stoul(std::string(port)) > 65535) return std::nullopt;
  return std::string(text);
}

namespace {

constexpr auto kAddressWait = std::chrono::seconds(3);
constexpr auto kAddressPoll = std::chrono::milliseconds(100);

// Another instance owns the data folder: show its panel and touch nothing else. While it is
// still starting it may not have recorded its address yet, so wait for it a little.
void showRunningInstance(Os& os, const std::shared_ptr<Logger>& log, const std::string& addressPath,
                         bool background) {
  const auto deadline = os.monotonicNow() + kAddressWait;
  for (;;) {
    const auto text = os.readFile(addressPath);
    if (auto url = text ? panelUrlFrom(*text) : std::nullopt) {
      showPanel(os, log, *url, background);
      log->log("already running, panel at " + *url);
      return;
    }
    if (os.monotonicNow() >= deadline) break;
    os.sleepFor(kAddressPoll);
  }
  log->log("already running, panel address not recorded");
}

// Written whole or not at all, so that a second start never reads half an address.
void recordPanelUrl(Os& os, const std::string& addressPath, const std::string& url) {
  (void)writeFileWhole(os, addressPath, url + "\n");
}

}  // namespace

int run(Os& os, RunOptions options) {
  const auto folder = configDirectory(os);
  if (!folder) return 0;
  (void)os.createDirectories(*folder);  // a failure shows later, as log and journal failures

  // From the state on, everything lives until the process ends: threads that outlive shutdown
  // (the monitor loop, abandoned connections) may still reach it, so it is never destroyed.
  const auto logOwner = std::make_shared<Logger>(os);
  Logger* log = logOwner.get();
  const std::string sep(1, os.pathSeparator());
  if (auto sink = os.openAppend(*folder + sep + "pavenor.log")) log->attach(std::move(*sink));

  // One instance per data folder: a second one would be a second controller writing the same
  // journal. When the lock cannot be taken for another reason, start as before, unguarded, and
  // say so: two such starts would share one journal.
  const std::string addressPath = *folder + sep + kAddressFile;
  const auto locked = os.lockForLife(*folder + sep + kLockFile);
  if (locked && !*locked) {
    showRunningInstance(os, logOwner, addressPath, options.Background);
    log->close();
    return 0;
  }
  if (!locked) {
    log->log("instance lock not held, a second instance would go unnoticed: " +
             locked.error().Message);
  }
  const bool owner = locked.value_or(false);
  if (owner) (void)os.removeFile(addressPath);  // left by an instance that was killed

  const auto random = os.randomBytes(24);
  if (!random) {
    log->log("unable to get random token: " + random.error().Message);
    log->close();
    return 0;
  }

  (void)new std::shared_ptr<Logger>(logOwner);  // never released
  auto* state = new State(hexToken(*random), *folder);
  auto* controller = new Controller{*state, os, *log, os.logicalProcessors()};
  loadJournal(*controller);  // pending changes from an earlier run are shown, never undone here
  loadSettings(*controller);
  state->profile = AppliedProfile{kNoProfile, false, false};
  state->discordProfile = DiscordProfile{kDiscordMonitoring, false};
  state->latest.Processes.emplace();

  // Ended by the system: the same restoration as the panel's exit, within the time the system
  // allows, and the program ends even when something could not be put back (it stays in the
  // journal for the next start).
  os.watchEndKinds(
      [controller](EndKind kind) {
        closeForEnd(*controller, kind);
        controller->state.fireStop();
      },
      [controller] { return changesPending(controller->state); }, kSessionEndReason);

  // Sampling runs from here to the end of the process; its first sample is taken at once and
  // the automatic mode, the icon and the record of lives see every sample.
  // The icon's commands open the panel at the address known once the server listens; the icon
  // is shown only from then on.
  auto* panelUrl = new std::string;
  auto* tray = new Tray(
      *controller, [&os, logOwner, panelUrl] { showPanel(os, logOwner, *panelUrl); },
      AutoMode::launchThread);
  auto* autoMode = new AutoMode(*controller);
  autoMode->onNotice(
      [tray](AutoAction action, const std::string& profile) { tray->notice(action, profile); });
  auto* lives = new LiveRecorder(os, *log, *folder);
  state->liveEvent = [lives](std::string_view kind, std::string_view text) {
    lives->note(kind, text);
  };
  state->liveEndedEvent = [lives](std::string_view kind, std::string_view text) {
    lives->noteEnded(kind, text);
  };
  auto* fullSpeed = new FullSpeedWatch(*controller);
  // The guardian's alerts, on as settings.json says, reach the live's record and the icon.
  auto* guardian = new Guardian(state->optionalSettings.alertsOn());
  routeAlerts(*guardian, *lives, *new AlertBalloons(os, AutoMode::launchThread));
  std::thread([controller, autoMode, tray, lives, fullSpeed, guardian] {
    monitor(*controller, [controller, autoMode, tray, lives, fullSpeed, guardian](
                             const Metrics& m, bool fromSnapshot) {
      autoMode->observe(m);
      fullSpeed->observe(m);
      observeLiveAndAlerts(*lives, *guardian, m, fromSnapshot, controller->state.profile.Name,
                           controller->os.monotonicNow());
      tray->refresh();
    });
  }).detach();

  static const FileTree webTree(embeddedWebFiles());
  const FileTree* tree = &webTree;
  if (!tree->read("index.html")) {
    log->log("embedded files: open web: file does not exist");
    log->close();
    return 0;
  }

  auto* server = new HttpServer([log](const std::string& line) { log->log(line); });
  const auto listener = server->listen();
  if (!listener) {
    log->log("failed to start local server: " + listener.error().Message);
    // The automatic mode may have applied already: put back what it changed, as exit does.
    (void)restoreAndClose(*controller, CloseWhen::Always);
    controller->state.fireStop();
    os.killChildren();
    log->close();
    return 0;
  }
  Handler routes = buildRoutes(*controller, *tree, *listener, lives, guardian);
  auto waiters = stateWaiters(*controller, *listener);

  log->log(std::string("Pavenor v") + kVersion + " iniciado somente em loopback");
  std::thread([server, log, routes = std::move(routes), waiters = std::move(waiters)]() mutable {
    if (auto served = server->serve(std::move(routes), std::move(waiters)); !served) {
      log->log("web server error: " + served.error().Message);
    }
  }).detach();

  const std::string url = "http://" + *listener + "/";
  if (owner) recordPanelUrl(os, addressPath, url);
  *panelUrl = url;
  tray->show();
  if (!state->stop.fired()) showPanel(os, logOwner, url, options.Background);  // unless ending

  state->stop.wait();
  tray->remove();                                  // no icon is left behind
  std::shared_ptr<GpuEngineCounters> gpuCounters;  // closed here, unless a reading still uses them
  {
    std::lock_guard lock(state->mu);
    lives->close();  // a live still running was cut short by the exit
    gpuCounters = std::move(state->gpuCounters.counters);
  }
  gpuCounters.reset();
  if (owner) (void)os.removeFile(addressPath);  // a start from now on finds no panel to show
  server->shutdown(std::chrono::seconds(3));
  os.killChildren();  // a powercfg or GPU reading still running would outlive the program
  log->close();
  return 0;
}

}  // namespace pavenor
