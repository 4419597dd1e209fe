// Ending the program: once exit's restoration succeeded (or the system ends it), no endpoint may
// change a setting again, so nothing is left changed when the process is gone.
#include "tuning/closing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/fake_os.h"
#include "support/common_values.h"
#include "support/scripted_powercfg.h"
#include "web/routes.h"

namespace pavenor {
namespace {

using testing::kAbove;
using testing::kBelow;
using testing::kListener;
using testing::kNormal;
using testing::kPageFiles;
using testing::kStatePath;
using testing::kToken;

using testing::FakeOs;
using testing::FakeProcess;
using testing::Powercfg;

constexpr const char* kClosingRefusal =
    "O programa está encerrando; nenhuma alteração foi feita.\n";
constexpr uint64_t kLiveStarted = 130000000000000400ull;

// The fake system with a followed LIVE Studio and a Discord at normal priority; no powercfg, so
// only priorities change.
class Closing : public ::testing::Test {
 protected:
  Closing() {
    os.directories.insert("/data");
    state.profile = AppliedProfile{kNoProfile, false, false};
    state.discordProfile = DiscordProfile{kDiscordMonitoring, false};
    state.latest.Processes.emplace();
    state.selected = 400;
    add(400, "TikTok LIVE Studio.exe", kLiveStarted);
    add(500, "Discord.exe", 130000000000000500ull);
  }

  // A successful exit fires the stop signal from a task of its own 250 ms later; the state
  // must outlive it.
  ~Closing() override {
    if (exitAnswered)
      state.stop.waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  }

  void add(uint32_t pid, const char* name, uint64_t creation) {
    FakeProcess p;
    p.pid = pid;
    p.parent = 1;
    p.name = name;
    p.creation = creation;
    p.priority = kNormal;
    os.processes.push_back(p);
  }

  HttpResponse post(const std::string& path, const std::string& body = "{}") {
    HttpRequest req;
    req.method = "POST";
    req.target = req.path = path;
    req.host = kListener;
    req.headers = {{"X-Pavenor-Token", kToken}, {"Content-Type", "application/json"}};
    req.body = body;
    HttpResponse res;
    routes(req, res);
    if (path == "/api/exit" && res.body.find(R"("ok":true)") != std::string::npos) {
      exitAnswered = true;
    }
    return res;
  }

  std::pair<uint32_t, uint32_t> priorities() {
    return {os.find(400)->priority, os.find(500)->priority};
  }

