#include "tuning/full_speed.h"

#include <algorithm>

#include "core/journal.h"
#include "core/process_access.h"
#include "core/timefmt.h"
#include "sampling/recognition.h"
#include "sampling/sampler.h"
#include "tuning/priority.h"
#include "tuning/profiles.h"

namespace pavenor {

namespace {

// Reading, setting and the creation time compared on one handle, so that a change can only
// reach the instance that was identified or recorded.
constexpr uint32_t kAccess = kProcessSetInformation | kProcessQueryLimited;

bool atFullSpeed(const PowerThrottling& t) {
  return (t.ControlMask & kFullSpeed.ControlMask) == kFullSpeed.ControlMask &&
         (t.StateMask & kFullSpeed.ControlMask) == 0;
}

// Both flags, or execution speed alone where the build refuses the timer flag.
std::expected<void, Error> setFullSpeed(ProcessHandle& h) {
  auto set = h.setPowerThrottling(kFullSpeed);
  if (!set && set.error().Code == kErrorInvalidParameter) {
    set = h.setPowerThrottling(kFullSpeedWithoutTimer);
  }
  return set;
}

// The system has no power throttling to set at all (Linux; a kernel32 without the function; one
// that does not implement the class, as Wine answers): no change of the program's can be in
// effect there, so a record of one has nothing left to put back.
bool noSuchSetting(const Error& err) {
  constexpr uint32_t kErrorInvalidFunction = 1, kErrorProcNotFound = 127;
  return err.Code == kErrorNotSupported || err.Code == kErrorInvalidFunction ||
         err.Code == kErrorProcNotFound;
}

bool listed(const std::vector<snapProc>& rows, uint32_t pid) {
  return std::any_of(rows.begin(), rows.end(), [&](const snapProc& r) { return r.pid == pid; });
}

// The followed instance, as the sampler picks it, and every process below it.
std::vector<uint32_t> followedTree(const std::vector<snapProc>& rows, uint32_t selected) {
  const uint32_t root = followedPid(liveEntries(rows), selected);
  return root == 0 ? std::vector<uint32_t>{} : processTree(rows, root);
}

std::string refusal(uint32_t pid, const Error& err) {
  const std::string prefix = "Velocidade máxima não aplicada ao PID " + std::to_string(pid) + ": ";
  if (err.isAccessDenied()) return prefix + "acesso negado (processo elevado ou protegido).";
  return prefix + err.Message + ".";
}

// Journalled processes: dropped once ended or replaced, put back when changed.
void recheck(Controller& c, const std::vector<snapProc>& rows, const std::vector<uint32_t>& tree,
             FullSpeedPass& pass) {
  auto& entries = c.state.journal.FullSpeed;
  std::vector<BackupThrottling> kept;
  for (const auto& e : entries) {
    auto handle = openProcess(c.os, e.PID, kAccess);
    if (!handle) {
      // Forgotten only when it has ended for certain.
      if (!listed(rows, e.PID) && processGone(handle.error())) {
        pass.Unsaved = true;
      } else {
        kept.push_back(e);
      }
      continue;
    }
    const auto times = (*handle)->times();
    if (times && times->Creation != e.Started) {  // the PID names another process now
      pass.Unsaved = true;
      continue;
    }
    kept.push_back(e);
    if (!times) continue;
    const bool member = std::find(tree.begin(), tree.end(), e.PID) != tree.end();
    const auto now = (*handle)->powerThrottling();
    if (now && atFullSpeed(*now)) {
      pass.Held += member;
      continue;
    }
    // Where it cannot be read, it is set again: the system may have changed it unseen.
    if (setFullSpeed(**handle)) {
      pass.Held += member;
      pass.Set += now.has_value();
    }
  }
  entries = std::move(kept);
}

}  // namespace

bool fullSpeedOn(const Controller& c) {
  return c.state.optionalSettings.fullSpeedOn() && c.os.offersPowerThrottling();
}

bool fullSpeedWanted(const Controller& c) {
  return fullSpeedOn(c) && (c.state.profile.Boost || c.state.profile.Power);
}

FullSpeedPass keepFullSpeed(Controller& c, const std::vector<uint32_t>& skip) {
  FullSpeedPass pass;
  const auto rows = takeSnapshot(c.os);
  if (!rows) return pass;  // nothing is known of what runs: everything stays as it is
  pass.Tree = followedTree(*rows, c.state.selected);
  recheck(c, *rows, pass.Tree, pass);
  auto& j = c.state.journal;
  const auto refused = [&](uint32_t pid, const Error& err) {
    pass.Sentences.push_back(refusal(pid, err));
    pass.Refused.push_back(pid);
  };
  for (const uint32_t pid : pass.Tree) {
    if (std::find(skip.begin(), skip.end(), pid) != skip.end() ||
        std::any_of(j.FullSpeed.begin(), j.FullSpeed.end(),
                    [&](const BackupThrottling& e) { return e.PID == pid; })) {
      continue;
    }
    auto handle = openProcess(c.os, pid, kAccess);
    if (!handle) {
      if (!processGone(handle.error())) refused(pid, handle.error());
      continue;
    }
    const auto times = (*handle)->times();
    if (!times) {
      if (!processGone(times.error())) refused(pid, times.error());
      continue;
    }
    // Older builds cannot read it: the entry then says so, and restoring hands it to the system.
    const auto before = (*handle)->powerThrottling();
    if (before && atFullSpeed(*before)) {
      ++pass.Held;
      continue;
    }
    j.FullSpeed.push_back({pid, times->Creation, before ? std::optional(*before) : std::nullopt});
    j.AppliedAt = rfc3339(c.os.localNow());
    if (auto saved = saveJournal(c); !saved) {
      j.FullSpeed.pop_back();
      pass.SaveFailed = saved.error();
      return pass;
    }
    pass.Unsaved = false;
    if (auto set = setFullSpeed(**handle); set) {
      ++pass.Held;
      ++pass.Set;
    } else {
      // Nothing was changed, so nothing stays recorded.
      j.FullSpeed.pop_back();
      pass.Unsaved = true;
      refused(pid, set.error());
    }
  }
  return pass;
}

RestoredThrottling restoreFullSpeed(Controller& c) {
  RestoredThrottling result;
  auto& entries = c.state.journal.FullSpeed;
  if (entries.empty()) return result;
  const auto rows = takeSnapshot(c.os);
  std::vector<BackupThrottling> kept;
  for (const auto& e : entries) {
    const auto unresolved = [&](const Error& err) {
      kept.push_back(e);
      result.Sentences.push_back("velocidade máxima do PID " + std::to_string(e.PID) + " (" +
                                 err.Message + ")");
    };
    auto handle = openProcess(c.os, e.PID, kAccess);
    if (!handle) {
      const bool gone = rows && !listed(*rows, e.PID) && processGone(handle.error());
      if (!gone) unresolved(handle.error());
      continue;
    }
    const auto times = (*handle)->times();
    if (!times) {
      unresolved(times.error().wrap("GetProcessTimes: "));
      continue;
    }
    if (times->Creation != e.Started) continue;  // another process has the PID: left alone
    if (auto set = (*handle)->setPowerThrottling(e.Before.value_or(kSystemDecides)); set) {
      result.Restored = true;
    } else if (!noSuchSetting(set.error())) {
      unresolved(set.error());
    }
  }
  entries = std::move(kept);
  return result;
}

std::string switchFullSpeed(Controller& c, bool on) {
  State& s = c.state;
  s.optionalSettings.FullSpeed = on;
  std::vector<std::string> sentences;
  bool save = false;
  if (on && fullSpeedWanted(c)) {
    FullSpeedPass pass = keepFullSpeed(c);
    sentences = std::move(pass.Sentences);
    if (pass.SaveFailed) {
      sentences.push_back(
          "Não foi possível salvar o estado de energia original; velocidade "
          "máxima não aplicada: " +
          pass.SaveFailed->Message);
    }
    save = pass.Unsaved;
    noteFullSpeed(s, pass.Set);
  } else if (!on && !s.journal.FullSpeed.empty()) {
    RestoredThrottling restored = restoreFullSpeed(c);
    if (!restored.Sentences.empty()) {
      sentences.push_back("Não restaurado: " + joinSentences(restored.Sentences, "; ") + ".");
    }
    save = true;
  }
  if (save) {
    if (auto saved = saveJournal(c); !saved) {
      sentences.push_back("Não foi possível atualizar o registro de restauração: " +
                          saved.error().Message);
    }
  }
  return joinSentences(sentences, " ");
}

namespace {

// Appended piece by piece: GCC 12 takes `"literal" + std::to_string(n)` for an overlapping copy.
std::string counted(int n, const char* one, const char* many) {
  std::string out = std::to_string(n);
  out += n == 1 ? one : many;
  return out;
}

}  // namespace

std::string fullSpeedSentence(int held) {
  if (held <= 0) return {};
  std::string out = " ";
  out += counted(held, " processo do LIVE Studio em velocidade máxima.",
                 " processos do LIVE Studio em velocidade máxima.");
  return out;
}

void noteFullSpeed(State& s, int set) {
  if (!s.liveEvent || set <= 0) return;
  std::string text = "Velocidade máxima aplicada a ";
  text += counted(set, " processo do LIVE Studio", " processos do LIVE Studio");
  s.liveEvent("profile", text);
}

}  // namespace pavenor
