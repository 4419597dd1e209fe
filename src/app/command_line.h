#pragma once
// The command line: "--background" runs without opening the browser; "--help" and "--version"
// answer and end; anything else is refused with the usage, and nothing starts.

#include <optional>
#include <string>
#include <vector>

#include "app/startup.h"
#include "os/os.h"

namespace pavenor {

enum class CommandKind { Run, Help, Version, Unknown };

struct Command {
  CommandKind Kind = CommandKind::Run;
  RunOptions Options;
  std::string Unknown;  // the first argument not understood
};

// Reads the arguments that follow the program's name. An argument not understood wins over
// "--help", which wins over "--version".
Command parseCommandLine(const std::vector<std::string>& args);

// The usage, with the data folder as this system and environment place it.
std::string usageText(const Os& os);

// Answers a command that does not run the program (printing through `os`) and gives the exit
// status: 0 for help and version, 2 for an argument not understood; nothing for Run.
std::optional<int> answerCommand(Os& os, const Command& command);

}  // namespace pavenor
