#include "app/tray.h"

#include <mutex>

#include "tuning/closing.h"

namespace pavenor {

namespace {

const char* tooltipFor(bool pending) {
  return pending ? kTrayActive : kTrayIdle;
}

}  // namespace

std::string autoNotice(AutoAction action, const std::string& profile) {
  if (action == AutoAction::Restore) return "Ajustes restaurados: o LIVE Studio foi fechado.";
  return "Perfil " + profile + " aplicado: o LIVE Studio foi aberto.";
}

Tray::Tray(Controller& c, std::function<void()> openPanel, AutoMode::Launch launch)
    : c_(c), openPanel_(std::move(openPanel)), launch_(std::move(launch)) {}

void Tray::show() {
  {
    std::lock_guard lock(c_.state.mu);
    pending_ = c_.state.journal.pending();
  }
  const auto shown = c_.os.showTrayIcon(
      tooltipFor(pending_), kTrayOpen, [this] { return menu(); }, [this](int id) { command(id); });
  // Refused now, it may still be shown once the shell restarts, so it is kept up to date.
  if (!shown) c_.log.log("notification icon refused by the shell: " + shown.error().Message);
  shown_ = !shown || *shown;
}

void Tray::refresh() {
  if (!shown_) return;
  const bool pending = c_.state.journal.pending();
  if (pending_.exchange(pending) != pending) c_.os.setTrayTooltip(tooltipFor(pending));
}

std::vector<TrayMenuItem> Tray::menu() const {
  return {{"Abrir painel", kTrayOpen, true},
          {"Restaurar tudo", kTrayRestoreAll, pending_},
          {"", 0, true},
          {"Restaurar e encerrar", kTrayRestoreAndExit, true}};
}

void Tray::command(int id) {
  try {
    switch (id) {
      case kTrayOpen:
        openPanel_();
        return;
      case kTrayRestoreAll:
        launch_([this] { restoreAll(); });
        return;
      case kTrayRestoreAndExit:
        launch_([this] { restoreAndExit(); });
        return;
      default:
        return;
    }
  } catch (...) {
    // No thread could be started: the command does nothing, as a refused request would.
  }
}

void Tray::notice(AutoAction action, const std::string& profile) {
  if (!shown_) return;
  refresh();  // at once, not a sample later
  c_.os.trayNotify(autoNotice(action, profile));
}

void Tray::remove() {
  if (shown_.exchange(false)) c_.os.removeTrayIcon();
}

// The panel's "Restaurar tudo": the same operation under the same lock, refused the same way
// once the program is ending.
void Tray::restoreAll() {
  std::lock_guard lock(c_.state.mu);
  if (c_.state.closing) return c_.os.trayNotify(kClosingRefusal);
  const Outcome outcome = restoreByHand(c_, TunedBy::Icon);
  refresh();
  if (outcome.OK) return;
  // What the panel shows: the result, then why.
  c_.os.trayNotify(outcome.Warning.empty() ? outcome.Message
                                           : outcome.Message + " " + outcome.Warning);
}

// The panel's exit: the program ends only when everything was put back.
void Tray::restoreAndExit() {
  const bool restored = restoreAndClose(c_, CloseWhen::Restored);
  {
    std::lock_guard lock(c_.state.mu);
    refresh();
  }
  if (!restored) {
    c_.os.trayNotify(kTrayRestoreFailed);
    return;
  }
  c_.state.fireStop();
}

}  // namespace pavenor
