/*
 * Sends requests straight into the route handler, with no socket, and compares the status,
 * diagnostics, select and GPU replies with exact text. The fixture joins one logger, state and
 * controller over a single fake system, so whatever a test sets in the state or the fake is what
 * its next request meets. A status reply is kept and served again until the state lock is taken
 * for a possible change or the elevation differs, so a test that edits the state after a first
 * status request must do it under that lock. Counters on the fake show what equal replies cannot:
 * which requests listed the processes, and which built a status again.
 */
#include "web/api_read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "fakes/fake_os.h"
#include "sampling/monitor.h"
#include "support/common_values.h"
#include "web/routes.h"

namespace pavenor {
namespace {

using testing::kListener;
using testing::kPageFiles;
using testing::kToken;

// Full text of the refusal to select a PID. It travels with status 200 and "ok":false, not with an
// error status.
constexpr const char* kNotLive = "Processo não encontrado ou não identificado como LIVE Studio";

// Counts snapshots, to show which requests look at the process list.
class CountingOs : public testing::FakeOs {
 public:
  // Counted before the call is passed on, so an attempt that the fake makes fail counts too, and a
  // count of 0 means nothing was even tried.
  std::optional<std::vector<snapProc>> snapshot() override {
    ++snapshots;
    return FakeOs::snapshot();
  }
  // The name is part of the status body, so building one asks for it, while serving the kept bytes
  // does not. The method is const, which is why its counter has to be mutable.
  std::string systemName() const override {
    ++names;
    return FakeOs::systemName();
  }
  int snapshots = 0;
  mutable int names = 0;  // one per status reply built
};

// Every test gets a fresh state, fake and set of routes, so counters start at 0 and no status has
// been built when the test body begins.
class ApiReadTest : public ::testing::Test {
 protected:
  ApiReadTest() {
    // As start-up leaves the state.
    state.profile = AppliedProfile{kNoProfile, false, false};
    state.discordProfile = DiscordProfile{kDiscordMonitoring, false};
    // Makes the list present but empty, which is written as [] in the JSON; a list that was never
    // created is written as null.
    state.latest.Processes.emplace();
    const auto process = [](uint32_t pid, uint32_t parent, const char* name) {
      testing::FakeProcess p;
      p.pid = pid;
      p.parent = parent;
      p.name = name;
      return p;
    };
    // 400 and its child 410 bear the LIVE Studio name and can be selected. 1 and 500 exist but
    // must be refused, which tells "not LIVE Studio" apart from "not running".
    os.processes = {
        process(1, 0, "systemd"),
        process(400, 1, "TikTok LIVE Studio.exe"),
        process(410, 400, "TikTok LIVE Studio.exe"),
        process(500, 1, "Discord.exe"),
    };
  }

  // Builds a request that passes the guards: the token, the listener's own host and, for POST, the
  // JSON content type. What a test then sees refused is down to its method or body. Without a body
  // argument, the request's body stays as it was constructed.
  HttpResponse call(const std::string& method, const std::string& path,
                    std::optional<std::string> body = std::nullopt) {
    HttpRequest req;
    req.method = method;
    req.target = path;
    req.path = path;
    req.host = kListener;
    req.headers = {{"X-Pavenor-Token", kToken}};
    if (method == "POST") req.headers.emplace_back("Content-Type", "application/json");
    if (body) req.body = *body;
    HttpResponse res;
    routes(req, res);
    return res;
  }