  FakeOs os;
  Logger log{os};
  State state{kToken, "/data"};
  Controller controller{state, os, log, 4};
  FileTree tree{kPageFiles};
  Handler routes = buildRoutes(controller, tree, kListener);
  std::atomic<bool> exitAnswered{false};
};

struct Request {
  const char* path;
  const char* body;
};
const Request kTuningRequests[] = {
    {"/api/apply", R"({"name":"Personalizado","boost":true,"power":false})"},
    {"/api/discord/apply", R"({"name":"Gaming","lowPriority":true})"},
    {"/api/restore", "{}"},
    {"/api/discord/restore", "{}"},
};

TEST_F(Closing, AfterASuccessfulExitEveryTuningEndpointRefusesAndChangesNothing) {
  ASSERT_EQ(post("/api/apply", kTuningRequests[0].body).status, 200);
  ASSERT_EQ(priorities().first, kAbove);

  const HttpResponse exit = post("/api/exit");
  EXPECT_EQ(exit.body, R"({"ok":true,"message":"Configurações restauradas. Painel encerrando."})"
                       "\n");
  ASSERT_EQ(priorities(), std::make_pair(kNormal, kNormal));
  ASSERT_FALSE(os.files.contains(kStatePath));

  for (const auto& r : kTuningRequests) {
    const HttpResponse res = post(r.path, r.body);
    EXPECT_EQ(res.status, 409) << r.path;
    EXPECT_EQ(res.body, kClosingRefusal) << r.path;
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8") << r.path;
  }
  EXPECT_EQ(priorities(), std::make_pair(kNormal, kNormal));
  EXPECT_FALSE(os.files.contains(kStatePath));
  EXPECT_FALSE(state.journal.pending());

  // A second exit still restores and answers as the first did.
  EXPECT_EQ(post("/api/exit").body, exit.body);
  // Validation still comes first: a refused body is a 400 whatever the program's state.
  EXPECT_EQ(post("/api/apply", R"({"name":"x"})").status, 400);
}

TEST_F(Closing, AFailedExitKeepsTheEndpointsWorking) {
  // A change that cannot be undone: the recorded class cannot be set back.
  os.find(400)->priority = kAbove;
  os.find(400)->setPriorityError = 5;
  state.journal.Priorities = {{400, kLiveStarted, kNormal}};
  const HttpResponse exit = post("/api/exit");
  EXPECT_NE(exit.body.find(R"("ok":false)"), std::string::npos) << exit.body;
  EXPECT_FALSE(state.closing);

  const HttpResponse discord = post(kTuningRequests[1].path, kTuningRequests[1].body);
  EXPECT_EQ(discord.status, 200) << discord.body;
  EXPECT_EQ(os.find(500)->priority, kBelow);
}

TEST_F(Closing, TheSystemsEndClosesEvenWhenSomethingStaysRecorded) {
  os.find(400)->priority = kAbove;
  os.find(400)->setPriorityError = 5;
  state.journal.Priorities = {{400, kLiveStarted, kNormal}};
  os.files[kStatePath] = "recorded";

  EXPECT_FALSE(restoreAndClose(controller, CloseWhen::Always));
  EXPECT_TRUE(state.closing);
  EXPECT_EQ(state.journal.Priorities, (std::vector<BackupPriority>{{400, kLiveStarted, kNormal}}));
  EXPECT_NE(os.files[kStatePath].find("\"pid\": 400"), std::string::npos) << os.files[kStatePath];
  EXPECT_EQ(post("/api/apply", kTuningRequests[0].body).status, 409);
}

// A client applying in a loop while another asks to exit: whatever the interleaving, once the
// exit has answered ok, nothing it restored is changed again, and the last apply (sent after
// the exit answered) is refused.
// The record of the running live names who put everything back: the panel, the icon, the exit.
TEST_F(Closing, EveryRestorationTellsTheRecordWhoAskedForIt) {
  std::vector<std::string> events;
  state.liveEvent = [&events](std::string_view kind, std::string_view text) {
    events.push_back(std::string(kind) + ": " + std::string(text));
  };
  const std::string restored =
      "restore: Perfil \u201cNenhum perfil ativo\u201d e modo do Discord \u201cMonitoramento\u201d "
      "restaurados ";
  EXPECT_EQ(post("/api/restore").status, 200);
  {
    std::lock_guard lock(state.mu);
    EXPECT_TRUE(restoreByHand(controller, TunedBy::Icon).OK);
  }
  EXPECT_TRUE(restoreAndClose(controller, CloseWhen::Restored));
  const std::vector<std::string> expected = {restored + "pelo painel (ok)",
                                             restored + "pelo \u00edcone (ok)",
                                             restored + "ao encerrar (ok)"};
  EXPECT_EQ(events, expected);
}

TEST_F(Closing, AnApplyRacingWithExitNeverLeavesAChange) {
  std::atomic<bool> exited{false};
  std::atomic<int> rounds{0};
  std::thread client([&] {
    for (bool last = false; !last;) {
      last = exited.load();
      const HttpResponse live = post(kTuningRequests[0].path, kTuningRequests[0].body);
      const HttpResponse discord = post(kTuningRequests[1].path, kTuningRequests[1].body);
      ++rounds;
      if (last) {
        EXPECT_EQ(live.status, 409);
        EXPECT_EQ(discord.status, 409);
      }
    }
  });
  while (rounds.load() < 3) std::this_thread::yield();
  const HttpResponse exit = post("/api/exit");
  exited = true;
  client.join();
  EXPECT_NE(exit.body.find(R"("ok":true)"), std::string::npos) << exit.body;
  EXPECT_EQ(priorities(), std::make_pair(kNormal, kNormal));
  EXPECT_FALSE(state.journal.pending());
  // Restoring Discord may leave the file with the time of the last record, never an entry.
  EXPECT_EQ(os.files[kStatePath].find("\"pid\""), std::string::npos) << os.files[kStatePath];
}

// The end the system asks for within a time limit, with High performance on, the followed LIVE
// Studio above normal and both recorded: what runs, in which order, and what the journal keeps.
class EndWithinLimit : public Closing {
 protected:
  EndWithinLimit() {
    if (auto sink = os.openAppend(kLogPath)) log.attach(std::move(*sink));
    os.childHandler = [this](const std::string& program, const std::vector<std::string>& args) {
      runs.push_back(program + " " + args.at(0) + (args.size() > 1 ? " " + args[1] : ""));
      if (program == "powercfg.exe" && args[0] == "/setactive" && plan.active == kHigh) {
        priorityWhenPlanSet = os.find(400)->priority;
      }
      return plan.run(args);
    };
    plan.active = kHigh;
    os.find(400)->priority = kAbove;
    state.journal.OriginalPower = testing::kBalanced;
    state.journal.Priorities = {{400, kLiveStarted, kNormal}};
    os.files[kStatePath] = "recorded";
  }

