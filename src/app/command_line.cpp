/*
 * Turns the arguments into a Command, then either answers it with text and an exit status or
 * returns nothing, so that the caller goes on to run the program. Parsing needs no Os; the usage
 * text serves both the help and the refusal of an argument.
 */
#include "app/command_line.h"

#include "core/version.h"

namespace pavenor {

namespace {

bool onWindows(const Os& os) {
  return os.systemName() == "windows";
}

// An argument as it may be shown: printable ASCII only, so that nothing typed can move a
// terminal's cursor or garble its text, and at most 60 characters.
std::string shown(const std::string& arg) {
  std::string out;
  for (const char c : arg.substr(0, 60)) {
    out += c >= 0x20 && c < 0x7f ? c : '?';
  }
  // An argument of 70 bytes gives 60 and three dots, 63 in all; one of exactly 60 gets no dots.
  return arg.size() > 60 ? out + "..." : out;
}

}  // namespace

Command parseCommandLine(const std::vector<std::string>& args) {
  Command command;
  bool help = false;
  bool version = false;
  for (const std::string& arg : args) {
    if (arg == kBackgroundArgument) {
      command.Options.Background = true;
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else {
      // Returning at once lets this win over a "--help" already seen; later arguments are not
      // read.
      command.Kind = CommandKind::Unknown;
      command.Unknown = arg;
      return command;
    }
  }
  if (help) {
    command.Kind = CommandKind::Help;
  } else if (version) {
    command.Kind = CommandKind::Version;
  }
  return command;
}

std::string usageText(const Os& os) {
  const std::string program = onWindows(os) ? "pavenor.exe" : "pavenor";
  // Without a data folder the usage is still built, naming the empty variables in its place.
  const auto folder = configDirectory(os);
  const std::string where =
      folder ? *folder
             : std::string(onWindows(os) ? "nenhuma (LOCALAPPDATA e AppData vazias)"
                                         : "nenhuma (LOCALAPPDATA, AppData, XDG_DATA_HOME e "
                                           "HOME vazias)");
  return "Pavenor Optimizer " + std::string(kVersion) +
         "\n"
         "\n"
         "Uso: " +
         program +
         " [--background]\n"
         "\n"
         "Sem argumentos, serve o painel em 127.0.0.1 e o abre no navegador.\n"
         "  --background  inicia sem abrir o navegador\n"
         "  --help        mostra esta ajuda\n"
         "  --version     mostra a versão\n"
         "\n"
         "Pasta de dados (pavenor.log, state.json, pavenor.url): " +
         where + "\n";
}

std::optional<int> answerCommand(Os& os, const Command& command) {
  switch (command.Kind) {
    case CommandKind::Run:
      return std::nullopt;
    case CommandKind::Help:
      os.writeStandard(usageText(os), false);
      return 0;
    case CommandKind::Version:
      os.writeStandard("Pavenor Optimizer " + std::string(kVersion) + "\n", false);
      return 0;
    case CommandKind::Unknown:
      os.writeStandard("Argumento desconhecido: " + shown(command.Unknown) + "\n\n" + usageText(os),
                       true);
      return 2;
  }
  // Reached only if Kind holds a value outside the enumerators, since each case above returns.
  return 2;
}

}  // namespace pavenor
