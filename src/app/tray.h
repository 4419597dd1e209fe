#pragma once
// The notification-area icon's decisions: its tooltip from the journal, its menu, what each
// command does (the panel's own operations, under the same lock), and its notifications. The
// system shows it (Windows); where there is none, nothing here shows.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "core/controller.h"
#include "tuning/auto_mode.h"

namespace pavenor {

enum TrayCommand : int { kTrayOpen = 1, kTrayRestoreAll = 2, kTrayRestoreAndExit = 3 };

inline constexpr const char* kTrayActive = "Pavenor Optimizer: ajustes ativos";
inline constexpr const char* kTrayIdle = "Pavenor Optimizer: nenhum ajuste ativo";
inline constexpr const char* kTrayRestoreFailed =
    "Não foi possível restaurar todas as alterações. Use Restaurar após verificar o problema.";

// What the icon says about the automatic mode.
std::string autoNotice(AutoAction action, const std::string& profile);

class Tray {
 public:
  // `openPanel` shows the panel as a second start does; `launch` runs the menu's work off the
  // window's thread, which must keep answering the shell.
  Tray(Controller& c, std::function<void()> openPanel, AutoMode::Launch launch);

  // Shows the icon, or logs one line when the shell refuses it.
  void show();
  // State lock held: the tooltip follows the journal.
  void refresh();
  std::vector<TrayMenuItem> menu() const;
  void command(int id);
  // State lock held: the automatic mode's news as a notification.
  void notice(AutoAction action, const std::string& profile);
  void remove();

 private:
  void restoreAll();
  void restoreAndExit();

  Controller& c_;
  std::function<void()> openPanel_;
  AutoMode::Launch launch_;
  std::atomic<bool> shown_{false};
  std::atomic<bool> pending_{false};  // as the tooltip last said
};

}  // namespace pavenor
