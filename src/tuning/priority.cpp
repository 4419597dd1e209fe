#include "tuning/priority.h"

#include <algorithm>
#include <cstdio>

#include "core/process_access.h"
#include "os/nice_classes.h"

namespace pavenor {

namespace {

const ThreadPriority* findThread(const std::vector<ThreadPriority>& threads, uint32_t tid) {
  const auto it = std::find_if(threads.begin(), threads.end(),
                               [&](const ThreadPriority& t) { return t.Thread == tid; });
  return it == threads.end() ? nullptr : &*it;
}

// What the system read back differs from what was set: taken as a refusal, as the system may
// grant less than asked without failing (Windows turns realtime into high without the right).
Error notTaken(const std::string& what) {
  return Error::system(kErrorAccessDenied, what);
}

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// Every thread at its recorded value, or at the main thread's where it has none (started since).
std::expected<void, Error> matchThreads(const std::vector<ThreadPriority>& current,
                                        const std::vector<ThreadPriority>& recorded, uint32_t pid) {
  const ThreadPriority* main = findThread(recorded, pid);
  if (!main) return std::unexpected(Error::text("no record of the main thread"));
  for (const auto& t : current) {
    const ThreadPriority* want = findThread(recorded, t.Thread);
    const int value = want ? want->Value : main->Value;
    if (t.Value != value) {
      return std::unexpected(notTaken("thread " + std::to_string(t.Thread) + " at " +
                                      std::to_string(t.Value) + ", not " + std::to_string(value)));
    }
  }
  return {};
}

}  // namespace

std::expected<Identity, Error> processIdentity(Os& os, uint32_t pid) {
  auto handle = openProcess(os, pid, kProcessQueryLimited);
  if (!handle) return std::unexpected(handle.error());
  const auto times = (*handle)->times();
  if (!times) return std::unexpected(times.error().wrap("GetProcessTimes: "));
  const auto priority = (*handle)->priorityClass();
  if (!priority) return std::unexpected(priority.error().wrap("GetPriorityClass: "));
  return Identity{times->Creation, *priority};
}

std::expected<void, Error> setPriorityChecked(Os& os, uint32_t pid, uint64_t started,
                                              uint32_t priorityClass,
                                              const std::vector<ThreadPriority>* exact) {
  auto handle = openProcess(os, pid, kProcessSetInformation | kProcessQueryLimited);
  if (!handle) return std::unexpected(handle.error());
  // Compared on the handle that makes the change, so the change cannot reach another instance.
  const auto times = (*handle)->times();
  if (!times || times->Creation != started) {
    return std::unexpected(Error::text("processo reiniciado: prioridade não modificada"));
  }
  std::expected<void, Error> set;
  if (const ThreadPriority* main = nullptr; exact && (main = findThread(*exact, pid)) != nullptr) {
    set = (*handle)->setThreadPriorities(*exact, main->Value);
    // Read back on the same handle: values the system shows other than those asked for mean
    // the change was not (wholly) made. One that cannot be read back says nothing.
    if (set) {
      if (const auto now = (*handle)->threadPriorities(); now && *now) {
        set = matchThreads(**now, *exact, pid);
      }
    }
  } else {
    set = (*handle)->setPriorityClass(priorityClass);
    if (set) {
      if (const auto now = (*handle)->priorityClass(); now && *now != priorityClass) {
        set = std::unexpected(
            notTaken("priority class read back as " + hex(*now) + ", not " + hex(priorityClass)));
      }
    }
  }
  if (!set) return std::unexpected(set.error().wrap("sem permissão para prioridade: "));
  return {};
}

std::expected<void, Error> checkWayBack(Os& os, uint32_t pid, uint32_t toClass, const Identity& now,
                                        const std::optional<std::vector<ThreadPriority>>& threads) {
  auto handle = openProcess(os, pid, kProcessQueryLimited);
  if (!handle) return std::unexpected(handle.error());
  const auto floor = (*handle)->priorityFloor();
  if (!floor) return std::unexpected(floor.error());
  const auto changed = niceForClass(toClass);
  if (!*floor || !changed) return {};
  // Going back up to a value below the changed one needs the right to set that value.
  std::vector<int> recorded;
  if (threads) {
    for (const auto& t : *threads) recorded.push_back(t.Value);
  } else if (const auto value = niceForClass(now.Priority)) {
    recorded.push_back(*value);
  }
  for (int value : recorded) {
    if (value < *changed && value < **floor) {
      return std::unexpected(
          Error::text("sem permissão para restaurá-la depois; nada foi registrado nem alterado"));
    }
  }
  return {};
}

bool atRecordedPriority(Os& os, const BackupPriority& entry, uint32_t currentClass,
                        const std::vector<ThreadPriority>* exact) {
  if (!exact || !findThread(*exact, entry.PID)) return currentClass == entry.Priority;
  const auto now = readThreadPriorities(os, entry.PID, entry.Started);
  return now && matchThreads(*now, *exact, entry.PID).has_value();
}

std::optional<std::vector<ThreadPriority>> readThreadPriorities(Os& os, uint32_t pid,
                                                                uint64_t started) {
  auto handle = os.openProcess(pid, kProcessQueryLimited);
  if (!handle) return std::nullopt;
  const auto threads = (*handle)->threadPriorities();
  const auto times = (*handle)->times();
  if (!threads || !*threads || !times || times->Creation != started) return std::nullopt;
  if (!findThread(**threads, pid)) return std::nullopt;  // without the main thread: not whole
  return **threads;
}

bool processGone(const Error& err) {
  // What OpenProcess answers for a PID that names no process; the Linux layer maps ESRCH to it.
  return err.Code == kErrorInvalidParameter;
}

std::string explainPriorityError(uint32_t pid, const Error& err) {
  const std::string prefix = "Prioridade do PID " + std::to_string(pid) + " não alterada: ";
  if (err.isAccessDenied()) {
    return prefix +
           "acesso negado. Você pode fechar o otimizador e testá-lo como administrador. Se "
           "continuar bloqueado, desative 'Elevar prioridade'; não é necessário alterar a "
           "proteção do Windows.";
  }
  return prefix + err.Message;
}

}  // namespace pavenor
