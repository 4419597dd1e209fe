/*
 * Raises the followed process and switches the power plan for a profile, and puts both back from
 * the journal. Before a class is raised or the High performance plan is set, the original value is
 * saved in `c.state.journal`, so it can still be undone later. Restorations go through those
 * records, drop the settled ones and keep the failed ones for another try. `restorePriorities`
 * edits the journal in memory only; `restore` and `applyProfile` save it afterwards. Obstacles are
 * gathered as warnings, but an original value that cannot be saved ends `applyProfile` at once.
 */
#include "tuning/profiles.h"

#include <algorithm>

#include "core/journal.h"
#include "core/thread_record.h"
#include "core/timefmt.h"
#include "sampling/recognition.h"
#include "tuning/discord_modes.h"
#include "tuning/full_speed.h"
#include "tuning/power.h"
#include "tuning/priority.h"

namespace pavenor {

namespace {

// Must stay equal to `kAboveNormalPriorityClass` in priority.h, which holds the same value.
constexpr uint32_t kAboveNormal = 0x8000;
// The system is ending the program: the power plan is no longer switched (see State::ending).
constexpr const char* kEndingPowerSentence =
    "O programa está encerrando; plano de energia não alterado.";

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A PID alone is not enough, since the system reuses them: an entry for PID 500 with another
// creation time belongs to an earlier process and does not count.
bool findEntry(const std::vector<BackupPriority>& list, uint32_t pid, uint64_t started) {
  return std::any_of(list.begin(), list.end(),
                     [&](const BackupPriority& b) { return b.PID == pid && b.Started == started; });
}

}  // namespace

std::string joinSentences(const std::vector<std::string>& parts, const std::string& sep) {
  return join(parts, sep);
}

void forgetEndedSelection(Controller& c) {
  const uint32_t selected = c.state.selected;
  if (selected == 0) return;
  const auto live = findLiveProcesses(c.os);
  // An empty list also satisfies `none_of`, so the selection is dropped when no LIVE Studio
  // process is found.
  if (std::none_of(live.begin(), live.end(),
                   [&](const ProcessInfo& p) { return p.PID == selected; })) {
    c.state.selected = 0;
  }
}

// Tries each journalled process once and rebuilds the list from the entries that could not be
// resolved. An entry leaves the journal when its process has ended, its PID names a newer
// instance, its priority is already back, or the change succeeds. The caller has to save the
// journal afterwards.
RestoredPriorities restorePriorities(Controller& c) {
  RestoredPriorities result;
  auto& entries = c.state.journal.Priorities;
  if (entries.empty()) return result;
  const auto rows = takeSnapshot(c.os);
  const ThreadRecords exact = loadThreadRecords(c);
  std::vector<BackupPriority> kept;
  for (const auto& e : entries) {
    const auto id = processIdentity(c.os, e.PID);
    if (!id) {
      // A PID still present in the snapshot is kept even if the error says the process is gone.
      const bool listed = rows && std::any_of(rows->begin(), rows->end(),
                                              [&](const snapProc& r) { return r.pid == e.PID; });
      // Forgotten only when it has ended for certain; any other failure (access denied, out of
      // descriptors, no process list) keeps it for the next restoration.
      if (!listed && processGone(id.error())) continue;
      kept.push_back(e);
      result.Sentences.push_back("não foi possível verificar a prioridade do PID " +
                                 std::to_string(e.PID) + " (" + id.error().Message + ")");
      continue;
    }
    // The PID now belongs to another instance: with an entry started at 1000 and a process started
    // at 2000, the entry is dropped and the newer process is left alone.
    if (id->Started != e.Started) continue;
    // Points into `exact`, which therefore has to outlive the loop. Without a record for this
    // instance the pointer is null and only the class is compared and restored.
    const ThreadRecord* threads = exact.find(e.PID, e.Started);
    // Already where it was, so the entry is dropped without setting `Restored`; `applyProfile`
    // then does not report a change that nobody made.
    if (atRecordedPriority(c.os, e, id->Priority, threads ? &threads->Threads : nullptr)) continue;
    if (auto set = setPriorityChecked(c.os, e.PID, e.Started, e.Priority,
                                      threads ? &threads->Threads : nullptr);
        set) {
      result.Restored = true;
    } else {
      kept.push_back(e);
      result.Sentences.push_back(explainPriorityError(e.PID, set.error()));
    }
  }
  entries = std::move(kept);
  return result;
}

Outcome restore(Controller& c) {
  auto& st = c.state;
  auto& j = st.journal;
  // Discord entries are not counted here, because this function does not restore them; they have
  // `restoreDiscord`.
  if (j.OriginalPower.empty() && j.Priorities.empty() && j.FullSpeed.empty()) {
    st.profile = AppliedProfile{kNoProfile, false, false};
    return {true, "Não existem alterações pendentes.", ""};
  }
  std::vector<std::string> sentences = restorePriorities(c).Sentences;
  const auto throttling = restoreFullSpeed(c).Sentences;
  sentences.insert(sentences.end(), throttling.begin(), throttling.end());
  if (!j.OriginalPower.empty()) {
    // When the original plan is already active, the record is dropped without switching. If the
    // active plan cannot be read, the switch is still attempted.
    const auto active = currentPowerGUID(c.os);
    if (active && *active == j.OriginalPower) {
      j.OriginalPower.clear();
    } else if (auto set = setPowerGUID(c.os, j.OriginalPower); set) {
      j.OriginalPower.clear();
    } else {
      // `OriginalPower` stays filled after a failure, so the next restoration tries the same plan
      // again.
      sentences.push_back("plano de energia: " + set.error().Message);
    }
  }
  // Something is still pending, so the shortened journal is saved rather than cleared, and
  // `st.profile` keeps naming the profile whose changes partly remain.
  if (!sentences.empty()) {
    if (auto saved = saveJournal(c); !saved) {
      sentences.push_back("gravação do backup: " + saved.error().Message);
    } else {
      pruneThreadRecords(c);
    }
  } else {
    // Everything of LIVE Studio is settled, but clearing the journal would also lose the Discord
    // originals that `restoreAll` needs right afterwards. It is cleared only when no Discord entry
    // is left.
    if (!j.DiscordPriorities.empty()) {
      if (auto saved = saveJournal(c); !saved) {
        sentences = {"gravação do backup Discord: " + saved.error().Message};
      } else {
        pruneThreadRecords(c);
      }
    } else if (auto cleared = clearJournal(c); !cleared) {
      sentences = {"remoção do backup: " + cleared.error().Message};
    }
    st.profile = AppliedProfile{kNoProfile, false, false};
  }
  if (sentences.empty()) {
    return {true, "Prioridades e plano de energia original restaurados ou já mantidos.", ""};
  }
  return {false, "Restauração incompleta.",
          "Não restaurado: " + join(sentences, "; ") +
              ". Você pode tentar como administrador; não desative as proteções do Windows."};
}

// Brings each setting to what its flag asks: a flag that is on applies the change, and one that is
// off undoes what an earlier profile journalled. The result depends on `warnings` and `changed`
// together, so a step that fails must add to the first and a step that alters the system must set
// the second.
Outcome applyProfile(Controller& c, const std::string& name, bool boost, bool power) {
  auto& st = c.state;
  auto& j = st.journal;
  // With both flags off there is nothing to apply, so the whole restoration runs. The new name is
  // stored only if it succeeds completely; otherwise its own outcome is passed on.
  if (!boost && !power) {
    Outcome r = restore(c);
    if (!r.OK) return r;
    st.profile = AppliedProfile{name, false, false};
    return {true,
            "Perfil Balanceado: ajustes anteriores restaurados ou já na configuração original.",
            ""};
  }
  std::vector<std::string> warnings;
  bool changed = false;

  if (power && st.ending) {
    warnings.push_back(kEndingPowerSentence);
  } else if (power) {
    const auto active = currentPowerGUID(c.os);
    if (!active) {
      warnings.push_back("Não foi possível consultar o plano de energia atual.");
    } else if (*active != kHighPerformanceGUID) {
      if (!highPlanAvailable(c.os)) {
        // Read again after the plan lookup, so an ending that began in the meantime still prevents
        // the switch.
        warnings.push_back("Plano Alto desempenho indisponível neste Windows.");
      } else if (st.ending) {
        warnings.push_back(kEndingPowerSentence);
      } else {
        // Only the first original is kept. If plan A is recorded and the user moves to plan B
        // before applying again, the journal still holds A and a restoration returns to A.
        if (j.OriginalPower.empty()) {
          j.OriginalPower = *active;
          j.AppliedAt = rfc3339(c.os.localNow());
          if (auto saved = saveJournal(c); !saved) {
            // Taken back because nothing was switched: left in memory, it would look like a change
            // to be undone.
            j.OriginalPower.clear();
            return {false,
                    "Não foi possível salvar o plano original; nenhuma alteração de energia "
                    "realizada: " +
                        saved.error().Message,
                    ""};
          }
        }
        if (auto set = setPowerGUID(c.os, kHighPerformanceGUID); set) {
          changed = true;
        } else {
          warnings.push_back("Plano de energia não alterado: " + set.error().Message);
        }
      }
    }
  } else if (!j.OriginalPower.empty()) {
    const auto active = currentPowerGUID(c.os);
    if (active && *active == j.OriginalPower) {
      j.OriginalPower.clear();
    } else if (auto set = setPowerGUID(c.os, j.OriginalPower); set) {
      j.OriginalPower.clear();
      changed = true;
    } else {
      warnings.push_back("Não foi possível restaurar o plano de energia: " + set.error().Message);
    }
  }

  if (boost) {
    // PID 0 means that nothing is followed, and the process search is then skipped.
    const uint32_t pid = st.selected;
    const auto live = pid == 0 ? std::vector<ProcessInfo>{} : findLiveProcesses(c.os);
    const bool found =
        std::any_of(live.begin(), live.end(), [&](const ProcessInfo& p) { return p.PID == pid; });
    if (pid == 0 || !found) {
      warnings.push_back("LIVE Studio não detectado; prioridade não aplicada.");
    } else if (const auto id = processIdentity(c.os, pid); !id) {
      // A process that is already above normal gets no entry, so no restoration will lower it on
      // this profile's account.
      warnings.push_back(explainPriorityError(pid, id.error()));
    } else if (id->Priority != kAboveNormal) {
      std::optional<std::string> refused;
      // An instance already in the journal keeps its first recorded class. If 0x20 is recorded and
      // the class has since become 0x4000, applying again sets 0x8000 and a restoration still goes
      // back to 0x20.
      if (!findEntry(j.Priorities, pid, id->Started)) {
        const auto threads = readThreadPriorities(c.os, pid, id->Started);
        // The order matters: first whether the way back exists, then the thread values, then the
        // journal entry, and only then the change. A refusal at the first step leaves nothing
        // recorded.
        if (auto back = checkWayBack(c.os, pid, kAboveNormal, *id, threads); !back) {
          refused = explainPriorityError(pid, back.error());
        } else if (auto kept = recordThreadPriorities(c, pid, id->Started, threads); !kept) {
          return {false,
                  "Não foi possível salvar a prioridade original; ajuste cancelado: " +
                      kept.error().Message,
                  ""};
        } else {
          j.Priorities.push_back(BackupPriority{pid, id->Started, id->Priority});
          j.AppliedAt = rfc3339(c.os.localNow());
          if (auto saved = saveJournal(c); !saved) {
            j.Priorities.pop_back();
            return {false,
                    "Não foi possível salvar a prioridade original; ajuste cancelado: " +
                        saved.error().Message,
                    ""};
          }
        }
      }
      if (refused) {
        warnings.push_back(*refused);
      } else if (auto set = setPriorityChecked(c.os, pid, id->Started, kAboveNormal); set) {
        changed = true;
      } else {
        warnings.push_back(explainPriorityError(pid, set.error()));
      }
    }
  } else if (!j.Priorities.empty()) {
    auto restored = restorePriorities(c);
    warnings.insert(warnings.end(), restored.Sentences.begin(), restored.Sentences.end());
    if (restored.Restored) changed = true;
  }

  // Full speed for the whole tree while the switch is on; with it off, what an earlier profile
  // set is handed back, as a boost switched off puts the class back.
  int held = 0;
  if (fullSpeedOn(c)) {
    FullSpeedPass pass = keepFullSpeed(c);
    if (pass.SaveFailed) {
      return {false,
              "Não foi possível salvar o estado de energia original; velocidade máxima não "
              "aplicada: " +
                  pass.SaveFailed->Message,
              ""};
    }
    warnings.insert(warnings.end(), pass.Sentences.begin(), pass.Sentences.end());
    if (pass.Set > 0) changed = true;
    held = pass.Held;
  } else if (!j.FullSpeed.empty()) {
    auto restored = restoreFullSpeed(c);
    warnings.insert(warnings.end(), restored.Sentences.begin(), restored.Sentences.end());
    if (restored.Restored) changed = true;
  }
  // How many processes run at full speed, after whatever the message says.
  const auto counted = [&](Outcome o) {
    o.Message += fullSpeedSentence(held);
    o.FullSpeed = held;
    return o;
  };

  // Entries dropped or cleared above have so far changed only in memory. A failure here is a
  // warning, since the system settings themselves are already in place.
  if (auto saved = saveJournal(c); !saved) {
    warnings.push_back("Não foi possível atualizar o registro de restauração: " +
                       saved.error().Message);
  } else if (!boost) {
    pruneThreadRecords(c);
  }

  if (warnings.empty()) {
    st.profile = AppliedProfile{name, boost, power};
    if (changed)
      return counted({true, "Perfil " + name + " aplicado. Ajustes reversíveis registrados.", ""});
    return counted(
        {true, "Perfil " + name + ": as configurações já estavam nos valores solicitados.", ""});
  }
  // A partial success still becomes the current profile with the flags as requested. For example,
  // with the plan switched but LIVE Studio not found, `changed` is true and there is one warning,
  // so the outcome is OK with that warning. Without any change, the previous profile stays.
  if (changed) {
    st.profile = AppliedProfile{name, boost, power};
    return counted({true, "Perfil aplicado com limitações.", join(warnings, " ")});
  }
  return counted({false, "Nenhuma nova otimização aplicada.", join(warnings, " ")});
}

// Both parts run even if the first fails, so a problem with LIVE Studio does not keep Discord from
// being restored.
Outcome restoreAll(Controller& c) {
  const Outcome live = restore(c);
  const Outcome discord = restoreDiscord(c);
  if (live.OK && discord.OK) {
    return {true, "Configurações do LIVE Studio, energia e Discord restauradas.", ""};
  }
  std::vector<std::string> parts;
  if (!live.OK) parts.push_back("LIVE Studio: " + live.Message + " " + live.Warning);
  if (!discord.OK) parts.push_back("Discord: " + discord.Message + " " + discord.Warning);
  return {false, "Restauração incompleta: algumas alterações permaneceram.", join(parts, " | ")};
}

}  // namespace pavenor
