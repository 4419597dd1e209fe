#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "os/os.h"

namespace pavenor {

// Opens a process with the given rights. The error reads "não foi possível acessar o processo
// <pid>: <system message>" and keeps the system code beneath it.
std::expected<std::unique_ptr<ProcessHandle>, Error> openProcess(Os& os, uint32_t pid,
                                                                 uint32_t access);

}  // namespace pavenor
