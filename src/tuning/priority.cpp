#include "tuning/priority.h"

#include "core/process_access.h"

namespace pavenor {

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
                                              uint32_t priorityClass) {
  auto handle = openProcess(os, pid, kProcessSetInformation | kProcessQueryLimited);
  if (!handle) return std::unexpected(handle.error());
  // Compared on the handle that makes the change, so the change cannot reach another instance.
  const auto times = (*handle)->times();
  if (!times || times->Creation != started) {
    return std::unexpected(Error::text("processo reiniciado: prioridade não modificada"));
  }
  if (auto set = (*handle)->setPriorityClass(priorityClass); !set) {
    return std::unexpected(set.error().wrap("sem permissão para prioridade: "));
  }
  return {};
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
