// Full speed for the LIVE Studio tree through the fake system: power throttling turned off for
// every member while a profile is in force, journalled before each change, kept while the system
// changes it back or the tree grows, and handed back as it was by every restoration.
#include "tuning/full_speed.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/tray.h"
#include "core/journal.h"
#include "fakes/fake_os.h"
#include "support/common_values.h"
#include "support/scripted_powercfg.h"
#include "tuning/auto_mode.h"
#include "tuning/closing.h"
#include "tuning/full_speed_watch.h"
#include "tuning/power.h"
#include "tuning/profiles.h"
#include "web/routes.h"

namespace pavenor {
namespace {

using testing::kListener;
using testing::kPageFiles;
using testing::kStatePath;
using testing::kToken;

using testing::FakeOs;
using testing::FakeProcess;
using testing::Powercfg;
using testing::ThrottlingCall;

// Creation times are this base plus the PID, so 401 starts at 130000000000000401. The journal
// identifies a process by PID and creation time together.
constexpr uint64_t kBase = 130000000000000000ull;
// An empty control mask leaves throttling to the system's own judgement, which differs from
// turning it off.
constexpr PowerThrottling kUntouched{0, 0};
// The execution-speed bit is set in both masks: controlled, and throttled.
constexpr PowerThrottling kEfficiencyMode{kThrottleExecutionSpeed, kThrottleExecutionSpeed};
// Control mask 5 is execution speed (1) plus the timer-resolution flag (4). State mask 0 turns
// both off.
constexpr PowerThrottling kThrottlingOff{5, 0};
// The 3 counts 400, 401 and 402. The tests compare the whole sentence, so a change of wording or
// of plural breaks them.
const std::string kApplied =
    "Perfil Live estável aplicado. Ajustes reversíveis registrados. 3 processos do LIVE Studio "
    "em velocidade máxima.";
const std::string kRestored = "Prioridades e plano de energia original restaurados ou já mantidos.";

// A Windows 11 system with a LIVE Studio tree (400 > 401 > 402) and an unrelated process, the
// switch on and no profile in force yet.
struct FullSpeedWorld {
  // Sets up the system before any test acts. The child handler captures this, so a world has to
  // stay where it was built and must not be copied or moved.
  FullSpeedWorld() {
    os.directories.insert("/data");
    os.system = "windows";
    os.throttlingOffered = true;
    os.childHandler = [this](const std::string&, const std::vector<std::string>& args) {
      return power.run(args);
    };
    state.profile = AppliedProfile{kNoProfile, false, false};
    state.discordProfile = DiscordProfile{kDiscordMonitoring, false};
    state.latest.Processes.emplace();
    state.optionalSettings.FullSpeed = true;
    state.selected = 400;
    add(400, 1, "TikTok LIVE Studio.exe");
    add(401, 400, "TikTok LIVE Studio.exe").throttling = kEfficiencyMode;
    add(402, 401, "msedgewebview2.exe");
    add(900, 1, "explorer.exe");
  }

  // The returned reference points into os.processes, so finish with it before that list changes
  // again. The creation time is derived from the PID alone: adding the same PID twice gives the
  // same identity unless the test overwrites it.
  FakeProcess& add(uint32_t pid, uint32_t parent, const std::string& name) {
    FakeProcess p;
    p.pid = pid;
    p.parent = parent;
    p.name = name;
    p.creation = kBase + pid;
    os.processes.push_back(p);
    return os.processes.back();
  }
  PowerThrottling throttling(uint32_t pid) { return os.find(pid)->throttling; }
  Outcome apply() { return applyProfile(c, "Live estável", true, true); }
  // Tells a missing journal file apart from an empty one. The contains check comes first because
  // indexing the map would create the entry.
  std::string file() { return os.files.contains(kStatePath) ? os.files[kStatePath] : "<none>"; }
  // The journal as the file holds it now.
  std::vector<BackupThrottling> recorded() {
    // Reads the file instead of state.journal, so a test can catch a record that exists in memory
    // but was not saved. With no file the list is empty.
    Journal j;
    if (os.files.contains(kStatePath)) (void)parseJournal(os.files[kStatePath], j);
    return j.FullSpeed;
  }
  // Control masks in the order the calls were made, refused calls included. A refused 5 followed
  // by an accepted 1 gives {5, 1}.
  std::vector<uint32_t> setCallsFor(uint32_t pid) {
    std::vector<uint32_t> masks;
    for (const auto& call : os.throttlingCalls) {
      if (call.pid == pid) masks.push_back(call.throttling.ControlMask);
    }
    return masks;
  }
  // What the sampler makes of the fake system's tree, as the monitor hands it on.
  Metrics sample() {
    // Counts the processes whose parent chain reaches 400: 402 climbs to 401 and then 400, while
    // 900 stops at 1. A parent that is not in the list ends the climb with 0. Parents set by a
    // test must not form a loop, or the climb would not end.
    Metrics m;
    m.LivePID = state.selected;
    m.LiveCount = 0;
    for (const auto& p : os.processes) {
      for (uint32_t at = p.pid; at != 0 && at != 1;) {
        if (at == 400) {
          ++m.LiveCount;
          break;
        }
        const FakeProcess* up = os.find(at);
        at = up ? up->parent : 0;
      }
    }
    return m;
  }

