/*
 * Turns the outcome of a tuning action into one sentence and hands it to the live's event
 * callback. The public functions choose the wording, and note adds who acted, the result and the
 * full speed count.
 */
#include "tuning/live_events.h"

#include <string>
#include <string_view>

namespace pavenor {

namespace {

void note(State& s, std::string_view kind, const std::string& what, TunedBy by, const Outcome& o,
          bool afterEnd = false) {
  // An unset callback means that there is nobody to tell, and no text is built.
  const auto& tell = afterEnd ? s.liveEndedEvent : s.liveEvent;
  if (!tell) return;
  const char* who = by == TunedBy::Hand   ? "pelo painel"
                    : by == TunedBy::Auto ? "pelo modo automático"
                    : by == TunedBy::Icon ? "pelo ícone"
                                          : "ao encerrar";
  // For example "Perfil “X” aplicado pelo painel (ok)", followed by "; 3 processos em velocidade
  // máxima" when o.FullSpeed is 3.
  std::string text = what + " " + who + (o.OK ? " (ok)" : " (falhou)");
  if (o.FullSpeed > 0) {
    text += "; ";
    text += std::to_string(o.FullSpeed);
    text += o.FullSpeed == 1 ? " processo em velocidade máxima" : " processos em velocidade máxima";
  }
  tell(kind, text);
}

std::string quoted(const std::string& name) {
  return "\u201c" + name + "\u201d";
}

}  // namespace

void noteApplied(State& s, const char* kind, const std::string& name, TunedBy by,
                 const Outcome& o) {
  // Compared as string_view because == on two char pointers would compare addresses. Any kind
  // other than "discord" is worded as a profile.
  const std::string what = std::string_view(kind) == "discord" ? "Modo do Discord " : "Perfil ";
  note(s, kind, what + quoted(name) + " aplicado", by, o);
}

void noteRestoredAll(State& s, const std::string& profile, const std::string& discord, TunedBy by,
                     const Outcome& o) {
  // The automatic mode restores when a sample finds LIVE Studio gone: the live has just ended.
  note(s, "restore",
       "Perfil " + quoted(profile) + " e modo do Discord " + quoted(discord) + " restaurados", by,
       o, by == TunedBy::Auto);
}

void noteRestoredDiscord(State& s, const std::string& discord, TunedBy by, const Outcome& o) {
  note(s, "restore", "Modo do Discord " + quoted(discord) + " restaurado", by, o);
}

}  // namespace pavenor
