// The command line: what each argument does, the usage with the data folder, and the exit
// statuses.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include "fakes/fake_os.h"

namespace pavenor {
namespace {

using testing::FakeOs;

// Each row has no name of its own, so the arguments identify it. Precedence shows in the mixed
// rows: help wins over version, and an unknown argument wins over help. Matching is exact, letter
// case and any "=value" suffix included.
TEST(CommandLine, EachArgumentAndTheirMixes) {
  const struct {
    std::vector<std::string> args;
    CommandKind kind;
    // Kept independently of the kind: "--background" with "--version" gives Version and still sets
    // this to true.
    bool background;
    // The offending argument as typed. An empty argument is unknown too and leaves this empty, so
    // the kind, not this text, tells whether something was unknown.
    std::string unknown;
  } cases[] = {
      {{}, CommandKind::Run, false, ""},
      {{"--background"}, CommandKind::Run, true, ""},
      {{"--background", "--background"}, CommandKind::Run, true, ""},
      {{"--help"}, CommandKind::Help, false, ""},
      {{"-h"}, CommandKind::Help, false, ""},
      {{"--version"}, CommandKind::Version, false, ""},
      {{"--version", "--help"}, CommandKind::Help, false, ""},
      {{"--background", "--version"}, CommandKind::Version, true, ""},
      {{"--bogus"}, CommandKind::Unknown, false, "--bogus"},
      {{"--help", "x"}, CommandKind::Unknown, false, "x"},
      {{"--Background"}, CommandKind::Unknown, false, "--Background"},
      {{"--background=1"}, CommandKind::Unknown, false, "--background=1"},
      {{"/?"}, CommandKind::Unknown, false, "/?"},
      {{""}, CommandKind::Unknown, false, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.args));
    const Command c = parseCommandLine(k.args);
    EXPECT_EQ(c.Kind, k.kind);
    EXPECT_EQ(c.Options.Background, k.background);
    EXPECT_EQ(c.Unknown, k.unknown);
  }
}

// The whole text is compared first, then only the parts that depend on the system and on the
// environment variables.
TEST(CommandLine, UsageNamesTheArgumentAndTheDataFolder) {
  FakeOs os;
  os.environment["LOCALAPPDATA"] = "/home/ana/.local/share";
  const std::string usage = usageText(os);
  EXPECT_EQ(usage,
            "Pavenor Optimizer 1.2.0-beta\n"
            "\n"
            "Uso: pavenor [--background]\n"
            "\n"
            "Sem argumentos, serve o painel em 127.0.0.1 e o abre no navegador.\n"
            "  --background  inicia sem abrir o navegador\n"
            "  --help        mostra esta ajuda\n"
            "  --version     mostra a versão\n"
            "\n"
            "Pasta de dados (pavenor.log, state.json, pavenor.url): "
            "/home/ana/.local/share/PavenorOptimizer\n");

  // On "windows" the program is shown as pavenor.exe. With LOCALAPPDATA absent the folder comes
  // from AppData, and the program's folder is still joined with a forward slash.
  os.system = "windows";
  os.environment.clear();
  os.environment["AppData"] = "C:\\Users\\ana\\AppData\\Roaming";
  EXPECT_NE(usageText(os).find("\nUso: pavenor.exe [--background]\n"), std::string::npos);
  EXPECT_TRUE(usageText(os).ends_with(": C:\\Users\\ana\\AppData\\Roaming/PavenorOptimizer\n"))
      << usageText(os);
  os.environment.clear();
  EXPECT_TRUE(usageText(os).ends_with(": nenhuma (LOCALAPPDATA e AppData vazias)\n"));
}

// No value means the program should go on and run; a number means the command was answered and is
// the exit status, 0 for help and version, 2 for an unknown argument.
TEST(CommandLine, AnsweredOrRunAndTheExitStatus) {
  FakeOs os;
  os.environment["LOCALAPPDATA"] = "/data";
  EXPECT_EQ(answerCommand(os, parseCommandLine({"--background"})), std::nullopt);
  EXPECT_EQ(answerCommand(os, parseCommandLine({})), std::nullopt);
  EXPECT_TRUE(os.standardOutput.empty() && os.standardError.empty());

  EXPECT_EQ(answerCommand(os, parseCommandLine({"--help"})), 0);
  EXPECT_EQ(os.standardOutput, usageText(os));
  EXPECT_EQ(os.standardError, "");

  os.standardOutput.clear();
  EXPECT_EQ(answerCommand(os, parseCommandLine({"--version"})), 0);
  EXPECT_EQ(os.standardOutput, "Pavenor Optimizer 1.2.0-beta\n");

  os.standardOutput.clear();
  // The usage goes to standard error here, unlike with --help, so standard output stays empty.
  EXPECT_EQ(answerCommand(os, parseCommandLine({"--bogus"})), 2);
  EXPECT_EQ(os.standardOutput, "");
  EXPECT_EQ(os.standardError, "Argumento desconhecido: --bogus\n\n" + usageText(os));

  // Shown harmlessly: no control character reaches the terminal, and a long one is cut.
  os.standardError.clear();
  EXPECT_EQ(answerCommand(os, parseCommandLine({"\x1b]0;x\x07"
                                                "ação"})),
            2);
  EXPECT_TRUE(os.standardError.starts_with("Argumento desconhecido: ?]0;x?a????o\n\n"))
      << os.standardError;
  os.standardError.clear();
  // Of the 100 characters, the first 60 are shown, followed by "...".
  EXPECT_EQ(answerCommand(os, parseCommandLine({std::string(100, 'x')})), 2);
  EXPECT_TRUE(
      os.standardError.starts_with("Argumento desconhecido: " + std::string(60, 'x') + "...\n\n"));
  // Nothing was started: no folder, no log, no browser.
  EXPECT_TRUE(os.directories.empty());
  EXPECT_TRUE(os.browserUrls.empty());
}

}  // namespace
}  // namespace pavenor
