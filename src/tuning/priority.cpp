#include "tuning/priority.h"

#include <algorithm>

#include "core/process_access.h"

namespace pavenor {

namespace {

const ThreadPriority* findThread(const std::vector<ThreadPriority>& threads, uint32_t tid) {
  const auto it = std::find_if(threads.begin(), threads.end(),
                               [&](const ThreadPriority& t) { return t.Thread == tid; });
  return it == threads.end() ? nullptr : &*it;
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
  } else {
    set = (*handle)->setPriorityClass(priorityClass);
  }
  if (!set) return std::unexpected(set.error().wrap("sem permissão para prioridade: "));
  return {};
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
