// The automatic mode driven by the monitor's samples, through the fake system.
#include "tuning/auto_mode.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/journal.h"
#include "fakes/fake_os.h"
#include "record/live_recorder.h"
#include "sampling/monitor.h"
#include "support/common_values.h"
#include "support/scripted_powercfg.h"
#include "tuning/auto_settings.h"
#include "tuning/power.h"
#include "tuning/profiles.h"

namespace pavenor {
namespace {

using testing::kAbove;
using testing::kBelow;
using testing::kNormal;

using testing::kBalanced;
// The pid also fixes the creation time that add() gives Discord, 130000000000000000 + 500, which
// expectApplied spells out as 130000000000000500.
constexpr uint32_t kDiscord = 500;
constexpr const char* kApplyLine =
    "automatic mode, profile Live estável: Perfil Live estável aplicado. Ajustes reversíveis "
    "registrados.";
constexpr const char* kRestoreLine =
    "automatic mode, restore all: Configurações do LIVE Studio, energia e Discord restauradas.";

// The path under test: monitor.sampleOnce() reads the fake processes and hands its metrics to
// mode.observe(), which only queues tasks; runWorker() then runs them against c. Because the two
// halves are separate calls, a test can step in between a decision and its execution.
class AutoModeTest : public ::testing::Test {
 public:
  AutoModeTest() {
    os.directories.insert("/data");
    // Child processes started through the fake system are answered by the scripted powercfg from
    // their arguments alone, so power.active and power.setCalls show what the code under test did
    // to the power plan.
    os.childHandler = [this](const std::string&, const std::vector<std::string>& args) {
      return power.run(args);
    };
    state.profile = AppliedProfile{kNoProfile, false, false};
    state.discordProfile = DiscordProfile{kDiscordMonitoring, false};
    // Cuts 20 characters in front and one at the end: a line of 50 characters leaves 29. substr
    // throws if a line has fewer than 20.
    log.attach([this](const std::string& line) {
      // Without the time stamp and the line break.
      lines.push_back(line.substr(20, line.size() - 21));
    });
    add(kDiscord, "Discord.exe");
    changeAutoSettings(state, AutoSettings{true, {"Live estável", true, true}, {"Gaming", true}});
  }

  // The creation time is derived from the pid, so the journal entries a test expects can be
  // written down as constants. Nothing checks for a pid already in the list.
  void add(uint32_t pid, const std::string& name) {
    testing::FakeProcess p;
    p.pid = pid;
    p.parent = 1;
    p.name = name;
    p.creation = 130000000000000000ull + pid;
    os.processes.push_back(p);
  }
  void startLive(uint32_t pid) { add(pid, "TikTok LIVE Studio.exe"); }
  // A pid that is not in the list is no error; the first round of the table test below relies on
  // that.
  void end(uint32_t pid) {
    std::erase_if(os.processes, [&](const testing::FakeProcess& p) { return p.pid == pid; });
  }
  // The process must still be in the list, since the result of find() is dereferenced unchecked.
  // That is why tests leave ended pids out of expectRestored.
  uint32_t priority(uint32_t pid) { return os.find(pid)->priority; }

  // One sample, then whatever the automatic mode queued, as its worker would run it.
  void sample() {
    monitor.sampleOnce();
    runWorker();
  }
  // Runs tasks in the order they were queued, until none is left. Each is moved out and erased
  // before it is called, because a task may queue another and so change the vector under its own
  // feet.
  void runWorker() {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.erase(tasks.begin());
      task();
    }
  }
  void expectApplied(uint32_t pid) {
    EXPECT_EQ(priority(pid), kAbove);
    EXPECT_EQ(priority(kDiscord), kBelow);
    EXPECT_EQ(power.active, kHighPerformanceGUID);
    // Also holds after a second application on top of the first: the journal must keep the plan
    // from before the automatic mode, not the high performance plan that it set itself.
    EXPECT_EQ(state.journal.OriginalPower, kBalanced);
    EXPECT_EQ(state.journal.DiscordPriorities,
              (std::vector<BackupPriority>{{kDiscord, 130000000000000500ull, kNormal}}));
    // The journal on disk must match the one in memory; at() throws if it was never written.
    EXPECT_EQ(os.files.at("/data/state.json"), journalText(state.journal));
  }
  // Takes the LIVE Studio processes that are still running; an empty list means that all of them
  // have ended, and only Discord, the power plan and the journal are checked.
  void expectRestored(std::initializer_list<uint32_t> pids) {
    for (uint32_t pid : pids) EXPECT_EQ(priority(pid), kNormal) << pid;
    EXPECT_EQ(priority(kDiscord), kNormal);
    EXPECT_EQ(power.active, kBalanced);
    EXPECT_FALSE(state.journal.pending());
    EXPECT_EQ(os.files.at("/data/state.json"), journalText(state.journal));
  }

