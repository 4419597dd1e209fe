// Starting with the session: the endpoint's guard and body, and the entry it keeps where the
// system looks for it (the Run key on Windows, an autostart desktop file on Linux).
#include "web/api_startup.h"

#include <gtest/gtest.h>

#include "core/autostart.h"
#include "support/endpoint_test.h"
#include "web/routes.h"

namespace pavenor {
namespace {

using testing::Headers;
using testing::kJsonHeaders;
using testing::kToken;

// GET and a successful POST answer in the same form, so one pair of texts serves both.
constexpr const char* kOnBody = "{\"enabled\":true}\n";
constexpr const char* kOffBody = "{\"enabled\":false}\n";
// Where the entry goes with the HOME set by the fixture and no XDG_CONFIG_HOME.
constexpr const char* kDesktop = "/home/ana/.config/autostart/pavenor-optimizer.desktop";
// Adds the startup route to the shared endpoint fixture, whose fake system, log, controller and
// file tree the tests use directly. The system can be changed to "windows" at any point in a test,
// and the next request then follows that system's rules.
class ApiStartupTest : public testing::EndpointTest {
 protected:
  // Needed even for reading on Linux: without a home folder, GET is an error and not "off".
  ApiStartupTest() { os.environment["HOME"] = "/home/ana"; }

  // The default headers satisfy the guard; the tests of refusals pass their own, with one left out
  // or one added.
  HttpResponse call(const std::string& method, const std::string& body = "",
                    Headers headers = kJsonHeaders) {
    return testing::request(routes, method, "/api/startup", body, std::move(headers));
  }