  // Members are built in the order they are declared: the logger needs the fake, the controller
  // needs the state, the fake and the logger, and the routes need the controller and the tree.
  // Moving one above what it uses would pass on an object not yet built.
  CountingOs os;
  Logger log{os};
  State state{kToken, "/data"};
  Controller controller{state, os, log, 6};  // counted at start; the fake would now say 4
  FileTree tree{kPageFiles};
  Handler routes = buildRoutes(controller, tree, kListener);
};

// What the fixture's sample looks like before any measurement. The main process list is [] because
// the fixture creates it; Discord's is null because nothing has.
constexpr const char* kZeroMetrics =
    R"({"cpu":0,"ram":0,"ramUsedGB":0,"ramTotalGB":0,"liveCPU":0,"liveRAMMB":0,"livePID":0,)"
    R"("liveCount":0,"processes":[],)"
    R"("discord":{"running":false,"cpu":0,"ramMB":0,"count":0,"processes":null},)"
    R"("gpu":{"enabled":false,"available":false,"usage3d":0,"videoEncode":0,"message":""},)"
    R"("sampleTime":""})";

TEST_F(ApiReadTest, StatusBeforeTheFirstSample) {
  const auto res = call("GET", "/api/status");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  EXPECT_EQ(res.header("X-Frame-Options"), "DENY");
  // The body is compared whole, so the order of the members and the closing newline are fixed as
  // well. The 6 cores come from the number given to the controller.
  EXPECT_EQ(res.body, std::string(R"({"version":"1.2.0-beta","os":"linux","cores":6,)") +
                          R"("elevated":false,"metrics":)" + kZeroMetrics +
                          R"(,"profile":{"name":"Nenhum perfil ativo","boost":false,)"
                          R"("power":false},"hasBackup":false,)"
                          R"("discordProfile":{"name":"Monitoramento","lowPriority":false},)"
                          R"("hasDiscordBackup":false,"selected":0})"
                          "\n");
  EXPECT_EQ(os.snapshots, 0);  // status reports; it measures nothing
}

TEST_F(ApiReadTest, StatusCopiesTheStoredSampleAndState) {
  Metrics m;
  m.CPU = 12.5;
  m.LivePID = 400;
  m.LiveCount = 2;
  // The angle brackets are there for the escaping check at the end of this test.
  m.Processes = std::vector<ProcessInfo>{{400, "TikTok <LIVE> Studio.exe"}};
  m.Discord.Processes.emplace();
  m.GPU = GPUData{true, true, 42.5, 3, "ok", "2026-03-14T21:07:45-03:00"};
  m.SampleTime = "2026-03-14T21:07:45-03:00";
  // Set without the lock, which is enough here: no status has been built yet that could go stale,
  // and no other thread is running.
  state.latest = m;
  state.selected = 400;
  state.profile = AppliedProfile{"Live estável", true, true};
  state.discordProfile = DiscordProfile{"Chamada leve", true};
  os.isElevated = true;

  const auto body = call("GET", "/api/status").body;
  EXPECT_EQ(body, R"({"version":"1.2.0-beta","os":"linux","cores":6,"elevated":true,)"
                  R"("metrics":)" +
                      toJson(m) +
                      R"(,"profile":{"name":"Live estável","boost":true,"power":true},)"
                      R"("hasBackup":false,)"
                      R"("discordProfile":{"name":"Chamada leve","lowPriority":true},)"
                      R"("hasDiscordBackup":false,"selected":400})"
                      "\n");
  // The comparison above uses toJson() for the expected text too, so it would agree with itself on
  // wrong escaping. This one spells out the escaped form of < and >.
  EXPECT_NE(body.find(R"("name":"TikTok \u003cLIVE\u003e Studio.exe")"), std::string::npos);

  // Elevation is asked anew on every request.
  os.isElevated = false;
  EXPECT_NE(call("GET", "/api/status").body.find(R"("elevated":false)"), std::string::npos);
}

// The general flag is true when the journal holds a power plan or either list of priorities; the
// Discord flag looks at the second list alone. Discord priorities therefore raise both flags, LIVE
// Studio ones only the first, and a recorded time neither.
TEST_F(ApiReadTest, PendingChangesFromTheJournalMembers) {
  struct Case {
    const char* what;
    Journal journal;
    bool pending, discord;
  };
  // One entry serves both lists, since these flags depend on whether a list has entries.
  const BackupPriority entry{400, 133000000000000000ull, 0x20};
  const Case cases[] = {
      {"empty", {"", {}, {}, ""}, false, false},
      {"time of the first change alone", {"", {}, {}, "2026-03-14T21:07:45-03:00"}, false, false},
      {"power plan only", {"381b4222-f694-41f0-9685-ff5bb260df2e", {}, {}, ""}, true, false},
      {"LIVE Studio priorities only", {"", {entry}, {}, ""}, true, false},
      {"Discord priorities only", {"", {}, {entry}, ""}, true, true},
      {"everything", {"x", {entry}, {entry}, "t"}, true, true},
  };
  for (const auto& c : cases) {
    {
      // The inner block ends before the requests are made. They need the state lock on this same
      // thread and would block on it if it were still held.
      std::lock_guard lock(state.mu);  // as every change of the state is made
      state.journal = c.journal;
    }
    const auto status = call("GET", "/api/status").body;
    const auto diag = call("GET", "/api/diagnostics").body;
    const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    EXPECT_NE(status.find(R"("hasBackup":)" + flag(c.pending)), std::string::npos) << c.what;
    EXPECT_NE(status.find(R"("hasDiscordBackup":)" + flag(c.discord)), std::string::npos) << c.what;
    EXPECT_NE(diag.find(R"("backupPending":)" + flag(c.pending)), std::string::npos) << c.what;
  }
}

TEST_F(ApiReadTest, SelectALiveStudioProcess) {
  for (uint32_t pid : {400u, 410u}) {
    const auto res = call("POST", "/api/select", R"({"pid":)" + std::to_string(pid) + "}");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"ok\":true,\"message\":\"Processo selecionado\"}\n");
    EXPECT_EQ(state.selected, pid);
  }
  // One look at the process list for each selection, 2 in all: a PID is checked against the
  // processes running at that moment.
  EXPECT_EQ(os.snapshots, 2);
}

TEST_F(ApiReadTest, SelectZeroClearsWithoutLookingUpProcesses) {
  state.selected = 400;
  // Even with a process list that cannot be read, clearing the selection has to succeed.
  os.snapshotFails = true;
  const auto res = call("POST", "/api/select", R"({"pid":0})");
  EXPECT_EQ(res.body, "{\"ok\":true,\"message\":\"Processo selecionado\"}\n");
  EXPECT_EQ(state.selected, 0u);
  EXPECT_EQ(os.snapshots, 0);
  // A null body or a null PID means 0 as well.
  state.selected = 400;
  EXPECT_EQ(call("POST", "/api/select", "null").status, 200);
  EXPECT_EQ(state.selected, 0u);
  state.selected = 400;
  // The member name matches in capitals as well; taken as an unknown member it would have been
  // answered with 400.
  EXPECT_EQ(call("POST", "/api/select", R"({"PID":null})").status, 200);
  EXPECT_EQ(state.selected, 0u);
}

TEST_F(ApiReadTest, SelectRefusesWhatIsNotLiveStudio) {
  state.selected = 400;
  // Discord, an unrelated process, and the largest 32-bit PID, which is within the accepted range
  // but belongs to no process here. Each leaves the earlier selection of 400 in place.
  for (const char* body : {R"({"pid":500})", R"({"pid":1})", R"({"pid":4294967295})"}) {
    const auto res = call("POST", "/api/select", body);
    EXPECT_EQ(res.status, 200) << body;
    EXPECT_EQ(res.body, std::string("{\"ok\":false,\"message\":\"") + kNotLive + "\"}\n");
    EXPECT_EQ(state.selected, 400u);
  }
  os.snapshotFails = true;  // no snapshot: nothing can be confirmed
  // 410 is accepted when the list can be read, so it is the failed snapshot that refuses it here.
  EXPECT_NE(call("POST", "/api/select", R"({"pid":410})").body.find("\"ok\":false"),
            std::string::npos);
  EXPECT_EQ(state.selected, 400u);
}

// A body is checked to its end before anything is stored. {"pid":410}{} starts with a selection
// that would be valid, yet the text after it refuses the whole request and 400 stays selected;
// {"enabled":true} x does the same for the GPU switch.
TEST_F(ApiReadTest, RefusedBodiesChangeNothing) {
  state.selected = 400;
  state.gpu.Message = "antes";
  struct Case {
    const char* path;
    std::string body, error;
  };
  const Case cases[] = {
      {"/api/select", R"({"pid":-1})", "o campo \"pid\" deve ser um inteiro de 0 a 4294967295"},
      {"/api/select", R"({"pid":"12"})", "o campo \"pid\" deve ser um inteiro de 0 a 4294967295"},
      {"/api/select", R"({"pid":12,"name":"x"})", "campo desconhecido no corpo JSON: \"name\""},
      {"/api/select", R"({"pid":410}{})", "corpo JSON com dados extras"},
      {"/api/select", "", "corpo JSON vazio"},
      {"/api/gpu", R"({"enabled":"yes"})", "o campo \"enabled\" deve ser true ou false"},
      {"/api/gpu", R"({"enabled":true} x)", "corpo JSON com dados extras"},
      {"/api/gpu", R"({"enabled":true)", "corpo JSON incompleto"},
  };
  for (const auto& c : cases) {
    const auto res = call("POST", c.path, c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    // Refused bodies are answered in plain text, with the reason and a newline, unlike the JSON of
    // a refused selection.
    EXPECT_EQ(res.body, c.error + "\n");
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(state.selected, 400u);
  EXPECT_EQ(state.gpu.Message, "antes");
  EXPECT_FALSE(state.gpuEnabled);
}

TEST_F(ApiReadTest, GpuSwitchReplacesTheRecordAndLeavesTheRunningFlag) {
  // The record starts with old readings of 50 and 20 and an old time, so that anything carried
  // over into the new record would show.
  state.gpu = GPUData{false, true, 50, 20, "Leitura antiga", "2026-03-14T21:07:45-03:00"};
  state.gpuRunning = true;
  auto res = call("POST", "/api/gpu", R"({"enabled":true})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true,\"message\":\"Monitoramento GPU atualizado\"}\n");
  EXPECT_TRUE(state.gpuEnabled);
  EXPECT_EQ(state.gpu, (GPUData{true, false, 0, 0,
                                "Aguardando a próxima leitura WDDM (até 12 segundos).", ""}));
  // The flag belongs to a reading already under way. Switching the option, on or off, does not end
  // that reading, so the flag must survive both requests.
  EXPECT_TRUE(state.gpuRunning);

  res = call("POST", "/api/gpu", R"({"enabled":false})");
  EXPECT_EQ(res.body, "{\"ok\":true,\"message\":\"Monitoramento GPU atualizado\"}\n");
  EXPECT_FALSE(state.gpuEnabled);
  EXPECT_EQ(state.gpu, (GPUData{false, false, 0, 0, "Leitura opcional desativada", ""}));
  EXPECT_TRUE(state.gpuRunning);
  // The status shows the change only through the next stored sample.
  EXPECT_NE(call("GET", "/api/status").body.find(R"("message":"")"), std::string::npos);
}

TEST_F(ApiReadTest, DiagnosticsIsADownloadOfTheSameFacts) {
  state.latest.CPU = 33.3;
  // One second before the generatedAt expected below, so the time of the sample and the time of
  // the download cannot be mixed up unnoticed.
  state.latest.SampleTime = "2026-03-14T21:07:44-03:00";
  state.profile = AppliedProfile{"Live estável", false, true};
  const auto res = call("GET", "/api/diagnostics");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Disposition"), "attachment; filename=\"diagnostico_pavenor.json\"");
  EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  const std::string metrics = toJson(state.latest);
  EXPECT_EQ(res.body,
            R"({"appVersion":"1.2.0-beta","generatedAt":"2026-03-14T21:07:45-03:00",)"
            R"("system":"linux","logicalProcessors":6,"elevated":false,"snapshot":)" +
                metrics +
                R"(,"activeProfile":{"name":"Live estável","boost":false,"power":true},)"
                R"("backupPending":false,)"
                R"("discordProfile":{"name":"Monitoramento","lowPriority":false},)"
                R"("note":"Leitura de processo e sistema; não realiza engenharia reversa do )"
                R"(LIVE Studio nem mede FPS de jogo."})"
                "\n");
  // Both endpoints must give the same text for the sample, not merely the same values.
  EXPECT_NE(call("GET", "/api/status").body.find(R"("metrics":)" + metrics), std::string::npos);
}