  // Members are built in this order: log needs os, c needs state, os and log, and mode and monitor
  // need c. The constructor's body runs after all of them exist.
  testing::FakeOs os;
  testing::Powercfg power;
  Logger log{os};
  State state{"t", "/data"};
  Controller c{state, os, log, 4};
  std::vector<std::function<void()>> tasks;
  std::vector<std::string> lines;
  AutoMode mode{c, [this](std::function<void()> task) { tasks.push_back(std::move(task)); }};
  // The sample's flag is ignored here; only the test with the recorder of lives passes it on.
  Monitor monitor{c, [](std::function<void()>) {},
                  [this](const Metrics& m, bool) { mode.observe(m); }};
};

TEST_F(AutoModeTest, AppliesWhenLiveStudioAppearsAndRestoresWhenItEnds) {
  sample();
  EXPECT_TRUE(tasks.empty());
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(priority(kDiscord), kNormal);

  startLive(400);
  sample();
  expectApplied(400);
  EXPECT_EQ(state.journal.Priorities,
            (std::vector<BackupPriority>{{400, 130000000000000400ull, kNormal}}));
  EXPECT_EQ(state.profile, (AppliedProfile{"Live estável", true, true}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       kApplyLine,
                       "automatic mode, Discord mode Gaming: Modo Gaming aplicado em 1 "
                       "processo(s) do Discord; 0 já estavam com prioridade baixa. Teste o "
                       "áudio da call e restaure se houver cortes."}));

  // Further samples of the same live change nothing.
  const auto setCalls = power.setCalls;
  sample();
  // The whole list of calls is compared, so setting the same plan a second time would fail too.
  EXPECT_EQ(power.setCalls, setCalls);
  EXPECT_EQ(lines.size(), 2u);

  end(400);
  sample();
  expectRestored({});
  EXPECT_EQ(lines.back(), kRestoreLine);
  // Two lines from the start, one for the profile and one for the Discord mode, and a single one
  // for the restore of both.
  EXPECT_EQ(lines.size(), 3u);
  sample();
  EXPECT_EQ(lines.size(), 3u);
}

// No earlier sample has seen the system without LIVE Studio, so applying must not depend on having
// watched it appear.
TEST_F(AutoModeTest, LiveStudioAlreadyRunningAtStartUpIsTunedByTheFirstSample) {
  startLive(400);
  sample();
  expectApplied(400);
}

TEST_F(AutoModeTest, SwitchedOffItDoesNothingAndSwitchedOnDuringALiveItAppliesAtTheNextSample) {
  changeAutoSettings(state, AutoSettings{});
  startLive(400);
  sample();
  end(400);
  sample();
  startLive(401);
  sample();
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(power.setCalls.empty());
  EXPECT_EQ(priority(401), kNormal);
  // While switched off, not even a journal is written.
  EXPECT_FALSE(os.files.contains("/data/state.json"));

  // Process 401 was already seen by the sample before, so the switch alone, without a new start,
  // has to lead to an application.
  changeAutoSettings(state, AutoSettings{true, {"Live estável", true, true}, {"Gaming", true}});
  sample();
  expectApplied(401);
}

