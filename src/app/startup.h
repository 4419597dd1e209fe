#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/autostart.h"
#include "os/os.h"

namespace pavenor {

// The data folder: LOCALAPPDATA, else AppData (else the system's fallbacks), joined with
// "PavenorOptimizer".
std::expected<std::string, Error> configDirectory(const Os& os);

// Two lower-case hexadecimal digits per byte, high half first.
std::string hexToken(const std::vector<uint8_t>& bytes);

// Files in the data folder: the lock held by the running instance for its whole life, and the
// panel address it records once it listens.
inline constexpr const char* kLockFile = "pavenor.lock";
inline constexpr const char* kAddressFile = "pavenor.url";

// The panel address recorded by the running instance, when it is one the program itself could
// have written ("http://127.0.0.1:<port>/"); nothing else is ever handed to the browser.
std::optional<std::string> panelUrlFrom(std::string_view text);

struct RunOptions {
  bool Background = false;  // started with the session: no browser is opened
};

// The whole program: start-up, serving until the stop signal, shutdown. Always gives 0.
int run(Os& os, RunOptions options = {});

}  // namespace pavenor