  // Members are built in declaration order, and the logger and the controller take references to
  // those above them. Keep os, log and state ahead of c.
  FakeOs os;
  Powercfg power;
  Logger log{os};
  State state{kToken, "/data"};
  Controller c{state, os, log, 4};
  std::vector<std::pair<std::string, std::string>> events;
};

// Tests with a single system use the inherited world directly. Table tests build a fresh
// FullSpeedWorld per case, and those have no event sink.
class FullSpeed : public ::testing::Test, public FullSpeedWorld {
 protected:
  FullSpeed() {
    // The views are copied into strings, since the caller's text need not outlive the call.
    state.liveEvent = [this](std::string_view kind, std::string_view text) {
      events.emplace_back(kind, text);
    };
  }
};

TEST_F(FullSpeed, TheWholeTreeIsRecordedThenSetAndHandedBackAsItWas) {
  // Write-ahead: each process's record is in the file before its throttling changes.
  os.beforeSetThrottling = [&](uint32_t pid) {
    // Runs just before the change, and reads the file, so a record kept only in memory at that
    // moment fails here.
    const auto r = recorded();
    EXPECT_TRUE(std::any_of(r.begin(), r.end(), [&](const auto& e) { return e.PID == pid; }))
        << pid;
  };
  const Outcome out = apply();
  EXPECT_EQ(out, (Outcome{true, kApplied, "", 3}));
  for (uint32_t pid : {400u, 401u, 402u}) EXPECT_EQ(throttling(pid), kThrottlingOff) << pid;
  EXPECT_EQ(throttling(900), kUntouched);
  EXPECT_TRUE(setCallsFor(900).empty());
  // Each record holds the state from before the change, which is why 401 keeps its efficiency mode
  // here while the process itself is now at {5, 0}.
  const std::vector<BackupThrottling> want{{400, kBase + 400, kUntouched},
                                           {401, kBase + 401, kEfficiencyMode},
                                           {402, kBase + 402, kUntouched}};
  EXPECT_EQ(state.journal.FullSpeed, want);
  EXPECT_EQ(recorded(), want);
  EXPECT_EQ(state.journal.AppliedAt, "2026-03-14T21:07:45-03:00");

  // The hook checks a rule about applying. It is removed, and the calls are cleared, so that the
  // count of 3 below belongs to the restoration alone.
  os.beforeSetThrottling = nullptr;
  os.throttlingCalls.clear();
  EXPECT_EQ(restore(c), (Outcome{true, kRestored, ""}));
  EXPECT_EQ(throttling(400), kUntouched);
  EXPECT_EQ(throttling(401), kEfficiencyMode);  // as it was, not as the program would like it
  EXPECT_EQ(throttling(402), kUntouched);
  EXPECT_EQ(os.throttlingCalls.size(), 3u);
  EXPECT_TRUE(state.journal.FullSpeed.empty());
  // With nothing left to put back, the journal file is removed, not written out empty.
  EXPECT_EQ(file(), "<none>");
}

// Goes through the HTTP route because the route, not applyProfile, notes the event. The reply
// carries the full message, while the event has a shorter sentence with the same count.
TEST_F(FullSpeed, TheLiveRecordIsToldHowManyRunAtFullSpeed) {
  const FileTree tree{kPageFiles};
  Handler routes = buildRoutes(c, tree, kListener);
  HttpRequest req;
  req.method = "POST";
  req.target = req.path = "/api/apply";
  req.host = kListener;
  req.headers = {{"X-Pavenor-Token", kToken}, {"Content-Type", "application/json"}};
  req.body = R"({"name":"Live estável","boost":true,"power":true})";
  HttpResponse res;
  routes(req, res);
  EXPECT_EQ(res.body, "{\"ok\":true,\"message\":\"" + kApplied + "\"}\n");
  EXPECT_EQ(events,
            (std::vector<std::pair<std::string, std::string>>{
                {"profile",
                 "Perfil \u201cLive estável\u201d aplicado pelo painel (ok); 3 processos em "
                 "velocidade máxima"}}));
}

TEST_F(FullSpeed, AStateThatCannotBeReadIsRecordedSoAndHandedBackToTheSystem) {
  for (uint32_t pid : {400u, 401u, 402u}) os.find(pid)->throttlingReadError = 87;
  EXPECT_EQ(apply().Message, kApplied);
  // An empty optional means the earlier state is unknown. It must not be confused with kUntouched,
  // which is a state that was read.
  const std::vector<BackupThrottling> want{{400, kBase + 400, std::nullopt},
                                           {401, kBase + 401, std::nullopt},
                                           {402, kBase + 402, std::nullopt}};
  EXPECT_EQ(recorded(), want);
  // The text expects stateRead directly after started, so no masks are written for a state nobody
  // read.
  EXPECT_NE(file().find("      \"started\": 130000000000000401,\n      \"stateRead\": false\n"),
            std::string::npos)
      << file();

  os.throttlingCalls.clear();
  EXPECT_TRUE(restore(c).OK);
  for (uint32_t pid : {400u, 401u, 402u}) {
    EXPECT_EQ(throttling(pid), kUntouched) << pid;
    // With no known state to put back, the restoration makes one call per process with control
    // mask 0, which gives the decision back to the system.
    EXPECT_EQ(setCallsFor(pid), std::vector<uint32_t>{0}) << pid;
  }
}

TEST_F(FullSpeed, ABuildThatRefusesTheTimerFlagIsSetWithSpeedAlone) {
  // Windows 10: no reading, and the timer flag makes the whole call invalid.
  for (uint32_t pid : {400u, 401u, 402u}) {
    os.find(pid)->throttlingReadError = 87;
    os.find(pid)->timerFlagUnknown = true;
  }
  EXPECT_EQ(apply(), (Outcome{true, kApplied, "", 3}));
  for (uint32_t pid : {400u, 401u, 402u}) {
    // The first call asks for both flags (5) and is refused. The second drops the timer flag, 5
    // without 4, and goes through with 1.
    EXPECT_EQ(setCallsFor(pid), (std::vector<uint32_t>{5, 1})) << pid;
    EXPECT_EQ(throttling(pid), (PowerThrottling{kThrottleExecutionSpeed, 0})) << pid;
  }
  // The false marks the call as refused. The refusal is not a failure of the process, so it still
  // counts among the 3 and is journalled.
  EXPECT_EQ(os.throttlingCalls.front(), (ThrottlingCall{400, kThrottlingOff, false}));
  EXPECT_EQ(state.journal.FullSpeed.size(), 3u);
}

// The refusals come at two stages, opening the process and setting its throttling, yet both error
// 5 cases give the same sentence. Another error code is reported by its number.
TEST_F(FullSpeed, AProcessThatRefusesIsNamedInTheWarningAndLeftUnrecorded) {
  struct Case {
    const char* name;
    std::function<void(FakeProcess&)> refuse;
    std::string sentence;
  };
  const Case cases[] = {
      {"elevated: the handle is refused", [](FakeProcess& p) { p.openFullError = 5; },
       "Velocidade máxima não aplicada ao PID 401: acesso negado (processo elevado ou "
       "protegido)."},
      {"protected: the change is refused", [](FakeProcess& p) { p.throttlingSetError = 5; },
       "Velocidade máxima não aplicada ao PID 401: acesso negado (processo elevado ou "
       "protegido)."},
      {"another failure", [](FakeProcess& p) { p.throttlingSetError = 31; },
       "Velocidade máxima não aplicada ao PID 401: winapi error #31."},
  };
  for (const auto& k : cases) {
    // A fresh world for each case, because apply leaves a journal and a profile in force behind.
    FullSpeedWorld w;
    k.refuse(*w.os.find(401));
    const Outcome out = w.apply();
    EXPECT_EQ(out.Message,
              "Perfil aplicado com limitações. 2 processos do LIVE Studio em velocidade máxima.")
        << k.name;
    EXPECT_EQ(out.Warning, k.sentence) << k.name;
    EXPECT_EQ(w.throttling(401), kEfficiencyMode) << k.name;
    // 401 must be absent: a record without a change would make a later restoration touch a process
    // the program never altered.
    EXPECT_EQ(w.recorded(), (std::vector<BackupThrottling>{{400, kBase + 400, kUntouched},
                                                           {402, kBase + 402, kUntouched}}))
        << k.name;
  }
}

TEST_F(FullSpeed, AProcessAlreadyAtFullSpeedIsCountedButNotRecorded) {
  os.find(402)->throttling = kThrottlingOff;
  EXPECT_EQ(apply().FullSpeed, 3);
  // 402 is already at {5, 0}, so it gets no call and no record, and a restoration will leave it as
  // it is. It still counts, giving 3 at full speed but only 2 records.
  EXPECT_TRUE(setCallsFor(402).empty());
  EXPECT_EQ(state.journal.FullSpeed.size(), 2u);

  // Applying again finds everything in place: nothing set, nothing recorded twice.
  const Outcome again = apply();
  EXPECT_EQ(again.Message,
            "Perfil Live estável: as configurações já estavam nos valores solicitados. 3 "
            "processos do LIVE Studio em velocidade máxima.");
  // Still the two calls for 400 and 401 from the first application.
  EXPECT_EQ(os.throttlingCalls.size(), 2u);
  EXPECT_EQ(state.journal.FullSpeed.size(), 2u);
}

TEST_F(FullSpeed, AFailedSaveStopsBeforeAnyProcessIsChanged) {
  // With the plan and the priority already at their target values, no other record is due, so the
  // save that fails is the one for full speed.
  power.active = kHighPerformanceGUID;
  os.find(400)->priority = 0x8000;  // nothing else to record
  os.writeError = Error::system(5, "open /data/state.json.tmp: denied");
  const Outcome out = apply();
  EXPECT_EQ(out, (Outcome{false,
                          "Não foi possível salvar o estado de energia original; velocidade "
                          "máxima não aplicada: open /data/state.json.tmp: denied",
                          ""}));
  // The save comes before the first call, so its failure leaves the processes alone. The records
  // are also taken out of memory and no profile comes into force.
  EXPECT_TRUE(os.throttlingCalls.empty());
  EXPECT_TRUE(state.journal.FullSpeed.empty());
  EXPECT_EQ(state.profile.Name, kNoProfile);
}

TEST_F(FullSpeed, WithTheSwitchOffEverythingIsAsBefore) {
  state.optionalSettings.FullSpeed = false;
  EXPECT_EQ(apply(),
            (Outcome{true, "Perfil Live estável aplicado. Ajustes reversíveis registrados.", ""}));
  EXPECT_TRUE(os.throttlingCalls.empty());
  EXPECT_EQ(file().find("fullSpeed"), std::string::npos);
  // The journal holds the earlier power plan and the priority of 400 (0x20, normal) and nothing
  // about throttling, key included.
  EXPECT_EQ(file(),
            journalText(Journal{
                testing::kBalanced, {{400, kBase + 400, 0x20}}, {}, "2026-03-14T21:07:45-03:00"}));
  // A profile is in force here, so the switch alone keeps the watch from acting.
  FullSpeedWatch watch(c);
  watch.observe(sample());
  EXPECT_TRUE(os.throttlingCalls.empty());
  ASSERT_EQ(events.size(), 0u);  // only the endpoints note applications
}

TEST_F(FullSpeed, ANewMemberOfTheTreeIsTakenAtTheNextSample) {
  ASSERT_EQ(apply().FullSpeed, 3);
  FullSpeedWatch watch(c);
  watch.observe(sample());
  EXPECT_EQ(os.throttlingCalls.size(), 3u);  // read back, nothing to put back

  // The clock does not move in this test. The sample's count going from 3 to 4 is what makes the
  // watch check the tree at once.
  add(403, 402, "msedgewebview2.exe").throttling = kEfficiencyMode;
  os.beforeSetThrottling = [&](uint32_t pid) {
    if (pid == 403) {
      // Write-ahead holds for the watch as well: the fourth record is in the file before 403
      // changes.
      EXPECT_EQ(recorded().size(), 4u);
    }
  };
  watch.observe(sample());  // one more member: at once, not 30 s later
  EXPECT_EQ(throttling(403), kThrottlingOff);
  EXPECT_EQ(state.journal.FullSpeed.back(), (BackupThrottling{403, kBase + 403, kEfficiencyMode}));
  EXPECT_EQ(recorded().size(), 4u);
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{
                        {"profile", "Velocidade máxima aplicada a 1 processo do LIVE Studio"}}));
}