TEST_F(AutoModeTest, ARestoreByHandDuringALiveWinsUntilLiveStudioStartsAgain) {
  startLive(400);
  sample();
  expectApplied(400);

  // A restore by hand has two parts: the note for the automatic mode, then the undoing itself.
  noteManualRestore(state);
  ASSERT_TRUE(restoreAll(c).OK);
  // Counted after the restore, so that whatever it logged itself is not taken for work of the
  // automatic mode.
  const size_t logged = lines.size();
  const auto runs = power.setCalls;
  sample();
  // A sample without a process list says nothing of LIVE Studio: no end of this live.
  os.snapshotFails = true;
  sample();
  os.snapshotFails = false;
  sample();
  EXPECT_EQ(power.setCalls, runs);
  // Even another instance taking over belongs to the same live.
  end(400);
  // Both changes fall between two samples, so no sample sees LIVE Studio absent and the hold stays
  // in force.
  startLive(401);
  sample();
  expectRestored({401});
  EXPECT_EQ(lines.size(), logged);

  // This time a sample does find no LIVE Studio, which ends the live and with it the hold; 402
  // then counts as a new start.
  end(401);
  sample();  // the restore at the end finds nothing to undo
  startLive(402);
  sample();
  expectApplied(402);
}

TEST_F(AutoModeTest, AnInstanceReplacedByAnotherGetsTheProfileAndBothAreRestored) {
  startLive(400);
  sample();
  expectApplied(400);

  // The second instance starts before the first ends, within one sample.
  startLive(401);
  end(400);
  sample();
  // The journal must still give Discord's priority as normal and the plan as balanced, although
  // the first application had already changed both: a second one must not record the tuned values
  // as the originals.
  expectApplied(401);
  // Two lines for each of the two applications; no restore is logged between them.
  EXPECT_EQ(lines.size(), 4u);

  end(401);
  sample();
  expectRestored({});
  EXPECT_EQ(lines.back(), kRestoreLine);
}

// Each case lets one sample queue an application, changes the situation before the worker runs,
// then checks that the queued task has no effect.
TEST_F(AutoModeTest, OnlyTheLatestChangeRunsAndARestoreByHandDropsAQueuedApply) {
  struct Case {
    const char* name;
    std::function<void(AutoModeTest&)> beforeWorker;
  };
  const Case cases[] = {
      {"LIVE Studio gone again before the worker ran",
       [](AutoModeTest& t) {
         t.end(400);
         t.monitor.sampleOnce();
       }},
      {"restored by hand before the worker ran",
       [](AutoModeTest& t) {
         noteManualRestore(t.state);
         (void)restoreAll(t.c);
       }},
      {"switched off before the worker ran",
       [](AutoModeTest& t) { changeAutoSettings(t.state, AutoSettings{}); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The cases share one fixture, so each round first closes the live of the round before.
    // Without this a restore by hand would still hold in the next case.
    end(400);
    monitor.sampleOnce();
    runWorker();
    power.setCalls.clear();

    startLive(400);
    monitor.sampleOnce();
    // Proves that the application was really queued; otherwise the checks below would pass without
    // testing anything.
    ASSERT_EQ(tasks.size(), 1u);
    k.beforeWorker(*this);
    runWorker();
    EXPECT_TRUE(power.setCalls.empty());
    EXPECT_NE(priority(kDiscord), kBelow);
    // lines is not cleared between rounds, so this covers the earlier cases as well.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kApplyLine), 0);
    EXPECT_EQ(state.autoTrack.Running, false);
    // The last case switches the mode off; every round has to start with it on.
    changeAutoSettings(state, AutoSettings{true, {"Live estável", true, true}, {"Gaming", true}});
  }
}

// Wired as the program wires it, the record of lives sees the sample that ends a live before
// the restore that this sample starts has run: the restore is still one of that live's events.
TEST_F(AutoModeTest, TheRestoreAtTheEndOfALiveIsRecordedInIt) {
  LiveRecorder lives{os, log, "/data"};
  state.liveEvent = [&lives](std::string_view kind, std::string_view text) {
    lives.note(kind, text);
  };
  // Separate from liveEvent because a restore runs once the live is already closed, when it can
  // only be added to a finished record.
  state.liveEndedEvent = [&lives](std::string_view kind, std::string_view text) {
    lives.noteEnded(kind, text);
  };
  // Replaces the fixture's monitor, which feeds the mode alone. Both observers run inside
  // sampleOnce(), before runWorker(), so at the first sample the recorder is still given the
  // profile name from before the application.
  Monitor recorded{c, [](std::function<void()>) {},
                   [&](const Metrics& m, bool fromSnapshot) {
                     mode.observe(m);
                     lives.observe(m, fromSnapshot, state.profile.Name);
                   }};
  startLive(400);
  recorded.sampleOnce();
  runWorker();
  end(400);
  recorded.sampleOnce();
  runWorker();
  expectRestored({});

  const auto listed = lives.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].Head.Running);
  const auto live = lives.find(listed[0].Head.Id);
  ASSERT_TRUE(live);
  std::vector<std::string> events;
  for (const LiveEvent& e : live->Events) events.push_back(e.Kind + ": " + e.Text);
  const std::string restored =
      "restore: Perfil \u201cLive est\u00e1vel\u201d e modo do Discord \u201cGaming\u201d "
      "restaurados pelo modo autom\u00e1tico (ok)";
  EXPECT_EQ(events, (std::vector<std::string>{
                        "profile: Perfil \u201cLive est\u00e1vel\u201d aplicado pelo modo "
                        "autom\u00e1tico (ok)",
                        "discord: Modo do Discord \u201cGaming\u201d aplicado pelo modo "
                        "autom\u00e1tico (ok)",
                        restored}));
  // The late event must reach the file too, not just the record in memory. The text is searched as
  // raw UTF-8, so an escaped accent would not match.
  const std::string file = os.files.at("/data/lives/" + listed[0].Head.Id + ".json");
  EXPECT_NE(file.find("restaurados pelo modo autom\u00e1tico (ok)"), std::string::npos) << file;
}

