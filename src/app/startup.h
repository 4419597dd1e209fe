#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "os/os.h"

namespace pavenor {

// The data folder: LOCALAPPDATA, else AppData (else the system's fallbacks), joined with
// "PavenorOptimizer".
std::expected<std::string, Error> configDirectory(const Os& os);

// Two lower-case hexadecimal digits per byte, high half first.
std::string hexToken(const std::vector<uint8_t>& bytes);

// The whole program: start-up, serving until the stop signal, shutdown. Always gives 0.
int run(Os& os);

}  // namespace pavenor
