#include "app/startup.h"

#include <cstdio>
#include <memory>
#include <thread>

#include "core/controller.h"
#include "core/journal.h"
#include "core/logger.h"
#include "core/state.h"
#include "sampling/monitor.h"
#include "tuning/auto_mode.h"
#include "tuning/auto_settings.h"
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

int run(Os& os) {
  const auto folder = configDirectory(os);
  if (!folder) return 0;
  (void)os.createDirectories(*folder);  // a failure shows later, as log and journal failures

  // From the state on, everything lives until the process ends: threads that outlive shutdown
  // (the monitor loop, abandoned connections) may still reach it, so it is never destroyed.
  auto logOwner = std::make_unique<Logger>(os);
  Logger* log = logOwner.get();
  const std::string sep(1, os.pathSeparator());
  if (auto sink = os.openAppend(*folder + sep + "pavenor.log")) log->attach(std::move(*sink));

  const auto random = os.randomBytes(24);
  if (!random) {
    log->log("unable to get random token: " + random.error().Message);
    log->close();
    return 0;
  }

  (void)logOwner.release();
  auto* state = new State(hexToken(*random), *folder);
  auto* controller = new Controller{*state, os, *log, os.logicalProcessors()};
  loadJournal(*controller);  // pending changes from an earlier run are shown, never undone here
  loadSettings(*controller);
  state->profile = AppliedProfile{kNoProfile, false, false};
  state->discordProfile = DiscordProfile{kDiscordMonitoring, false};
  state->latest.Processes.emplace();

  // Sampling runs from here to the end of the process; its first sample is taken at once and
  // the automatic mode sees every sample.
  auto* autoMode = new AutoMode(*controller);
  std::thread([controller, autoMode] {
    monitor(*controller, [autoMode](const Metrics& m) { autoMode->observe(m.LivePID); });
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
    log->close();
    return 0;
  }
  Handler routes = buildRoutes(*controller, *tree, *listener);

  log->log(std::string("Pavenor v") + kVersion + " iniciado somente em loopback");
  std::thread([server, log, routes = std::move(routes)]() mutable {
    if (auto served = server->serve(std::move(routes)); !served) {
      log->log("web server error: " + served.error().Message);
    }
  }).detach();

  const std::string url = "http://" + *listener + "/";
  std::printf("Pavenor Optimizer: painel em %s\n", url.c_str());
  std::fflush(stdout);
  os.openBrowser(url, [log](int code) {
    log->log("failed to launch browser, ShellExecute code=" + std::to_string(code));
  });

  state->stop.wait();
  server->shutdown(std::chrono::seconds(3));
  log->close();
  return 0;
}

}  // namespace pavenor
