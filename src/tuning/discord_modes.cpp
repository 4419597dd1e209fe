/*
 * Lowers Discord's processes to below normal priority and puts them back. Applying without low
 * priority is a restoration followed by a change of the profile's name; applying with it checks a
 * process, records it, saves the journal and only then changes it. Both work on the journal's
 * DiscordPriorities, where an entry stands for one process instance, known by PID and creation
 * time together. Restoring drops the entries it resolves and keeps those that failed for another
 * try.
 */
#include "tuning/discord_modes.h"

#include <algorithm>
#include <map>

#include "core/journal.h"
#include "core/thread_record.h"
#include "core/timefmt.h"
#include "sampling/recognition.h"
#include "tuning/priority.h"
#include "tuning/profiles.h"

namespace pavenor {

namespace {

constexpr uint32_t kNormal = 0x20;
constexpr uint32_t kBelowNormal = 0x4000;
constexpr uint32_t kAboveNormal = 0x8000;

}  // namespace

Outcome restoreDiscord(Controller& c) {
  auto& st = c.state;
  auto& entries = st.journal.DiscordPriorities;
  if (entries.empty()) {
    st.discordProfile = DiscordProfile{kDiscordMonitoring, false};
    return {true, "Discord já está nas condições anteriores ao otimizador.", ""};
  }
  std::map<uint32_t, std::string> names;
  // A failed snapshot counts as an empty list: the name test below is then passed over and each
  // entry is judged by its identity alone.
  for (const auto& row : takeSnapshot(c.os).value_or(std::vector<snapProc>{})) {
    names.emplace(row.pid, row.name);
  }
  const ThreadRecords exact = loadThreadRecords(c);
  std::vector<BackupPriority> kept;
  std::vector<std::string> sentences;
  for (const auto& e : entries) {
    const auto it = names.find(e.PID);
    // The PID belongs to another program now, which is never touched.
    if (it != names.end() && !isDiscordProcess(it->second)) continue;
    // Unlisted (or no list at all): the identity tells whether the recorded process has ended;
    // its creation time keeps any other process out of reach.
    const auto id = processIdentity(c.os, e.PID);
    if (!id) {
      // Dropped only when both sources agree that the process has ended. A PID still listed, or an
      // error such as access denied, keeps the entry so that the original class is not lost.
      if (it == names.end() && processGone(id.error())) continue;
      kept.push_back(e);
      sentences.push_back("Não foi possível ler o PID " + std::to_string(e.PID) + " (" +
                          id.error().Message + ")");
      continue;
    }
    if (id->Started != e.Started) continue;
    const ThreadRecord* threads = exact.find(e.PID, e.Started);
    // Already back at the recorded class, or with a thread record at the recorded thread values:
    // the entry is dropped without a change.
    if (atRecordedPriority(c.os, e, id->Priority, threads ? &threads->Threads : nullptr)) continue;
    if (auto set = setPriorityChecked(c.os, e.PID, e.Started, e.Priority,
                                      threads ? &threads->Threads : nullptr);
        !set) {
      kept.push_back(e);
      sentences.push_back(explainPriorityError(e.PID, set.error()));
    }
  }
  // Only unresolved entries stay, so a repeated restoration works on those alone.
  entries = std::move(kept);
  if (auto saved = saveJournal(c); !saved) {
    sentences.push_back("Erro ao gravar backup do Discord: " + saved.error().Message);
  } else {
    pruneThreadRecords(c);
  }
  // On a partial restoration discordProfile stays as it was, so the mode still counts as in force
  // while processes remain to be put back.
  if (!sentences.empty()) {
    return {false, "Restauração parcial do Discord.", joinSentences(sentences, " ")};
  }
  st.discordProfile = DiscordProfile{kDiscordMonitoring, false};
  return {true, "Prioridades do Discord restauradas com segurança (ou processos já encerrados).",
          ""};
}

Outcome applyDiscordProfile(Controller& c, const std::string& name, bool lowPriority) {
  auto& st = c.state;
  if (!lowPriority) {
    Outcome r = restoreDiscord(c);
    if (!r.OK) return r;
    // restoreDiscord has just set the monitoring profile; the requested name replaces it, and only
    // after a complete restoration.
    st.discordProfile = DiscordProfile{name, false};
    if (name == "Streaming") {
      return {true,
              "Streaming: prioridades anteriores preservadas/restauradas. Sem alterações no "
              "Discord; o áudio continua sob controle do próprio aplicativo.",
              ""};
    }
    return {true, "Monitoramento: ajustes feitos pelo otimizador restaurados ou já originais.", ""};
  }

  const auto discord = discordEntries(getAllProcesses(c.os));
  if (discord.empty()) {
    return {false,
            "Discord não encontrado. Abra o Discord e tente novamente; nenhuma mudança foi "
            "realizada.",
            ""};
  }
  auto& entries = st.journal.DiscordPriorities;
  int lowered = 0, alreadyLow = 0;
  std::vector<std::string> sentences;
  for (const auto& p : discord) {
    const auto id = processIdentity(c.os, p.PID);
    if (!id) {
      sentences.push_back(explainPriorityError(p.PID, id.error()));
      continue;
    }
    // Counted as success but not journalled here: it was not this call that lowered it, and an
    // entry made now would record the lowered class as the original.
    if (id->Priority == kBelowNormal) {
      ++alreadyLow;
      continue;
    }
    // Only 0x20 and 0x8000 are lowered. A process at high (0x80) or idle (0x40), for example, was
    // set so on purpose or by other means and keeps its class.
    if (id->Priority != kNormal && id->Priority != kAboveNormal) {
      sentences.push_back("Prioridade não padrão do Discord (PID " + std::to_string(p.PID) +
                          "); processo preservado.");
      continue;
    }
    // An existing record of the same instance is kept, since it holds the class from before the
    // first change. An entry with the same PID but another creation time does not count.
    const bool recorded = std::any_of(entries.begin(), entries.end(), [&](const BackupPriority& b) {
      return b.PID == p.PID && b.Started == id->Started;
    });
    if (!recorded) {
      const auto threads = readThreadPriorities(c.os, p.PID, id->Started);
      // Asked before anything is recorded: a process that could be lowered but not raised again is
      // left alone.
      if (auto back = checkWayBack(c.os, p.PID, kBelowNormal, *id, threads); !back) {
        sentences.push_back(explainPriorityError(p.PID, back.error()));
        continue;
      }
      // Thread values and class must both be saved before the change below, so that a crash in
      // between still leaves a way back. If either save fails, the new entry is taken out and the
      // process skipped.
      auto saved = recordThreadPriorities(c, p.PID, id->Started, threads);
      entries.push_back(BackupPriority{p.PID, id->Started, id->Priority});
      st.journal.AppliedAt = rfc3339(c.os.localNow());
      if (saved) saved = saveJournal(c);
      if (!saved) {
        entries.pop_back();
        sentences.push_back(
            "Não foi possível salvar backup do Discord; nenhuma alteração neste processo: " +
            saved.error().Message);
        continue;
      }
    }
    if (auto set = setPriorityChecked(c.os, p.PID, id->Started, kBelowNormal); set) {
      ++lowered;
    } else {
      sentences.push_back(explainPriorityError(p.PID, set.error()));
    }
  }
  if (auto saved = saveJournal(c); !saved) {
    sentences.push_back("Falha ao atualizar backup: " + saved.error().Message);
  }
  // One process at low priority is enough for success. With one lowered from 0x20, one found at
  // 0x4000 and one left at 0x80, the text counts 1 and 1 and the detail names the third.
  if (lowered >= 1 || alreadyLow >= 1) {
    st.discordProfile = DiscordProfile{name, true};
    return {true,
            "Modo Gaming aplicado em " + std::to_string(lowered) + " processo(s) do Discord; " +
                std::to_string(alreadyLow) +
                " já estavam com prioridade baixa. Teste o áudio da call e restaure se houver "
                "cortes.",
            joinSentences(sentences, " ")};
  }
  return {false, "Não foi possível aplicar prioridade baixa aos processos do Discord.",
          joinSentences(sentences, " ")};
}

}  // namespace pavenor