TEST_F(AutoModeTest, EachOutcomeIsLoggedWithItsWarning) {
  power.failures["/getactivescheme"] = ChildResult{false, 1, "boom"};
  // Error 5 is Windows' access denied, hence the words looked for in the second line.
  os.find(kDiscord)->setPriorityError = 5;
  startLive(400);
  sample();
  // Both lines are there: failing to read the power plan does not keep the Discord step from
  // running.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "automatic mode, profile Live estável: Perfil aplicado com limitações. Não foi "
            "possível consultar o plano de energia atual.");
  EXPECT_TRUE(lines[1].starts_with("automatic mode, Discord mode Gaming: ")) << lines[1];
  EXPECT_NE(lines[1].find("acesso negado"), std::string::npos) << lines[1];
}

// ---- the setting on disk ----

class SettingsFile : public AutoModeTest {};

TEST_F(SettingsFile, MissingMeansTheDefaultsSilently) {
  // Differs from the default, so the test fails if loadSettings leaves the old settings alone when
  // there is no file.
  state.autoSettings.Enabled = true;
  loadSettings(c);
  EXPECT_EQ(state.autoSettings, AutoSettings{});
  EXPECT_EQ(toJson(state.autoSettings),
            R"({"enabled":false,"profile":{"name":"Live estável","boost":true,"power":true},)"
            R"("discord":{"name":"Monitoramento","lowPriority":false}})");
  EXPECT_TRUE(lines.empty());
}

TEST_F(SettingsFile, SavedThroughATemporaryFileAndReadBack) {
  const AutoSettings s{true, {"Personalizado", false, true}, {"Streaming", false}};
  // Called at the moment of the replacement, when the temporary file must already hold the
  // complete text: settings.json is never seen half written.
  os.beforeReplace = [&](const std::string& from, const std::string& to) {
    EXPECT_EQ(from, "/data/settings.json.tmp");
    EXPECT_EQ(to, "/data/settings.json");
    EXPECT_EQ(os.files.at(from), toJson(s));
  };
  ASSERT_TRUE(saveSettings(c, s));
  EXPECT_FALSE(os.files.contains("/data/settings.json.tmp"));
  loadSettings(c);
  EXPECT_EQ(state.autoSettings, s);
  EXPECT_TRUE(lines.empty());
}

