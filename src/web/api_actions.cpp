/*
 * Handles the panel's requests that apply or restore settings, and the one that quits. The apply
 * handlers authorize, read and check the body before taking the state lock, then refuse if the
 * program is closing, act, note the outcome and reply. The plain restorations share `runLocked`,
 * which has no body to check. Quitting restores first and stops the program only if that
 * succeeded.
 */
#include "web/api_actions.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "tuning/auto_mode.h"
#include "tuning/closing.h"
#include "tuning/discord_modes.h"
#include "tuning/live_events.h"
#include "tuning/profiles.h"
#include "tuning/rules.h"
#include "web/exchange.h"

namespace pavenor {

namespace {

// The restore endpoints read no body; the lock is held until the reply is written.
void runLocked(Controller& c, const HttpRequest& req, HttpResponse& res,
               Outcome (*operation)(Controller&)) {
  if (!authorized(c.state, res, req, "POST")) return;
  std::lock_guard lock(c.state.mu);
  // Has to come after the lock, because `closing` is part of the guarded state.
  if (refuseWhileClosing(c.state, res)) return;
  sendJSON(res, toReply(operation(c)));
}

Outcome restoreDiscordByHand(Controller& c) {
  // Copied before the restoration, so the note names the mode that was in force even if
  // `restoreDiscord` resets the field.
  const DiscordProfile discord = c.state.discordProfile;
  Outcome o = restoreDiscord(c);
  noteRestoredDiscord(c.state, discord.Name, TunedBy::Hand, o);
  return o;
}

}  // namespace

bool refuseWhileClosing(const State& s, HttpResponse& res) {
  if (!s.closing) return false;
  plainError(res, 409, kClosingRefusal);
  return true;
}

// The fields refer to `r`, so it must outlive them. No member is required: one that is left out
// keeps the value `r` already had.
JsonFields jsonFields(AppliedProfile& r) {
  JsonFields f;
  f.member("name", r.Name).member("boost", r.Boost).member("power", r.Power);
  return f;
}

JsonFields jsonFields(DiscordProfile& r) {
  JsonFields f;
  f.member("name", r.Name).member("lowPriority", r.LowPriority);
  return f;
}

void apiApply(Controller& c, const HttpRequest& req, HttpResponse& res) {
  if (!authorized(c.state, res, req, "POST")) return;
  AppliedProfile body;
  if (auto read = readJSON(req, body); !read) return plainError(res, 400, read.error().Message);
  if (auto refused = profileRefusal(body.Name, body.Boost, body.Power)) {
    return plainError(res, 400, *refused);
  }
  std::lock_guard lock(c.state.mu);
  if (refuseWhileClosing(c.state, res)) return;
  // Must precede `applyProfile`, which would otherwise look for a followed process that has ended.
  forgetEndedSelection(c);
  const Outcome o = applyProfile(c, body.Name, body.Boost, body.Power);
  noteApplied(c.state, "profile", body.Name, TunedBy::Hand, o);
  sendJSON(res, toReply(o));
}

void apiRestore(Controller& c, const HttpRequest& req, HttpResponse& res) {
  runLocked(c, req, res, [](Controller& ctl) { return restoreByHand(ctl, TunedBy::Hand); });
}

void apiDiscordRestore(Controller& c, const HttpRequest& req, HttpResponse& res) {
  runLocked(c, req, res, restoreDiscordByHand);
}

void apiDiscordApply(Controller& c, const HttpRequest& req, HttpResponse& res) {
  if (!authorized(c.state, res, req, "POST")) return;
  DiscordProfile body;
  if (auto read = readJSON(req, body); !read) return plainError(res, 400, read.error().Message);
  if (auto refused = modeRefusal(body.Name, body.LowPriority)) {
    return plainError(res, 400, *refused);
  }
  std::lock_guard lock(c.state.mu);
  if (refuseWhileClosing(c.state, res)) return;
  const Outcome o = applyDiscordProfile(c, body.Name, body.LowPriority);
  noteApplied(c.state, "discord", body.Name, TunedBy::Hand, o);
  sendJSON(res, toReply(o));
}

void apiExit(Controller& c, const HttpRequest& req, HttpResponse& res) {
  if (!authorized(c.state, res, req, "POST")) return;
  // If something could not be restored, the stop is never scheduled and the panel stays available
  // for another try.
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
  // Waiting on its own thread lets the handler return at once. The thread is detached and holds a
  // bare pointer, so the state must still exist 250 ms later.
  std::thread([state] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    state->fireStop();
  }).detach();
}

}  // namespace pavenor