TEST_F(FullSpeed, TheSystemTurningItBackIsUndoneAtTheThirtySecondCheck) {
  ASSERT_TRUE(apply().OK);
  FullSpeedWatch watch(c);
  watch.observe(sample());
  // Kept to show later that putting a setting back does not rewrite the record.
  const std::string journalled = file();

  os.find(401)->throttling = kEfficiencyMode;  // the system, minutes later
  // 29 seconds after the last check nothing is due. The one second added below makes it 30, and
  // the check runs.
  os.monotonic += std::chrono::seconds(29);
  watch.observe(sample());
  EXPECT_EQ(throttling(401), kEfficiencyMode);  // not due yet
  os.monotonic += std::chrono::seconds(1);
  watch.observe(sample());
  EXPECT_EQ(throttling(401), kThrottlingOff);
  // The record keeps the state from before the first change; no second entry.
  EXPECT_EQ(state.journal.FullSpeed.size(), 3u);
  // A second record made now would describe what the system did during the profile instead of the
  // state before it. The entry from the first change has to win.
  EXPECT_EQ(state.journal.FullSpeed[1], (BackupThrottling{401, kBase + 401, kEfficiencyMode}));
  EXPECT_EQ(file(), journalled);
  EXPECT_EQ(events.size(), 1u);

  // Where it cannot be read, it is set again at each check all the same, and not reported.
  os.find(402)->throttlingReadError = 87;
  os.throttlingCalls.clear();
  os.monotonic += std::chrono::seconds(30);
  watch.observe(sample());
  EXPECT_EQ(setCallsFor(402), std::vector<uint32_t>{5});
  // 401 can be read and is already at {5, 0}, so it gets no call. Only the unreadable 402 is set
  // blindly.
  EXPECT_TRUE(setCallsFor(401).empty());
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(FullSpeed, AProcessThatRefusedIsNotTriedAgainByTheChecks) {
  os.find(401)->throttlingSetError = 5;  // a protected process: opened, then refused
  const auto tries = [&] { return setCallsFor(401).size(); };
  ASSERT_NE(apply().Warning.find("PID 401"), std::string::npos);
  // One call per try: error 5 does not lead to the second call without the timer flag.
  EXPECT_EQ(tries(), 1u);
  FullSpeedWatch watch(c);
  watch.observe(sample());
  // The watch tries 401 once itself, even though the application was refused. From then on it
  // remembers, and the three checks below add no call.
  EXPECT_EQ(tries(), 2u);
  const std::string journalled = file();
  for (int i = 0; i < 3; ++i) {
    os.monotonic += std::chrono::seconds(30);
    watch.observe(sample());
  }
  EXPECT_EQ(tries(), 2u);
  EXPECT_EQ(file(), journalled);
  // Applying a profile tries every member again, and says which refused.
  EXPECT_NE(apply().Warning.find("PID 401"), std::string::npos);
  // An explicit application does not consult what the watch remembers, so the user gets a fresh
  // try and a fresh warning.
  EXPECT_EQ(tries(), 3u);
}

TEST_F(FullSpeed, TheWatchActsOnlyWhileAProfileIsInForce) {
  FullSpeedWatch watch(c);
  watch.observe(sample());  // switch on, no profile
  EXPECT_TRUE(os.throttlingCalls.empty());
  // Without a profile in force the processes are not even opened.
  EXPECT_TRUE(os.openCalls.empty());

  ASSERT_TRUE(apply().OK);
  // While the program closes, the watch must not set again what the closing hands back. The 60
  // seconds make a check due, so only this flag holds it back.
  state.closing = true;  // the program is ending
  os.find(401)->throttling = kEfficiencyMode;
  os.monotonic += std::chrono::seconds(60);
  watch.observe(sample());
  EXPECT_EQ(throttling(401), kEfficiencyMode);
}

TEST_F(FullSpeed, EndedProcessesAndReusedPidsLeaveTheJournalAtTheCheck) {
  ASSERT_TRUE(apply().OK);
  FullSpeedWatch watch(c);
  watch.observe(sample());
  // 402 ends; 401 ends and its PID goes to an unrelated program.
  std::erase_if(os.processes, [](const FakeProcess& p) { return p.pid == 401 || p.pid == 402; });
  FakeProcess& other = add(401, 1, "notepad.exe");
  // Needed because add would give PID 401 the same creation time as the process that ended, and
  // the two could not be told apart.
  other.creation = kBase + 7777;
  other.throttling = kEfficiencyMode;
  os.throttlingCalls.clear();
  // The clock has not moved. The fall from three members to one is enough for a check, which drops
  // both stale records and makes no call.
  watch.observe(sample());
  EXPECT_EQ(state.journal.FullSpeed,
            (std::vector<BackupThrottling>{{400, kBase + 400, kUntouched}}));
  EXPECT_EQ(recorded().size(), 1u);
  EXPECT_TRUE(os.throttlingCalls.empty());
  EXPECT_EQ(throttling(401), kEfficiencyMode);
}

TEST_F(FullSpeed, APidReusedByAnotherProcessIsLeftAloneAtRestore) {
  ASSERT_TRUE(apply().OK);
  std::erase_if(os.processes, [](const FakeProcess& p) { return p.pid == 401; });
  FakeProcess& other = add(401, 1, "game.exe");
  // A different creation time makes this another process. Its own {5, 0} equals what the program
  // sets, so the state alone could not reveal the reuse.
  other.creation = kBase + 9999;
  other.throttling = kThrottlingOff;
  os.throttlingCalls.clear();
  EXPECT_EQ(restore(c), (Outcome{true, kRestored, ""}));
  EXPECT_TRUE(setCallsFor(401).empty());
  EXPECT_EQ(throttling(401), kThrottlingOff);
  // The entry is dropped even though nothing was put back: its process is gone, and keeping it
  // would leave the journal pending for good.
  EXPECT_TRUE(state.journal.FullSpeed.empty());
}

TEST_F(FullSpeed, ARestorationThatIsRefusedKeepsTheEntry) {
  ASSERT_TRUE(apply().OK);
  os.find(402)->throttlingSetError = 5;
  const Outcome out = restore(c);
  EXPECT_EQ(out.Message, "Restauração incompleta.");
  EXPECT_EQ(out.Warning,
            "Não restaurado: velocidade máxima do PID 402 (Access is denied.). Você pode tentar "
            "como administrador; não desative as proteções do Windows.");
  // 400 and 401 were handed back and leave the journal. 402 stays, in memory and in the file, so a
  // later restoration can try it again.
  EXPECT_EQ(state.journal.FullSpeed,
            (std::vector<BackupThrottling>{{402, kBase + 402, kUntouched}}));
  EXPECT_EQ(recorded(), state.journal.FullSpeed);
  EXPECT_TRUE(state.journal.pending());
}

// A record can only stand for a change the system took; where it has no power throttling at all
// (Linux, or a system that does not implement it, as Wine answers), there is nothing to put back.
TEST_F(FullSpeed, WithoutPowerThrottlingOnTheSystemARecordHasNothingToPutBack) {
  struct Case {
    const char* name;
    std::function<void(FullSpeedWorld&)> system;
  };
  // Either the system offers no throttling, or the call fails with error 1 or 127. Each counts as
  // nothing to undo, so the restoration succeeds and drops the record.
  const Case cases[] = {
      {"no power throttling here", [](FullSpeedWorld& w) { w.os.throttlingOffered = false; }},
      {"not implemented", [](FullSpeedWorld& w) { w.os.find(401)->throttlingSetError = 1; }},
      {"no such function", [](FullSpeedWorld& w) { w.os.find(401)->throttlingSetError = 127; }},
  };
  for (const auto& k : cases) {
    FullSpeedWorld w;
    // Planted directly, since an application could not have produced it on such a system.
    w.state.journal.FullSpeed = {{401, kBase + 401, kUntouched}};
    k.system(w);
    EXPECT_EQ(restore(w.c), (Outcome{true, kRestored, ""})) << k.name;
    EXPECT_TRUE(w.state.journal.FullSpeed.empty()) << k.name;
  }
  // Any other refusal keeps the record.
  os.find(401)->throttlingSetError = 31;
  // Error 31 is an ordinary failure, so the same record now survives and the restoration reports
  // it.
  state.journal.FullSpeed = {{401, kBase + 401, kUntouched}};
  EXPECT_FALSE(restore(c).OK);
  EXPECT_EQ(state.journal.FullSpeed.size(), 1u);
}

TEST_F(FullSpeed, AJournalLeftByACrashIsRecoveredByTheNextRun) {
  // The processes as the crashed run left them, and its journal.
  for (uint32_t pid : {400u, 401u, 402u}) os.find(pid)->throttling = kThrottlingOff;
  // One record with a known state, one with an unread state, and one for 403, which is not
  // running. 400 is left out although its throttling is off.
  os.files[kStatePath] = journalText(Journal{"",
                                             {},
                                             {},
                                             "2026-03-14T21:07:45-03:00",
                                             {{401, kBase + 401, kEfficiencyMode},
                                              {402, kBase + 402, std::nullopt},
                                              {403, kBase + 403, kUntouched}}});
  // A second state and controller over the same fake system stand for the next run: only the file
  // and the processes carry over.
  State next{kToken, "/data"};
  Controller nc{next, os, log, 4};
  loadJournal(nc);
  next.profile = AppliedProfile{kNoProfile, false, false};
  EXPECT_TRUE(next.journal.pending());
  // Nothing is undone by itself: the switch is off and no profile is in force.
  FullSpeedWatch(nc).observe(sample());
  EXPECT_TRUE(os.throttlingCalls.empty());

  EXPECT_EQ(restoreAll(nc).Message, "Configurações do LIVE Studio, energia e Discord restauradas.");
  EXPECT_EQ(throttling(401), kEfficiencyMode);
  EXPECT_EQ(throttling(402), kUntouched);
  EXPECT_EQ(throttling(400), kThrottlingOff);  // never recorded: not the program's to change
  // The ended process gets no call, and its record does not keep the journal pending.
  EXPECT_TRUE(setCallsFor(403).empty());
  EXPECT_FALSE(next.journal.pending());
  EXPECT_EQ(file(), "<none>");
}

TEST_F(FullSpeed, TurningTheSwitchOnOrOffActsAtOnceWhileAProfileIsInForce) {
  state.optionalSettings.FullSpeed = false;
  ASSERT_TRUE(apply().OK);
  // The return value is the warning, empty when nothing was refused. The three processes changed
  // here make a single event.
  EXPECT_EQ(switchFullSpeed(c, true), "");
  for (uint32_t pid : {400u, 401u, 402u}) EXPECT_EQ(throttling(pid), kThrottlingOff) << pid;
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(recorded().size(), 3u);

  os.find(402)->throttlingSetError = 5;
  // A refusal does not keep the switch on: it goes off, 401 is handed back, and only the record of
  // 402 remains.
  EXPECT_EQ(switchFullSpeed(c, false),
            "Não restaurado: velocidade máxima do PID 402 (Access is denied.).");
  EXPECT_FALSE(state.optionalSettings.fullSpeedOn());
  EXPECT_EQ(throttling(401), kEfficiencyMode);
  EXPECT_EQ(recorded(), (std::vector<BackupThrottling>{{402, kBase + 402, kUntouched}}));

  // With no profile in force the switch is only remembered.
  os.find(402)->throttlingSetError.reset();
  ASSERT_TRUE(restore(c).OK);
  os.throttlingCalls.clear();
  EXPECT_EQ(switchFullSpeed(c, true), "");
  EXPECT_TRUE(state.optionalSettings.fullSpeedOn());
  EXPECT_TRUE(os.throttlingCalls.empty());
}

// Every way out of the profile, each in a world of its own.
TEST(FullSpeedRestorations, EveryWayOutHandsTheTreeBack) {
  struct Way {
    const char* name;
    std::function<void(FullSpeedWorld&)> leave;
  };
  // Sends one request with the token and content type. Only the status is checked here, since the
  // state of the tree is judged after each way out.
  const auto post = [](FullSpeedWorld& w, const std::string& path, const std::string& body) {
    static const FileTree tree{kPageFiles};
    Handler routes = buildRoutes(w.c, tree, kListener);
    HttpRequest req;
    req.method = "POST";
    req.target = req.path = path;
    req.host = kListener;
    req.headers = {{"X-Pavenor-Token", kToken}, {"Content-Type", "application/json"}};
    req.body = body;
    HttpResponse res;
    routes(req, res);
    EXPECT_EQ(res.status, 200) << path << ": " << res.body;
  };
  const Way ways[] = {
      {"Restaurar tudo", [&](FullSpeedWorld& w) { post(w, "/api/restore", "{}"); }},
      {"Balanceado",
       [&](FullSpeedWorld& w) {
         post(w, "/api/apply", R"({"name":"Balanceado","boost":false,"power":false})");
       }},
      {"the switch turned off",
       [&](FullSpeedWorld& w) { post(w, "/api/fullspeed", R"({"enabled":false})"); }},
      {"exit", [](FullSpeedWorld& w) { EXPECT_TRUE(restoreAndClose(w.c, CloseWhen::Restored)); }},
      {"end of session", [](FullSpeedWorld& w) { closeForEnd(w.c, EndKind::SessionEnding); }},
      {"asked to end", [](FullSpeedWorld& w) { closeForEnd(w.c, EndKind::Asked); }},
      {"the icon's menu",
       [](FullSpeedWorld& w) {
         // The tray gets a runner that executes the task on the spot, so the restoration is
         // finished when command returns.
         Tray tray(
             w.c, [] {}, [](std::function<void()> task) { task(); });
         tray.command(kTrayRestoreAll);
       }},
      {"the automatic end of a live",
       [](FullSpeedWorld& w) {
         std::vector<std::function<void()>> tasks;
         // Tasks are queued, not run, because observe is called with state.mu held and the task
         // takes that lock itself. Running it inside the block would lock it twice on one thread.
         AutoMode mode(w.c, [&](std::function<void()> task) { tasks.push_back(std::move(task)); });
         {
           std::lock_guard lock(w.state.mu);
           w.state.autoSettings.Enabled = true;
           // The mode has to see the live first; the empty sample that follows then counts as its
           // end.
           mode.observe(w.sample());  // the live under way
           mode.observe(Metrics{});   // a sample without LIVE Studio
         }
         for (auto& task : tasks) task();  // the mode's worker, which takes the lock itself
         EXPECT_EQ(tasks.size(), 1u);
       }},
  };
  for (const auto& way : ways) {
    FullSpeedWorld w;
    // Has to be 3 first, or finding the old states below would prove nothing.
    ASSERT_EQ(w.apply().FullSpeed, 3) << way.name;
    way.leave(w);
    EXPECT_EQ(w.throttling(400), kUntouched) << way.name;
    EXPECT_EQ(w.throttling(401), kEfficiencyMode) << way.name;
    EXPECT_EQ(w.throttling(402), kUntouched) << way.name;
    EXPECT_TRUE(w.state.journal.FullSpeed.empty()) << way.name;
    // Looks for the key, not for a missing file: turning off only the switch leaves the profile's
    // other records in the journal.
    EXPECT_EQ(w.file().find("fullSpeed"), std::string::npos) << way.name << ": " << w.file();
  }
}

}  // namespace
}  // namespace pavenor
