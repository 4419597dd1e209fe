/*
 * Forwards the request to the system layer; success passes the owning handle to the caller,
 * failure gains a prefix naming the process id.
 */
#include "core/process_access.h"

#include <string>

namespace pavenor {

std::expected<std::unique_ptr<ProcessHandle>, Error> openProcess(Os& os, uint32_t pid,
                                                                 uint32_t access) {
  auto handle = os.openProcess(pid, access);
  if (!handle) {
    return std::unexpected(
        handle.error().wrap("não foi possível acessar o processo " + std::to_string(pid) + ": "));
  }
  return handle;
}

}  // namespace pavenor
