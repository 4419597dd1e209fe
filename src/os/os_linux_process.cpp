// Process listing, counters and child processes on Linux: not written yet; every reading
// reports failure, so samples stay empty and powercfg/powershell runs fail to start.
#include "os/os_linux.h"

namespace pavenor {

std::vector<snapProc> LinuxOs::snapshot() {
  return {};
}
std::optional<SystemTimes> LinuxOs::systemTimes() {
  return std::nullopt;
}
std::optional<MemoryStatus> LinuxOs::memoryStatus() {
  return std::nullopt;
}

std::expected<std::unique_ptr<ProcessHandle>, Error> LinuxOs::openProcess(uint32_t, uint32_t) {
  return std::unexpected(Error::system(kErrorInvalidParameter, "not supported"));
}

std::expected<ChildResult, Error> LinuxOs::runChild(const std::string&,
                                                    const std::vector<std::string>&,
                                                    std::chrono::milliseconds) {
  return std::unexpected(Error::text("not supported"));
}

}  // namespace pavenor