  static constexpr const char* kHigh = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";
  static constexpr const char* kLogPath = "/data/pavenor.log";
  Powercfg plan;
  std::vector<std::string> runs;
  uint32_t priorityWhenPlanSet = 0;
};

TEST_F(EndWithinLimit, EachKindPutsEverythingBackInItsOrder) {
  struct Case {
    EndKind kind;
    std::vector<std::string> runs;
    uint32_t
        priorityWhenPlanSet;  // the plan first at the end of a session, the priority first else
  };
  const std::string set = std::string("powercfg.exe /setactive ") + testing::kBalanced;
  const Case cases[] = {
      {EndKind::SessionEnding, {set}, kAbove},
      {EndKind::ProgramClosed, {"powercfg.exe /getactivescheme", set}, kNormal},
      {EndKind::Asked, {"powercfg.exe /getactivescheme", set}, kNormal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    plan.active = kHigh;
    os.find(400)->priority = kAbove;
    state.journal.OriginalPower = testing::kBalanced;
    state.journal.Priorities = {{400, kLiveStarted, kNormal}};
    state.closing = false;
    runs.clear();

    std::vector<std::string> events;
    state.liveEvent = [&events](std::string_view, std::string_view text) {
      events.emplace_back(text);
    };
    closeForEnd(controller, c.kind);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].ends_with("restaurados ao encerrar (ok)")) << events[0];
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(priorityWhenPlanSet, c.priorityWhenPlanSet);
    EXPECT_EQ(plan.active, testing::kBalanced);
    EXPECT_EQ(os.find(400)->priority, kNormal);
    EXPECT_FALSE(state.journal.pending());
    EXPECT_FALSE(os.files.contains(kStatePath));
    EXPECT_TRUE(state.closing);
  }
}

TEST_F(EndWithinLimit, APlanThatCannotBeSetAtTheEndOfTheSessionIsTriedOnceAndStaysRecorded) {
  plan.failures["/setactive"] = ChildResult{false, 1, ""};
  closeForEnd(controller, EndKind::SessionEnding);
  EXPECT_EQ(runs,
            std::vector<std::string>{std::string("powercfg.exe /setactive ") + testing::kBalanced});
  EXPECT_EQ(os.find(400)->priority, kNormal);  // the priorities are still put back
  EXPECT_EQ(state.journal.OriginalPower, testing::kBalanced);
  EXPECT_TRUE(state.journal.Priorities.empty());
  EXPECT_NE(os.files[kStatePath].find(testing::kBalanced), std::string::npos);
  EXPECT_TRUE(state.closing);
}

// A tuning operation holds the state lock past the limit: the end gives up, touches nothing,
// and says so; an apply still running sees the end and leaves the plan alone.
TEST_F(EndWithinLimit, ABusyStateIsWaitedForWithinTheLimitOnly) {
  for (EndKind kind : {EndKind::SessionEnding, EndKind::ProgramClosed}) {
    SCOPED_TRACE(static_cast<int>(kind));
    state.ending = false;
    std::atomic<bool> held{false}, done{false};
    std::thread busy([&] {
      std::lock_guard lock(state.mu);
      held = true;
      while (!done) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    const auto before = os.monotonic;
    EXPECT_TRUE(changesPending(state));
    closeForEnd(controller, kind);
    done = true;
    busy.join();
    EXPECT_GE(os.monotonic - before, kEndLockWait);
    EXPECT_LT(os.monotonic - before, kEndLockWait + std::chrono::milliseconds(100));
    EXPECT_TRUE(runs.empty());
    EXPECT_TRUE(state.ending);
    EXPECT_FALSE(state.closing);
    EXPECT_EQ(os.files[kStatePath], "recorded");
    EXPECT_EQ(plan.active, kHigh);
  }
  EXPECT_NE(os.files[kLogPath].find("end of session: state busy, changes left in the journal"),
            std::string::npos);
}

TEST_F(EndWithinLimit, AnApplyInProgressLeavesThePlanAloneOnceTheEndIsAnnounced) {
  plan.active = testing::kBalanced;
  state.journal = Journal{};
  os.find(400)->priority = kNormal;
  // The end is announced while the apply reads the plan list.
  plan.failures.clear();
  os.childHandler = [this](const std::string&, const std::vector<std::string>& args) {
    runs.push_back(args.at(0));
    if (args[0] == "/list") state.ending = true;
    return plan.run(args);
  };
  const HttpResponse res =
      post("/api/apply", R"({"name":"Live estável","boost":true,"power":true})");
  EXPECT_NE(res.body.find("O programa está encerrando; plano de energia não alterado."),
            std::string::npos)
      << res.body;
  EXPECT_EQ(runs, (std::vector<std::string>{"/getactivescheme", "/list"}));
  EXPECT_EQ(plan.active, testing::kBalanced);
  EXPECT_TRUE(state.journal.OriginalPower.empty());

  // Announced before the apply starts: not one powercfg run.
  runs.clear();
  EXPECT_NE(post("/api/apply", R"({"name":"Live estável","boost":true,"power":true})")
                .body.find("plano de energia não alterado"),
            std::string::npos);
  EXPECT_TRUE(runs.empty());
}

TEST_F(EndWithinLimit, SomethingIsPendingWhileTheJournalHoldsAChange) {
  EXPECT_TRUE(changesPending(state));
  state.journal = Journal{};
  EXPECT_FALSE(changesPending(state));
  state.journal.DiscordPriorities = {{500, 130000000000000500ull, kNormal}};
  EXPECT_TRUE(changesPending(state));
}

}  // namespace
}  // namespace pavenor