// The status is built once per change: whatever changes the state, wherever, the next status
// shows it, and until then the same bytes are served again.
TEST_F(ApiReadTest, EveryKindOfChangeShowsInTheNextStatus) {
  os.directories.insert("/data");  // where the journal of changes is written
  // The monitor gets a runner that drops the function it is handed, so nothing goes on in the
  // background and the GPU case below still shows its waiting message after a sample.
  Monitor monitor{controller, [](std::function<void()>) {}};
  const auto post = [&](const char* path, const char* body) {
    EXPECT_EQ(call("POST", path, body).status, 200) << path;
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> shown;
  };
  // The order matters, because the cases share one state. The first sample sets the selection to
  // 400 and the next case moves it to 410; each restore undoes an apply made further up, the
  // Discord one first, so hasBackup turns false only at the last restore.
  const Case cases[] = {
      {"a stored sample",
       [&] { monitor.sampleOnce(); },
       {R"("sampleTime":"2026-03-14T21:07:45-03:00")", R"("selected":400)"}},
      {"a selection", [&] { post("/api/select", R"({"pid":410})"); }, {R"("selected":410)"}},
      {"the GPU switch, through the next sample",
       [&] {
         post("/api/gpu", R"({"enabled":true})");
         monitor.sampleOnce();
       },
       {R"("gpu":{"enabled":true,"available":false,"usage3d":0,"videoEncode":0,)"
        R"("message":"Aguardando a próxima leitura WDDM (até 12 segundos)."})"}},
      {"a profile applied",
       [&] { post("/api/apply", R"({"name":"Personalizado","boost":true,"power":false})"); },
       {R"("profile":{"name":"Personalizado","boost":true,"power":false},"hasBackup":true)"}},
      {"a Discord mode applied",
       [&] { post("/api/discord/apply", R"({"name":"Gaming","lowPriority":true})"); },
       {R"("discordProfile":{"name":"Gaming","lowPriority":true},"hasDiscordBackup":true)"}},
      {"the Discord mode restored",
       [&] { post("/api/discord/restore", ""); },
       {R"("discordProfile":{"name":"Monitoramento","lowPriority":false},)"
        R"("hasDiscordBackup":false)"}},
      {"the profile restored",
       [&] { post("/api/restore", ""); },
       {R"("profile":{"name":"Nenhum perfil ativo","boost":false,"power":false},)"
        R"("hasBackup":false)"}},
      {"any change under the lock",
       [&] {
         // Taking the lock for a change is what makes the kept status out of date; the assignment
         // alone does not announce itself.
         std::lock_guard lock(state.mu);
         state.latest.CPU = 77;
       },
       {R"("cpu":77,)"}},
      {"elevation, asked of the system", [&] { os.isElevated = true; }, {R"("elevated":true)"}},
  };
  for (const auto& c : cases) {
    // Asked for twice, to show the bytes are stable while nothing changes. Each expected part must
    // also be missing from this earlier body, or finding it afterwards would prove nothing about
    // the change.
    const std::string before = call("GET", "/api/status").body;
    EXPECT_EQ(call("GET", "/api/status").body, before) << c.what;
    c.change();
    const std::string after = call("GET", "/api/status").body;
    for (const auto& part : c.shown) {
      EXPECT_EQ(before.find(part), std::string::npos) << c.what << ": " << part;
      EXPECT_NE(after.find(part), std::string::npos) << c.what << ": " << part;
    }
  }
}

