// Starting with the session: the endpoint's guard and body, and the entry it keeps where the
// system looks for it (the Run key on Windows, an autostart desktop file on Linux).
#include "web/api_startup.h"

#include <gtest/gtest.h>

#include "core/autostart.h"
#include "fakes/fake_os.h"
#include "web/routes.h"

namespace pavenor {
namespace {

constexpr const char* kListener = "127.0.0.1:5123";
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kOn = "{\"enabled\":true}\n";
constexpr const char* kOff = "{\"enabled\":false}\n";
constexpr const char* kDesktop = "/home/ana/.config/autostart/pavenor-optimizer.desktop";
const EmbeddedFile kFiles[] = {{"index.html", "__TOKEN__"}};

using Headers = std::vector<std::pair<std::string, std::string>>;

class ApiStartupTest : public ::testing::Test {
 protected:
  ApiStartupTest() {
    os.directories.insert("/data");
    os.environment["HOME"] = "/home/ana";
  }

  HttpResponse call(const std::string& method, const std::string& body = "",
                    Headers headers = {{"X-Pavenor-Token", kToken},
                                       {"Content-Type", "application/json"}}) {
    HttpRequest req;
    req.method = method;
    req.target = req.path = "/api/startup";
    req.host = kListener;
    req.headers = std::move(headers);
    req.body = body;
    HttpResponse res;
    routes(req, res);
    return res;
  }

  testing::FakeOs os;
  Logger log{os};
  State state{kToken, "/data"};
  Controller controller{state, os, log, 4};
  FileTree tree{kFiles};
  Handler routes = buildRoutes(controller, tree, kListener);
};

TEST_F(ApiStartupTest, LinuxWritesAndRemovesTheDesktopFile) {
  EXPECT_EQ(call("GET").body, kOff);
  auto res = call("POST", R"({"enabled":true})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kOn);
  EXPECT_EQ(os.files.at(kDesktop),
            "[Desktop Entry]\nType=Application\nName=Pavenor Optimizer\n"
            "Comment=Inicia com a sessão, sem abrir o navegador\n"
            "Exec=\"/opt/pavenor/pavenor\" --background\nTerminal=false\n");
  EXPECT_TRUE(os.directories.contains("/home/ana/.config/autostart"));
  EXPECT_EQ(call("GET").body, kOn);

  res = call("POST", R"({"enabled":false})");
  EXPECT_EQ(res.body, kOff);
  EXPECT_FALSE(os.files.contains(kDesktop));
  EXPECT_TRUE(os.runValues.empty());
}

TEST_F(ApiStartupTest, WindowsWritesAndRemovesTheRunValue) {
  os.system = "windows";
  os.exePath = std::string("C:\\Program Files\\Pavenor\\pavenor.exe");
  EXPECT_EQ(call("GET").body, kOff);
  EXPECT_EQ(call("POST", R"({"enabled":true})").body, kOn);
  EXPECT_EQ(os.runValues.at("PavenorOptimizer"),
            "\"C:\\Program Files\\Pavenor\\pavenor.exe\" --background");
  EXPECT_EQ(call("GET").body, kOn);
  EXPECT_EQ(call("POST", R"({"enabled":false})").body, kOff);
  EXPECT_FALSE(os.runValues.contains("PavenorOptimizer"));
  EXPECT_FALSE(os.files.contains(kDesktop));
}

// Read from the system every time: an entry for another copy of the program, or one the user
// hid, reads as off; turning the switch on writes it again for this one.
TEST_F(ApiStartupTest, AnEntryThatRunsSomethingElseReadsAsOff) {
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
    os.runValues.clear();
    os.files.erase(kDesktop);
    if (os.system == "windows") {
      os.runValues["PavenorOptimizer"] = k.entry;
    } else {
      os.files[kDesktop] = k.entry;
    }
    EXPECT_EQ(call("GET").body, kOff);
    EXPECT_EQ(call("POST", R"({"enabled":true})").body, kOn);
  }
}

TEST_F(ApiStartupTest, FailuresAndRefusalsLeaveNothingWritten) {
  const struct {
    std::string method;
    std::string body;
    int status;
    std::string text;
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
    EXPECT_FALSE(os.files.contains(kDesktop));
  }
  os.writeError = Error::system(5, "open: denied");
  auto res = call("POST", R"({"enabled":true})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Não foi possível alterar o início com o sistema: open: denied\n");
  os.system = "windows";
  os.registryError = Error::system(5, "Access is denied.");
  res = call("GET");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Não foi possível alterar o início com o sistema: Access is denied.\n");
  EXPECT_TRUE(os.runValues.empty());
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
    EXPECT_NE(entry->find("\n" + k.exec + "\n"), std::string::npos) << *entry;
  }
  EXPECT_FALSE(desktopEntry("/opt/a\nb"));

  testing::FakeOs os;
  EXPECT_FALSE(autostartFolder(os));
  os.environment["HOME"] = "/home/ana";
  EXPECT_EQ(autostartFolder(os).value_or(""), "/home/ana/.config/autostart");
  os.environment["XDG_CONFIG_HOME"] = "relative";
  EXPECT_EQ(autostartFolder(os).value_or(""), "/home/ana/.config/autostart");
  os.environment["XDG_CONFIG_HOME"] = "/cfg";
  EXPECT_EQ(autostartFolder(os).value_or(""), "/cfg/autostart");
}

}  // namespace
}  // namespace pavenor
