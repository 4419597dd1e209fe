#include "web/api_actions.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "sampling/recognition.h"
#include "tuning/closing.h"
#include "tuning/discord_modes.h"
#include "tuning/profiles.h"
#include "web/exchange.h"
#include "web/replies.h"

namespace pavenor {

namespace {

struct applyRequest {
  std::string Name;
  bool Boost = false;
  bool Power = false;
};

JsonFields jsonFields(applyRequest& r) {
  JsonFields f;
  f.member("name", r.Name).member("boost", r.Boost).member("power", r.Power);
  return f;
}

enum class Flag { Off, On, Either };

bool fits(Flag rule, bool value) {
  return rule == Flag::Either || (rule == Flag::On) == value;
}

struct ProfileRule {
  const char* Name;
  Flag Boost;
  Flag Power;
};

constexpr ProfileRule kProfiles[] = {
    {"Balanceado", Flag::Off, Flag::Off},
    {"Live estável", Flag::On, Flag::On},
    {"Foco no jogo", Flag::Off, Flag::On},
    {"Personalizado", Flag::Either, Flag::Either},
};

struct ModeRule {
  const char* Name;
  Flag LowPriority;
};

constexpr ModeRule kModes[] = {
    {"Gaming", Flag::On},
    {"Streaming", Flag::Off},
    {"Monitoramento", Flag::Off},
    {"Personalizado", Flag::Either},
};

template <class Rule, size_t N>
const Rule* findRule(const Rule (&rules)[N], const std::string& name) {
  for (const auto& r : rules) {
    if (name == r.Name) return &r;
  }
  return nullptr;
}

// The restore endpoints read no body; the lock is held until the reply is written.
void runLocked(Controller& c, const HttpRequest& req, HttpResponse& res,
               Outcome (*operation)(Controller&)) {
  if (!authorized(c.state, res, req, "POST")) return;
  std::lock_guard lock(c.state.mu);
  if (refuseWhileClosing(c.state, res)) return;
  sendJSON(res, toReply(operation(c)));
}

}  // namespace

bool refuseWhileClosing(const State& s, HttpResponse& res) {
  if (!s.closing) return false;
  plainError(res, 409, "O programa está encerrando; nenhuma alteração foi feita.");
  return true;
}

JsonFields jsonFields(DiscordProfile& r) {
  JsonFields f;
  f.member("name", r.Name).member("lowPriority", r.LowPriority);
  return f;
}

void apiApply(Controller& c, const HttpRequest& req, HttpResponse& res) {
  if (!authorized(c.state, res, req, "POST")) return;
  applyRequest body;
  if (auto read = readJSON(req, body); !read) return plainError(res, 400, read.error().Message);
  const ProfileRule* rule = findRule(kProfiles, body.Name);
  if (!rule) return plainError(res, 400, "Perfil inválido");
  if (!fits(rule->Boost, body.Boost) || !fits(rule->Power, body.Power)) {
    return plainError(res, 400, "Dados inconsistentes");
  }
  std::lock_guard lock(c.state.mu);
  if (refuseWhileClosing(c.state, res)) return;
  if (c.state.selected != 0) {
    const auto live = findLiveProcesses(c.os);
    const uint32_t selected = c.state.selected;
    if (std::none_of(live.begin(), live.end(),
                     [&](const ProcessInfo& p) { return p.PID == selected; })) {
      c.state.selected = 0;
    }
  }
  sendJSON(res, toReply(applyProfile(c, body.Name, body.Boost, body.Power)));
}

void apiRestore(Controller& c, const HttpRequest& req, HttpResponse& res) {
  runLocked(c, req, res, restoreAll);
}

void apiDiscordRestore(Controller& c, const HttpRequest& req, HttpResponse& res) {
  runLocked(c, req, res, restoreDiscord);
}

void apiDiscordApply(Controller& c, const HttpRequest& req, HttpResponse& res) {
  if (!authorized(c.state, res, req, "POST")) return;
  DiscordProfile body;
  if (auto read = readJSON(req, body); !read) return plainError(res, 400, read.error().Message);
  const ModeRule* rule = findRule(kModes, body.Name);
  if (!rule) return plainError(res, 400, "Perfil inválido");
  if (!fits(rule->LowPriority, body.LowPriority))
    return plainError(res, 400, "Perfil incompatível");
  std::lock_guard lock(c.state.mu);
  if (refuseWhileClosing(c.state, res)) return;
  sendJSON(res, toReply(applyDiscordProfile(c, body.Name, body.LowPriority)));
}

void apiExit(Controller& c, const HttpRequest& req, HttpResponse& res) {
  if (!authorized(c.state, res, req, "POST")) return;
  if (!restoreAndClose(c, CloseWhen::Restored)) {
    sendJSON(res, jsonReply{false,
                            "Não foi possível restaurar todas as alterações. Use Restaurar após "
                            "verificar o problema.",
                            ""});
    return;
  }
  sendJSON(res, jsonReply{true, "Configurações restauradas. Painel encerrando.", ""});
  // The reply goes out first; the program ends a moment later.
  State* state = &c.state;
  std::thread([state] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    state->fireStop();
  }).detach();
}

}  // namespace pavenor