TEST_F(ApiReadTest, StatusIsBuiltOnceUntilTheStateChanges) {
  const std::string first = call("GET", "/api/status").body;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("GET", "/api/status").body, first);
  // Four requests so far and one build. Equal bodies alone could not tell a kept reply from one
  // built again to the same text.
  EXPECT_EQ(os.names, 1);
  // Readings that change nothing leave it built: a refused request, or the lock held to read.
  EXPECT_EQ(call("POST", "/api/status").status, 405);
  { StateReadLock read(state.mu); }
  EXPECT_EQ(call("GET", "/api/status").body, first);
  EXPECT_EQ(os.names, 1);
  // Holding the lock for a possible change, even one that leaves the same values, builds it
  // again: to the same bytes.
  { std::lock_guard lock(state.mu); }
  EXPECT_EQ(call("GET", "/api/status").body, first);
  EXPECT_EQ(os.names, 2);
}

TEST_F(ApiReadTest, EachEndpointRequiresItsMethod) {
  const std::pair<const char*, const char*> wrong[] = {
      {"POST", "/api/status"},
      {"POST", "/api/diagnostics"},
      {"GET", "/api/select"},
      {"GET", "/api/gpu"},
  };
  for (const auto& [method, path] : wrong) {
    // Token and host are in order, and so is the content type on the POSTs, so the 405 is about
    // the method.
    const auto res = call(method, path, "{}");
    EXPECT_EQ(res.status, 405) << method << " " << path;
    EXPECT_EQ(res.body, "Método inválido\n");
  }
}

TEST_F(ApiReadTest, RefusalsDoNotWaitForTheStateLock) {
  // While a sample or a tuning operation holds the lock, a refused request is still answered.
  std::unique_lock held(state.mu);
  // The requests run on a thread of their own so that this one stays free to release the lock.
  // std::launch::async is needed: a deferred task would start only at get(), and wait_for() would
  // never report it ready.
  auto answered = std::async(std::launch::async, [&] {
    std::vector<int> statuses;
    statuses.push_back(call("POST", "/api/select", R"({"pid":-1})").status);
    statuses.push_back(call("POST", "/api/gpu", "[]").status);
    statuses.push_back(call("POST", "/api/status").status);
    return statuses;
  });
  // The 20 seconds are a limit for a request that hangs; a passing run goes on as soon as the
  // three answers are in.
  const bool ready = answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // The future's destructor waits for its task, and it runs before the destructor of the lock
  // declared above it. Leaving through the failed ASSERT with the lock still held would therefore
  // hang the test.
  held.unlock();  // a failing case must not leave the request blocked forever
  ASSERT_TRUE(ready);
  EXPECT_EQ(answered.get(), (std::vector<int>{400, 400, 405}));
}

}  // namespace
}  // namespace pavenor
