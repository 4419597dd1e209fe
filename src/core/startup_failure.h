#pragma once
// A failure of the start-with-the-session switch: the cause as the system or the program put it,
// kept for the log, and the reason in plain Portuguese words, for the panel.

#include <string>

#include "os/os.h"

namespace pavenor {

struct StartupFailure {
  Error Cause;           // for the log, as the system said it
  std::string Reason;    // completes "Não foi possível alterar o início com o sistema: "
  bool Refused = false;  // the program's own refusal: Reason is then the whole sentence
};

// The reason for a failure of the system, from its error code (Windows numbering on both
// systems): what was refused, in words a user understands; the log has the rest.
StartupFailure startupFailure(const Os& os, Error cause);

// The reasons of the program's own failures.
inline constexpr const char* kNoHomeReason =
    "a pasta pessoal do usuário não está definida (variável HOME).";
inline constexpr const char* kControlCharacterReason =
    "o caminho do programa contém caracteres de controle, que uma entrada de início automático "
    "não aceita.";

// Turning the switch on while the program runs from the temporary folder `folder`: the system
// may empty it (Explorer runs a program opened inside a zip from there), so the entry would
// soon point nowhere.
StartupFailure temporaryFolderRefusal(const Os& os, const std::string& folder);

}  // namespace pavenor
