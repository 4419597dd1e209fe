/*
 * Checks a profile or mode name and its flags against two fixed tables. Both refusal functions
 * look the name up with `findRule` and compare each flag with `fits`; an empty optional means
 * accepted.
 */
#include "tuning/rules.h"

#include <cstddef>

namespace pavenor {

namespace {

constexpr const char* kUnknown = "Perfil inválido";

enum class Flag { Off, On, Either };

// `Either` accepts both values; otherwise the flag must match. `On` with false gives true ==
// false, so it is refused, while `Off` with false gives false == false and fits.
bool fits(Flag rule, bool value) {
  return rule == Flag::Either || (rule == Flag::On) == value;
}

struct ProfileRule {
  const char* Name;
  Flag Boost;
  Flag Power;
};

// "Foco no jogo" with boost on is refused, for instance, because its rule has `Boost` off.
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

// Compares names exactly, accents and case included; null when none matches.
template <class Rule, size_t N>
const Rule* findRule(const Rule (&rules)[N], const std::string& name) {
  for (const auto& r : rules) {
    if (name == r.Name) return &r;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> profileRefusal(const std::string& name, bool boost, bool power) {
  const ProfileRule* rule = findRule(kProfiles, name);
  if (!rule) return kUnknown;
  if (!fits(rule->Boost, boost) || !fits(rule->Power, power)) return "Dados inconsistentes";
  return std::nullopt;
}

std::optional<std::string> modeRefusal(const std::string& name, bool lowPriority) {
  const ModeRule* rule = findRule(kModes, name);
  if (!rule) return kUnknown;
  if (!fits(rule->LowPriority, lowPriority)) return "Perfil incompatível";
  return std::nullopt;
}

}  // namespace pavenor