TEST_F(SettingsFile, AFailedSaveLeavesTheFileAsItWas) {
  os.files["/data/settings.json"] = "old";
  os.writeError = Error::system(5, "open /data/settings.json.tmp: denied");
  const auto saved = saveSettings(c, AutoSettings{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message, "open /data/settings.json.tmp: denied");
  EXPECT_EQ(os.files.at("/data/settings.json"), "old");
}

// The cases go from broken JSON through missing, mistyped and unknown members to well-formed
// values that are refused, such as a name in the wrong case ("balanceado") or Gaming without low
// priority.
TEST_F(SettingsFile, InvalidMeansTheDefaultsAndOneLogLine) {
  const struct {
    const char* text;
    const char* problem;
  } cases[] = {
      {"", "parse error"},
      {"{\"enabled\":true", "parse error"},
      {"[]", "settings is not an object"},
      {R"({"profile":{"name":"Gaming"},"discord":{}})", "settings lacks \"enabled\""},
      {R"({"enabled":1,"profile":{},"discord":{}})", "settings.enabled has the wrong type"},
      {R"({"enabled":true,"profile":[],"discord":{}})", "settings.profile has the wrong type"},
      {R"({"enabled":true,"profile":{"name":"Balanceado","boost":false,"power":false},)"
       R"("discord":{"name":"Gaming","lowPriority":true},"extra":0})",
       "settings has an unknown member"},
      {R"({"enabled":true,"profile":{"name":"Balanceado","boost":false},)"
       R"("discord":{"name":"Gaming","lowPriority":true}})",
       "profile lacks \"power\""},
      {R"({"enabled":true,"profile":{"name":"Balanceado","boost":false,"power":false},)"
       R"("discord":{"name":"Gaming","lowPriority":"yes"}})",
       "discord.lowPriority has the wrong type"},
      {R"({"enabled":true,"profile":{"name":"balanceado","boost":false,"power":false},)"
       R"("discord":{"name":"Gaming","lowPriority":true}})",
       "profile: Perfil inválido"},
      {R"({"enabled":true,"profile":{"name":"Balanceado","boost":true,"power":false},)"
       R"("discord":{"name":"Gaming","lowPriority":true}})",
       "profile: Dados inconsistentes"},
      {R"({"enabled":true,"profile":{"name":"Balanceado","boost":false,"power":false},)"
       R"("discord":{"name":"Gaming","lowPriority":false}})",
       "discord: Perfil incompatível"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    lines.clear();
    os.files["/data/settings.json"] = k.text;
    // Set again in each round, since the load before has reset it. Several texts also say enabled:
    // true, and nothing of a refused file may be kept.
    state.autoSettings.Enabled = true;
    loadSettings(c);
    EXPECT_EQ(state.autoSettings, AutoSettings{});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("settings read error: ")) << lines[0];
    EXPECT_NE(lines[0].find(k.problem), std::string::npos) << lines[0];
  }
}

TEST_F(SettingsFile, UnreadableMeansTheDefaultsAndOneLogLine) {
  // Overrides reading alone. The second controller shares state and log with the fixture, so the
  // outcome can still be read from state and lines. Unlike a missing file, one that cannot be read
  // is reported.
  struct ErrorOs : testing::FakeOs {
    std::expected<std::string, Error> readFile(const std::string&) override {
      return std::unexpected(Error::system(5, "open /data/settings.json: permission denied"));
    }
  } failing;
  Controller other{state, failing, log, 4};
  loadSettings(other);
  EXPECT_EQ(state.autoSettings, AutoSettings{});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "settings read error: open /data/settings.json: permission denied"}));
}

}  // namespace
}  // namespace pavenor