  // Made from the controller and tree of the base class, which are complete before this member is
  // built.
  Handler routes = buildRoutes(controller, tree, testing::kListener);
};

TEST_F(ApiStartupTest, LinuxWritesAndRemovesTheDesktopFile) {
  EXPECT_EQ(call("GET").body, kOffBody);
  auto res = call("POST", R"({"enabled":true})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kOnBody);
  // The file is compared whole. The quotes around the path are written even when it has no space,
  // and reading back relies on them: the same path without quotes counts as another entry.
  EXPECT_EQ(os.files.at(kDesktop),
            "[Desktop Entry]\nType=Application\nName=Pavenor Optimizer\n"
            "Comment=Inicia com a sessão, sem abrir o navegador\n"
            "Exec=\"/opt/pavenor/pavenor\" --background\nTerminal=false\n");
  // The folder was not there before, so turning the switch on has to create it.
  EXPECT_TRUE(os.directories.contains("/home/ana/.config/autostart"));
  EXPECT_EQ(call("GET").body, kOnBody);

  res = call("POST", R"({"enabled":false})");
  EXPECT_EQ(res.body, kOffBody);
  EXPECT_FALSE(os.files.contains(kDesktop));
  // Each system has its own place for the entry, and the other one's must stay untouched; the
  // Windows test checks the same from its side.
  EXPECT_TRUE(os.runValues.empty());
}

TEST_F(ApiStartupTest, WindowsWritesAndRemovesTheRunValue) {
  os.system = "windows";
  // The space in the path is why the command needs its quotes.
  os.exePath = std::string("C:\\Program Files\\Pavenor\\pavenor.exe");
  EXPECT_EQ(call("GET").body, kOffBody);
  EXPECT_EQ(call("POST", R"({"enabled":true})").body, kOnBody);
  EXPECT_EQ(os.runValues.at("PavenorOptimizer"),
            "\"C:\\Program Files\\Pavenor\\pavenor.exe\" --background");
  EXPECT_EQ(call("GET").body, kOnBody);
  EXPECT_EQ(call("POST", R"({"enabled":false})").body, kOffBody);
  EXPECT_FALSE(os.runValues.contains("PavenorOptimizer"));
  EXPECT_FALSE(os.files.contains(kDesktop));
}

// Read from the system every time: an entry for another copy of the program, or one the user
// hid, reads as off; turning the switch on writes it again for this one.
TEST_F(ApiStartupTest, AnEntryThatRunsSomethingElseReadsAsOff) {
  // Being close is not enough. Among these are the right program without --background, the right
  // path without quotes, and a correct Exec line followed by Hidden=true.
  const struct {
    const char* system;
    std::string entry;
  } cases[] = {
      {"windows", "\"C:\\Old\\pavenor.exe\" --background"},
      {"windows", "\"/opt/pavenor/pavenor\""},
      {"linux", "[Desktop Entry]\nExec=\"/old/pavenor\" --background\n"},
      {"linux", "[Desktop Entry]\nExec=/opt/pavenor/pavenor --background\n"},
      {"linux", "[Desktop Entry]\nExec=\"/opt/pavenor/pavenor\" --background\nHidden=true\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.entry);
    os.system = k.system;
    // The cases share one fake and change its system, so both places are emptied to keep an
    // earlier entry from deciding the result.
    os.runValues.clear();
    os.files.erase(kDesktop);
    if (os.system == "windows") {
      os.runValues["PavenorOptimizer"] = k.entry;
    } else {
      os.files[kDesktop] = k.entry;
    }
    EXPECT_EQ(call("GET").body, kOffBody);
    // The foreign entry is replaced, not treated as a conflict.
    EXPECT_EQ(call("POST", R"({"enabled":true})").body, kOnBody);
  }
}

TEST_F(ApiStartupTest, FailuresAndRefusalsLeaveNothingWritten) {
  const struct {
    std::string method;
    std::string body;
    int status;
    std::string text;
    // Used by the cases that name no headers. A case that ends in {} has an empty list instead,
    // and so sends no token at all.
    Headers headers = {{"X-Pavenor-Token", kToken}, {"Content-Type", "application/json"}};
  } cases[] = {
      {"PUT", R"({"enabled":true})", 405, "Método inválido"},
      {"GET", "", 403, "Não autorizado", {}},
      {"POST",
       R"({"enabled":true})",
       403,
       "Não autorizado",
       {{"Content-Type", "application/json"}}},
      {"POST", R"({"enabled":true})", 415, "JSON obrigatório", {{"X-Pavenor-Token", kToken}}},
      {"POST",
       R"({"enabled":true})",
       403,
       "Origem inválida",
       {{"X-Pavenor-Token", kToken},
        {"Content-Type", "application/json"},
        {"Origin", "http://evil.example"}}},
      {"POST", "", 400, "corpo JSON vazio"},
      {"POST", "{}", 400, "o campo \"enabled\" é obrigatório"},
      {"POST", R"({"enabled":true)", 400, "corpo JSON incompleto"},
      {"POST", R"({"enabled":true}x)", 400, "corpo JSON com dados extras"},
      {"POST", R"({"enabled":true,"x":1})", 400, "campo desconhecido no corpo JSON: \"x\""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.body);
    const auto res = call(k.method, k.body, k.headers);
    EXPECT_EQ(res.status, k.status);
    EXPECT_EQ(res.body, k.text + "\n");
    // Checked after every refusal, because several of the bodies hold "enabled":true before the
    // part that makes them invalid.
    EXPECT_FALSE(os.files.contains(kDesktop));
  }
  // From here on the request itself is valid and it is the system that fails, so the answer is 500
  // instead of a 4xx.
  os.writeError = Error::system(5, "open: denied");
  auto res = call("POST", R"({"enabled":true})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            "Não foi possível alterar o início com o sistema: o sistema negou a permissão.\n");
  os.system = "windows";
  os.registryError = Error::system(5, "Access is denied.");
  // A failed read is reported as an error. Answering "off" would tell the user something that was
  // never established.
  res = call("GET");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            "Não foi possível verificar o início com o sistema: o Windows negou a permissão.\n");
  EXPECT_TRUE(os.runValues.empty());
}

// The panel gets the reason in plain Portuguese; the system's own words go to the log.
TEST_F(ApiStartupTest, FailuresSayWhyInPlainWordsAndLogTheSystemsText) {
  std::vector<std::string> lines;
  // Collects what is logged, so a test can compare the system's own words with the sentence sent
  // to the panel.
  log.attach([&](const std::string& line) { lines.push_back(line); });
  // Known errors have a sentence of their own. Others, such as code 40, or an error made from text
  // alone, get the general one that points to pavenor.log. Code 5 names "o Windows" on Windows and
  // "o sistema" on Linux.
  const struct {
    const char* system;
    Error error;
    std::string told;
  } cases[] = {
      {"linux", Error::system(267, "open /home/ana/.config/autostart/x.tmp: Not a directory"),
       "um item no caminho da pasta de início automático é um arquivo, não uma pasta."},
      {"linux", Error::system(112, "open x: No space left on device"), "o disco está cheio."},
      {"linux", Error::system(19, "open x: Read-only file system"),
       "o disco está protegido contra gravação (somente leitura)."},
      {"linux", Error::system(87, "open x: No such file or directory"),
       "a pasta de início automático não foi encontrada."},
      {"linux", Error::system(5, "open x: Permission denied"), "o sistema negou a permissão."},
      {"linux", Error::system(40, "open x: Too many levels of symbolic links"),
       "o sistema recusou a operação (detalhes em pavenor.log)."},
      {"linux", Error::text("rename: odd"),
       "o sistema recusou a operação (detalhes em pavenor.log)."},
      {"windows", Error::system(5, "Access is denied."), "o Windows negou a permissão."},
      {"windows", Error::system(1016, "An I/O operation initiated by the registry failed."),
       "o sistema recusou a operação (detalhes em pavenor.log)."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error.Message);
    os.system = k.system;
    // Both are cleared first, because the next line sets only the one that the chosen system uses.
    os.writeError.reset();
    os.registryError.reset();
    (os.system == "windows" ? os.registryError : os.writeError) = k.error;
    lines.clear();
    const auto res = call("POST", R"({"enabled":true})");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "Não foi possível alterar o início com o sistema: " + k.told + "\n");
    // An ASSERT, since lines[0] below would not exist if nothing had been logged. Exactly one line
    // is expected for one failure.
    ASSERT_EQ(lines.size(), 1u);
    // The first 20 characters are the lead of each log line and are skipped; the text after them
    // must be the system's message, unchanged.
    EXPECT_EQ(lines[0].substr(20), "start with the system: " + k.error.Message + "\n");
  }

  // The program's own failures on Linux: no home to find the folder in, a path no entry holds.
  os.system = "linux";
  // The last case above was a Windows one. Its registry error is still set, but plays no part once
  // the system is Linux.
  os.writeError.reset();
  os.environment.erase("HOME");
  auto res = call("GET");
  EXPECT_EQ(res.body,
            "Não foi possível verificar o início com o sistema: a pasta pessoal do usuário não "
            "está definida (variável HOME).\n");
  os.environment["HOME"] = "/home/ana";
  // A newline in the path would split the Exec line in two, so the program refuses to write the
  // entry at all.
  os.exePath = std::string("/opt/pave\nnor");
  res = call("POST", R"({"enabled":true})");
  EXPECT_EQ(res.body,
            "Não foi possível alterar o início com o sistema: o caminho do programa contém "
            "caracteres de controle, que uma entrada de início automático não aceita.\n");
  // The list still holds lines from the earlier failures, so the newest one is looked at.
  EXPECT_EQ(lines.back().substr(20),
            "start with the system: the program's path holds a control character\n");
  EXPECT_FALSE(os.files.contains(kDesktop));
}

// Task Manager's Start-up tab and Settings disable an entry without removing it: the first
// byte of the value of the same name under StartupApproved\Run has its low bit set.
TEST_F(ApiStartupTest, AnEntryDisabledInTaskManagerReadsAsOffUntilTurnedOn) {
  os.system = "windows";
  os.exePath = std::string("C:\\Users\\ana\\Pavenor\\pavenor.exe");
  const std::string command = "\"C:\\Users\\ana\\Pavenor\\pavenor.exe\" --background";
  const std::vector<uint8_t> enabled = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The first byte decides, whatever follows it and however short the value is: 3, 7 and 1 have
  // the low bit set and read as off, 2 and 6 do not and read as on. An empty value has no first
  // byte to disable the entry, so it reads as on.
  const struct {
    std::vector<uint8_t> approval;
    bool on;
  } cases[] = {
      {{3, 0, 0, 0, 0x10, 0x4d, 0x2a, 0x9b, 0x6f, 0x1c, 0xdb, 0x01}, false},
      {{7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {{1}, false},
      {enabled, true},
      {{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {{}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.approval));
    // The command is correct in every case, which leaves the mark as the only reason for an "off".
    os.runValues["PavenorOptimizer"] = command;
    os.runApprovals["PavenorOptimizer"] = k.approval;
    EXPECT_EQ(call("GET").body, k.on ? kOnBody : kOffBody);
    EXPECT_EQ(call("POST", R"({"enabled":true})").body, kOnBody);
    // Only a disabled mark is rewritten, to "enabled" with nothing after it.
    EXPECT_EQ(os.runApprovals.at("PavenorOptimizer"), k.on ? k.approval : enabled);
    EXPECT_EQ(os.runValues.at("PavenorOptimizer"), command);
    EXPECT_EQ(call("GET").body, kOnBody);
    // Turning it off removes the entry; the mark stays, as Windows leaves it.
    EXPECT_EQ(call("POST", R"({"enabled":false})").body, kOffBody);
    EXPECT_FALSE(os.runValues.contains("PavenorOptimizer"));
  }
  // No mark at all: enabled, and none is written.
  os.runApprovals.clear();
  EXPECT_EQ(call("POST", R"({"enabled":true})").body, kOnBody);
  EXPECT_TRUE(os.runApprovals.empty());
}

// Windows compares file names without regard to letter case; the argument must be exactly the
// one the program reads.
TEST_F(ApiStartupTest, TheRunValueNamesThisProgramInAnyLetterCase) {
  os.system = "windows";
  os.exePath = std::string("C:\\Users\\ana\\Pavenor\\pavenor.exe");
  // Path case and the direction of the slashes may differ, but the form may not: one pair of
  // quotes around the path, one space, then the argument in lower case. A value with a single
  // quote mark has no closing one, and must read as off without being taken for an empty path.
  const struct {
    std::string value;
    bool on;
  } cases[] = {
      {"\"C:\\Users\\ana\\Pavenor\\pavenor.exe\" --background", true},
      {"\"c:\\USERS\\Ana\\pavenor\\PAVENOR.EXE\" --background", true},
      {"\"C:/Users/ana/Pavenor/pavenor.exe\" --background", true},
      {"\"C:\\Users\\ana\\Pavenor\\pavenor.exe\" --BACKGROUND", false},
      {"\"C:\\Users\\ana\\Pavenor\\pavenor.exe\"  --background", false},
      {"C:\\Users\\ana\\Pavenor\\pavenor.exe --background", false},
      {"\"C:\\Users\\ana\\Pavenor\\pavenor.exe.old\" --background", false},
      {"\"C:\\Users\\ana\\Pavenor\" \"x\" --background", false},
      {"\" --background", false},
      {"", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value);
    os.runValues["PavenorOptimizer"] = k.value;
    // Only GET is used, so the value under test is not rewritten along the way.
    EXPECT_EQ(call("GET").body, k.on ? kOnBody : kOffBody);
  }
}

// Run from inside a zip, the program lives in the user's temporary folder, which the system
// empties: turning the switch on is refused with what to do instead; turning it off is not.
TEST_F(ApiStartupTest, TurningOnFromTheTemporaryFolderIsRefused) {
  std::vector<std::string> lines;
  log.attach([&](const std::string& line) { lines.push_back(line); });
  // The advice differs by system: Windows users are told to extract the program from the .zip,
  // Linux users to copy it to a folder of their own.
  const std::string windowsText =
      "O programa está numa pasta temporária, que o Windows apaga (foi aberto de dentro do "
      ".zip?). Extraia o pavenor.exe para uma pasta sua e ative de lá.\n";
  const std::string linuxText =
      "O programa está numa pasta temporária, que o sistema apaga (foi aberto de dentro de um "
      "arquivo compactado?). Copie-o para uma pasta sua e ative de lá.\n";
  // The program must lie inside one of the listed folders, not merely share its first letters:
  // Temp does not cover Temporario, nor /tmp cover /tmpfiles. A closing backslash on the folder
  // makes no difference. Case is ignored on Windows but counts on Linux, so /TMP is another
  // folder. With no folder listed, nothing is refused.
  const struct {
    const char* system;
    std::vector<std::string> temp;
    std::string exe;
    bool refused;
  } cases[] = {
      {"windows",
       {"C:\\Users\\ana\\AppData\\Local\\Temp\\"},
       "C:\\Users\\ana\\AppData\\Local\\Temp\\Temp1_pavenor.zip\\pavenor.exe",
       true},
      {"windows",
       {"C:\\Users\\ana\\AppData\\Local\\Temp\\"},
       "c:\\users\\ANA\\appdata\\local\\temp\\Temp1_pavenor.zip\\pavenor.exe",
       true},
      {"windows",
       {"C:\\Users\\ana\\AppData\\Local\\Temp"},
       "C:\\Users\\ana\\AppData\\Local\\Temporario\\pavenor.exe",
       false},
      {"windows",
       {"C:\\Users\\ana\\AppData\\Local\\Temp\\"},
       "C:\\Users\\ana\\Downloads\\pavenor\\pavenor.exe",
       false},
      {"windows", {}, "C:\\Users\\ana\\AppData\\Local\\Temp\\pavenor.exe", false},
      {"linux", {"/run/user/1000/tmp", "/tmp"}, "/tmp/.fr-Ab12/pavenor", true},
      {"linux", {"/run/user/1000/tmp", "/tmp"}, "/run/user/1000/tmp/pavenor", true},
      {"linux", {"/tmp"}, "/tmpfiles/pavenor", false},
      {"linux", {"/tmp"}, "/TMP/pavenor", false},
      {"linux", {"/tmp"}, "/opt/pavenor/pavenor", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.exe);
    os.system = k.system;
    os.tempFolders = k.temp;
    os.exePath = k.exe;
    os.runValues.clear();
    os.files.erase(kDesktop);
    lines.clear();
    auto res = call("POST", R"({"enabled":true})");
    // The near misses must work like any normal path: the switch turns on and nothing is logged.
    if (!k.refused) {
      EXPECT_EQ(res.body, kOnBody);
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // 409 and not 500, because nothing failed: the request is valid, but not from where the
    // program is running.
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(res.body, os.system == "windows" ? windowsText : linuxText);
    EXPECT_TRUE(os.runValues.empty());
    EXPECT_FALSE(os.files.contains(kDesktop));
    ASSERT_EQ(lines.size(), 1u);
    // The log names the folder that matched, just as the system gave it. With /run/user/1000/tmp
    // and /tmp listed, a program under /run matches the first, index 0, and one under /tmp the
    // last, index 2 - 1 = 1; a list of one gives index 0 either way.
    EXPECT_EQ(lines[0].substr(20),
              "start with the system: refused: the program runs from the "
              "temporary folder " +
                  k.temp[k.exe.starts_with("/run") ? 0 : k.temp.size() - 1] + "\n");
    // Reading is not refused from a temporary folder; it simply finds no entry.
    EXPECT_EQ(call("GET").body, kOffBody);
    // An entry made earlier from a folder of its own can still be turned off.
    if (os.system == "windows") os.runValues["PavenorOptimizer"] = "\"" + k.exe + "\" --background";
    // On Linux no entry was put in place, so this also shows that turning off what is already off
    // succeeds.
    res = call("POST", R"({"enabled":false})");
    EXPECT_EQ(res.body, kOffBody);
    EXPECT_TRUE(os.runValues.empty());
  }
}

// Exec's quoting: reserved characters inside double quotes, with the value's own escaping on
// top (a backslash ends up as four); the config folder from XDG_CONFIG_HOME only when absolute.
TEST(Autostart, DesktopEntryQuotesThePathAndFindsItsFolder) {
  const struct {
    std::string exe;
    std::string exec;
  } cases[] = {
      {"/opt/a b/pavenor", "Exec=\"/opt/a b/pavenor\" --background"},
      {"/o\"p/$x`y", "Exec=\"/o\\\\\"p/\\\\$x\\\\`y\" --background"},
      {"/o\\p/100%", "Exec=\"/o\\\\\\\\p/100%%\" --background"},
      {"/opt/ação;&|<>~*?#()'/p", "Exec=\"/opt/ação;&|<>~*?#()'/p\" --background"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.exe);
    const auto entry = desktopEntry(k.exe);
    ASSERT_TRUE(entry);
    // Searched for with a newline on both sides, so that the whole line has to match and not just
    // its beginning.
    EXPECT_NE(entry->find("\n" + k.exec + "\n"), std::string::npos) << *entry;
  }
  EXPECT_FALSE(desktopEntry("/opt/a\nb"));

  testing::FakeOs os;
  // With neither variable set there is no folder to give, and the result is empty instead of a
  // guess.
  EXPECT_FALSE(autostartFolder(os));
  os.environment["HOME"] = "/home/ana";
  EXPECT_EQ(autostartFolder(os).value_or(""), "/home/ana/.config/autostart");
  // A relative value is ignored, not joined to the home folder, so the answer is the same as
  // without it.
  os.environment["XDG_CONFIG_HOME"] = "relative";
  EXPECT_EQ(autostartFolder(os).value_or(""), "/home/ana/.config/autostart");
  // An absolute value wins over HOME, which is still set, and no .config is added to it.
  os.environment["XDG_CONFIG_HOME"] = "/cfg";
  EXPECT_EQ(autostartFolder(os).value_or(""), "/cfg/autostart");
}

}  // namespace
}  // namespace pavenor
