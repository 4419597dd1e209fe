// LIVE Studio profiles, Discord modes and their restorations, through the fake system.
#include "tuning/profiles.h"

#include <gtest/gtest.h>

#include "core/journal.h"
#include "core/thread_record.h"
#include "fakes/fake_os.h"
#include "support/common_values.h"
#include "support/scripted_powercfg.h"
#include "tuning/discord_modes.h"
#include "tuning/power.h"

namespace pavenor {
namespace {

using testing::kAbove;
using testing::kBelow;
using testing::kNormal;
using testing::kStatePath;

using testing::FakeOs;
using testing::FakeProcess;
using testing::kBalanced;
using testing::Powercfg;

constexpr const char* kHigh = kHighPerformanceGUID;
// Windows priority class values, which are flags and not ranks: 0x80 outranks above normal
// although its number is smaller, so classes are compared for equality here and not with
// less-than.
constexpr uint32_t kHighClass = 0x80, kRealtimeClass = 0x100;
// Starts with a space because each expected text puts it straight after "Prioridade do PID n".
const std::string kAdminHint =
    " não alterada: acesso negado. Você pode fechar o otimizador e testá-lo como administrador. "
    "Se continuar bloqueado, desative 'Elevar prioridade'; não é necessário alterar a proteção "
    "do Windows.";

// The first field set to true marks a child stopped by its time limit, and the expected warning
// then carries "context deadline exceeded". The same values with false stand for a powercfg that
// ran and failed.
ChildResult timedOut() {
  return ChildResult{true, 1, ""};
}

// The fake system, the state and a powercfg, ready for one tuning operation.
struct World {
  // The handler stored here captures this, so a World has to stay where it was built: a copy or a
  // move would leave the handler calling the power member of the old object.
  World() {
    os.directories.insert("/data");
    // Each child process the tuning code starts ends up in the scripted powercfg. Starting another
    // program fails the test at the check of the name.
    os.childHandler =
        [this](const std::string& program,
               const std::vector<std::string>& args) -> std::expected<ChildResult, Error> {
      EXPECT_EQ(program, "powercfg.exe");
      return power.run(args);
    };
    // These are also the names a complete restoration returns to, so a check of the name after a
    // restoration only means something when a profile was applied before it.
    state.profile = AppliedProfile{"Nenhum perfil ativo", false, false};
    state.discordProfile = DiscordProfile{"Monitoramento", false};
  }

  // Derives the creation time from the PID, so PID 400 gets 130000000000000400, the value the
  // journal checks expect. Adding the same PID again gives the same creation time, and a test that
  // wants another instance has to change it. Use the returned reference before the next add, since
  // push_back may move the elements.
  FakeProcess& add(uint32_t pid, const std::string& name, uint32_t priority = kNormal) {
    FakeProcess p;
    p.pid = pid;
    p.parent = 1;
    p.name = name;
    p.creation = 130000000000000000ull + pid;
    p.priority = priority;
    os.processes.push_back(p);
    return os.processes.back();
  }
  // Also selects the process, which is what makes applyProfile act on it. Discord processes need
  // no such selection and are added with add alone.
  FakeProcess& live(uint32_t pid = 400, uint32_t priority = kNormal) {
    state.selected = pid;
    return add(pid, "TikTok LIVE Studio.exe", priority);
  }
  std::string file() { return os.files.contains(kStatePath) ? os.files[kStatePath] : "<none>"; }
  // "Live estável" on the selected instance, then "Gaming" on every Discord process.
  bool applyProfileForTest() {
    // The power switch is off, so the journal gets priority entries and no plan. If the LIVE
    // Studio part is refused, && stops before Discord is touched.
    return applyProfile(c, "Live estável", true, false).OK &&
           applyDiscordProfile(c, "Gaming", true).OK;
  }
  // From this call on writes fail until writeError is cleared, so tests first do the steps that
  // must be saved and call this afterwards. The text names the temporary file because the messages
  // shown to the user quote it.
  void failSaves() { os.writeError = Error::system(5, "open /data/state.json.tmp: denied"); }

  // The order of these members matters: they are initialized from top to bottom, log is built on
  // os, and c on state, os and log.
  FakeOs os;
  Powercfg power;
  Logger log{os};
  State state{"t", "/data"};
  Controller c{state, os, log, 4};
};

// Being a World itself, the fixture lets tests name os, power, state and c directly. Tests that
// loop over cases build a fresh World in each round instead, so that no journal, file or hook
// leaks from one case into the next.
class Tuning : public ::testing::Test, public World {};

TEST_F(Tuning, LiveStableRecordsEachValueBeforeChangingIt) {
  live();
  // The hooks look at the file at the very moment of the change. Checking it only after
  // applyProfile returned would also pass if the record were written too late, and a crash in
  // between would then lose the original value.
  power.onSet = [&] { EXPECT_NE(file().find(kBalanced), std::string::npos); };
  os.beforeSetPriority = [&](uint32_t) {
    // 32 is kNormal (0x20) in decimal, the class the process had before the change.
    EXPECT_NE(file().find("\"priority\": 32"), std::string::npos);
  };
  const Outcome out = applyProfile(c, "Live estável", true, true);
  EXPECT_EQ(out,
            (Outcome{true, "Perfil Live estável aplicado. Ajustes reversíveis registrados.", ""}));
  EXPECT_EQ(power.active, kHigh);
  EXPECT_EQ(os.find(400)->priority, kAbove);
  EXPECT_EQ(state.journal.OriginalPower, kBalanced);
  EXPECT_EQ(state.journal.Priorities,
            (std::vector<BackupPriority>{{400, 130000000000000400ull, kNormal}}));
  EXPECT_EQ(state.journal.AppliedAt, "2026-03-14T21:07:45-03:00");
  EXPECT_EQ(state.profile, (AppliedProfile{"Live estável", true, true}));
  // The file holds exactly the journal in memory, so a later run that loads it can undo the same
  // things.
  EXPECT_EQ(file(), journalText(state.journal));

  // Applying again records nothing new and keeps the plan from before the first switch.
  const Outcome again = applyProfile(c, "Live estável", true, true);
  EXPECT_EQ(again.Message,
            "Perfil Live estável: as configurações já estavam nos valores solicitados.");
  EXPECT_EQ(state.journal.Priorities.size(), 1u);
  EXPECT_EQ(state.journal.OriginalPower, kBalanced);
}

TEST_F(Tuning, AlreadyAtTheRequestedValuesChangesNothingButWritesTheFile) {
  live(400, kAbove);
  power.active = kHigh;
  const Outcome out = applyProfile(c, "Live estável", true, true);
  EXPECT_EQ(
      out,
      (Outcome{true, "Perfil Live estável: as configurações já estavam nos valores solicitados.",
               ""}));
  EXPECT_TRUE(power.setCalls.empty());
  EXPECT_FALSE(state.journal.pending());
  // An empty journal is still written after applying, whereas a restoration with nothing pending
  // leaves the file alone.
  EXPECT_EQ(file(), "{}");
  EXPECT_EQ(state.profile, (AppliedProfile{"Live estável", true, true}));
}

// When there is a warning, OK depends on whether anything was really changed: a switched plan or a
// changed class gives true with limitations, otherwise the result is false and the profile name
// stays as it was. Each case therefore puts the part it does not test at its requested value
// beforehand, so that this part cannot count as a change.
TEST_F(Tuning, ApplyWithWarnings) {
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    Outcome want;
    bool profileSet;
  };
  const std::string notDetected = "LIVE Studio não detectado; prioridade não aplicada.";
  const Case cases[] = {
      {"no LIVE Studio, plan switched",
       [](World&) {},
       {true, "Perfil aplicado com limitações.", notDetected},
       true},
      {"no LIVE Studio, plan already high",
       [](World& t) { t.power.active = kHigh; },
       {false, "Nenhuma nova otimização aplicada.", notDetected},
       false},
      {"selected instance gone",
       [](World& t) {
         // No process has PID 999, and the plan is already high, so the missing instance alone
         // decides the result.
         t.state.selected = 999;
         t.power.active = kHigh;
       },
       {false, "Nenhuma nova otimização aplicada.", notDetected},
       false},
      {"high performance not listed",
       [](World& t) {
         // The class still goes from normal to above normal, and that one change is enough for OK
         // despite the missing plan.
         t.live();
         t.power.highListed = false;
       },
       {true, "Perfil aplicado com limitações.",
        "Plano Alto desempenho indisponível neste Windows."},
       true},
      {"powercfg fails",
       [](World& t) {
         // The class is already the requested one, so the failed query leaves nothing changed and
         // OK is false.
         t.live(400, kAbove);
         t.power.failures["/getactivescheme"] = ChildResult{false, 1, ""};
       },
       {false, "Nenhuma nova otimização aplicada.",
        "Não foi possível consultar o plano de energia atual."},
       false},
      {"powercfg hangs on /setactive",
       [](World& t) {
         // Reading the active plan works here and shows the balanced one, so the switch is
         // attempted and only that call runs out of time.
         t.live(400, kAbove);
         t.power.failures["/setactive"] = timedOut();
       },
       {false, "Nenhuma nova otimização aplicada.",
        "Plano de energia não alterado: context deadline exceeded"},
       false},
      {"access denied",
       [](World& t) {
         t.live().setPriorityError = 5;
         t.power.active = kHigh;
       },
       {false, "Nenhuma nova otimização aplicada.", "Prioridade do PID 400" + kAdminHint},
       false},
      {"PID reused before the change",
       [](World& t) {
         t.live();
         t.power.active = kHigh;
         // Only opening the process for a change triggers this, which is after its values were
         // read and recorded. The journal then holds creation 130000000000000400 while the opened
         // process shows at least 130000000000000401, so the class must be left alone.
         t.os.onOpen = [&t](uint32_t pid, uint32_t access) {
           if (access & kProcessSetInformation) t.os.find(pid)->creation += 1;
         };
       },
       {false, "Nenhuma nova otimização aplicada.",
        "Prioridade do PID 400 não alterada: processo reiniciado: prioridade não modificada"},
       false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    World t;
    cs.setup(t);
    EXPECT_EQ(applyProfile(t.c, "Live estável", true, true), cs.want);
    EXPECT_EQ(t.state.profile.Name, cs.profileSet ? "Live estável" : "Nenhum perfil ativo");
    if (std::string(cs.name) == "PID reused before the change") {
      EXPECT_EQ(t.os.find(400)->priority, kNormal);      // the new instance is never touched
      EXPECT_EQ(t.state.journal.Priorities.size(), 1u);  // recorded, still to be resolved
    }
  }
}

// The plan is the first thing recorded. When that save fails the operation ends at once, before
// the priority is tried, and the plan is also taken out of the journal in memory, so that memory
// does not claim a record the disk lacks.
TEST_F(Tuning, FailedSaveBeforeThePowerSwitchStopsEverything) {
  live();
  failSaves();
  const Outcome out = applyProfile(c, "Live estável", true, true);
  EXPECT_FALSE(out.OK);
  EXPECT_EQ(out.Message,
            "Não foi possível salvar o plano original; nenhuma alteração de energia realizada: "
            "open /data/state.json.tmp: denied");
  EXPECT_EQ(out.Warning, "");
  EXPECT_TRUE(power.setCalls.empty());
  EXPECT_EQ(os.find(400)->priority, kNormal);
  EXPECT_EQ(state.journal.OriginalPower, "");
  EXPECT_EQ(state.profile.Name, "Nenhum perfil ativo");
  EXPECT_EQ(file(), "<none>");
}

TEST_F(Tuning, FailedSaveBeforeThePriorityChangeKeepsThePlanSwitch) {
  live();
  power.highListed = true;
  // Gets the plan part done while saving still works. The next call finds the high plan active, so
  // the first save it needs is the one for the original priority.
  ASSERT_TRUE(applyProfile(c, "Foco no jogo", false, true).OK);  // plan recorded and switched
  failSaves();
  const Outcome out = applyProfile(c, "Live estável", true, true);
  EXPECT_EQ(out, (Outcome{false,
                          "Não foi possível salvar a prioridade original; ajuste cancelado: "
                          "open /data/state.json.tmp: denied",
                          ""}));
  EXPECT_EQ(os.find(400)->priority, kNormal);
  // The entry that could not be saved is removed again, while the plan recorded by the earlier
  // call stays because that change is still in effect.
  EXPECT_TRUE(state.journal.Priorities.empty());
  EXPECT_EQ(power.active, kHigh);
  EXPECT_EQ(state.journal.OriginalPower, kBalanced);
  EXPECT_EQ(state.profile.Name, "Foco no jogo");
}

// Nothing needs changing here, so the only save is the closing one that updates the file. Its
// failure becomes a warning, unlike a failed save before a change, which ends the operation with
// its own message.
TEST_F(Tuning, FinalSaveFailureIsReportedWithoutRollback) {
  live(400, kAbove);
  power.active = kHigh;
  failSaves();
  const Outcome out = applyProfile(c, "Live estável", true, true);
  EXPECT_EQ(out, (Outcome{false, "Nenhuma nova otimização aplicada.",
                          "Não foi possível atualizar o registro de restauração: open "
                          "/data/state.json.tmp: denied"}));
}

// Moving to a profile without the priority switch undoes just that part. The plan stays high and
// its record must still name the balanced plan: recording the active plan again would make the
// high one look original.
TEST_F(Tuning, PowerOnlyAfterLiveStablePutsTheClassBack) {
  live();
  ASSERT_TRUE(applyProfile(c, "Live estável", true, true).OK);
  const Outcome out = applyProfile(c, "Foco no jogo", false, true);
  EXPECT_EQ(out,
            (Outcome{true, "Perfil Foco no jogo aplicado. Ajustes reversíveis registrados.", ""}));
  EXPECT_EQ(os.find(400)->priority, kNormal);
  EXPECT_EQ(power.active, kHigh);
  EXPECT_EQ(state.journal.OriginalPower, kBalanced);
  EXPECT_TRUE(state.journal.Priorities.empty());
  EXPECT_EQ(state.profile, (AppliedProfile{"Foco no jogo", false, true}));
}

// The profile sets exactly above normal, even where that lowers the process: 0x80 goes down to
// kAbove, and the restoration must bring back 0x80 and not normal.
TEST_F(Tuning, HigherClassesAreRecordedAndRestored) {
  live(400, kHighClass);
  power.active = kHigh;
  ASSERT_TRUE(applyProfile(c, "Personalizado", true, false).OK);
  EXPECT_EQ(os.find(400)->priority, kAbove);
  EXPECT_EQ(
      restore(c),
      (Outcome{true, "Prioridades e plano de energia original restaurados ou já mantidos.", ""}));
  EXPECT_EQ(os.find(400)->priority, kHighClass);
}

TEST_F(Tuning, PowerOffWithTheOriginalPlanActiveDropsTheRecordSilently) {
  state.journal.OriginalPower = kBalanced;  // left by a crash; the plan is already back
  const Outcome out = applyProfile(c, "Personalizado", true, false);
  // With the recorded plan already active, dropping the record needs no call to powercfg. It does
  // not count as an optimisation either, so the missing LIVE Studio makes the result false.
  EXPECT_TRUE(power.setCalls.empty());
  EXPECT_EQ(state.journal.OriginalPower, "");
  EXPECT_EQ(out, (Outcome{false, "Nenhuma nova otimização aplicada.",
                          "LIVE Studio não detectado; prioridade não aplicada."}));
}

TEST_F(Tuning, BothSwitchesOffRestores) {
  EXPECT_EQ(
      applyProfile(c, "Balanceado", false, false),
      (Outcome{true,
               "Perfil Balanceado: ajustes anteriores restaurados ou já na configuração original.",
               ""}));
  EXPECT_EQ(state.profile, (AppliedProfile{"Balanceado", false, false}));
  EXPECT_EQ(file(), "<none>");  // nothing pending: the file is not touched
}

// An entry whose process has ended counts as resolved, so the restoration succeeds without setting
// a class. What happens to the file then depends on whether the Discord side still has entries in
// the same journal.
TEST_F(Tuning, RestoreDropsEndedProcessesAndDeletesOrRewritesTheFile) {
  for (const bool discordPending : {false, true}) {
    SCOPED_TRACE(discordPending);
    World t;
    t.live();
    ASSERT_TRUE(applyProfile(t.c, "Live estável", true, true).OK);
    t.os.processes.clear();  // LIVE Studio ended
    // An entry made by hand for the Discord side. restore handles only LIVE Studio and the plan,
    // so it must survive, and the file is rewritten with it instead of being deleted.
    if (discordPending) t.state.journal.DiscordPriorities.push_back({7, 1, kNormal});
    EXPECT_EQ(
        restore(t.c),
        (Outcome{true, "Prioridades e plano de energia original restaurados ou já mantidos.", ""}));
    EXPECT_EQ(t.power.active, kBalanced);
    EXPECT_EQ(t.state.profile.Name, "Nenhum perfil ativo");
    if (discordPending) {
      EXPECT_EQ(t.file(), journalText(t.state.journal));
      EXPECT_EQ(t.state.journal.DiscordPriorities.size(), 1u);
    } else {
      EXPECT_EQ(t.file(), "<none>");
      EXPECT_EQ(t.state.journal, Journal{});
    }
  }
}

TEST_F(Tuning, RestoreRefusedKeepsTheEntry) {
  live();
  ASSERT_TRUE(applyProfile(c, "Live estável", true, true).OK);
  // Set after the profile was applied, so that only the way back is refused.
  os.find(400)->setPriorityError = 5;
  const Outcome out = restore(c);
  EXPECT_EQ(out, (Outcome{false, "Restauração incompleta.",
                          "Não restaurado: Prioridade do PID 400" + kAdminHint +
                              ". Você pode tentar como administrador; não desative as proteções "
                              "do Windows."}));
  // The two parts are undone independently: the refused priority stays recorded for another
  // attempt while the plan goes back. The profile name also stays, because part of the profile is
  // still in effect.
  EXPECT_EQ(state.journal.Priorities.size(), 1u);
  EXPECT_EQ(state.journal.OriginalPower, "");  // the plan part still went back
  EXPECT_EQ(state.profile.Name, "Live estável");
  EXPECT_EQ(file(), journalText(state.journal));
}

// The system may grant less than asked without failing: what it shows afterwards decides.
TEST_F(Tuning, ARestorationTheSystemQuietlyTurnsDownKeepsTheEntry) {
  live(400, kRealtimeClass);
  ASSERT_TRUE(applyProfile(c, "Personalizado", true, false).OK);
  EXPECT_EQ(os.find(400)->priority, kAbove);
  // A request for 0x100 now ends at 0x80 without an error. Only reading the class back shows the
  // difference, and it is reported with the same text as a denied access.
  os.find(400)->classGranted = kHighClass;  // no right to raise priorities up to realtime
  const Outcome out = restore(c);
  EXPECT_EQ(out, (Outcome{false, "Restauração incompleta.",
                          "Não restaurado: Prioridade do PID 400" + kAdminHint +
                              ". Você pode tentar como administrador; não desative as proteções "
                              "do Windows."}));
  // The entry must keep the realtime class and not take the 0x80 that was reached, otherwise the
  // second attempt below would have the wrong target.
  EXPECT_EQ(state.journal.Priorities,
            (std::vector<BackupPriority>{{400, 130000000000000400ull, kRealtimeClass}}));
  EXPECT_EQ(file(), journalText(state.journal));

  os.find(400)->classGranted.reset();  // run with the right: now it comes back
  EXPECT_TRUE(restore(c).OK);
  EXPECT_EQ(os.find(400)->priority, kRealtimeClass);
}

TEST_F(Tuning, RestoreAllJoinsTheFailedSides) {
  live();
  add(700, "Discord.exe");
  ASSERT_TRUE(applyProfile(c, "Live estável", true, true).OK);
  ASSERT_TRUE(applyDiscordProfile(c, "Gaming", true).OK);
  os.find(700)->setPriorityError = 5;
  // The text for one side is its name, then the message and the warning of its own restoration,
  // joined by a space.
  const std::string discordPart =
      "Discord: Restauração parcial do Discord. Prioridade do PID 700" + kAdminHint;
  Outcome out = restoreAll(c);
  EXPECT_EQ(out, (Outcome{false, "Restauração incompleta: algumas alterações permaneceram.",
                          discordPart}));
  // The failure on the Discord side does not keep LIVE Studio from going back.
  EXPECT_EQ(os.find(400)->priority, kNormal);

  // Both sides failing: the LIVE Studio part first, joined with " | ".
  ASSERT_TRUE(applyProfile(c, "Live estável", true, false).OK);
  os.find(400)->setPriorityError = 5;
  out = restoreAll(c);
  EXPECT_EQ(out.Warning,
            "LIVE Studio: Restauração incompleta. Não restaurado: Prioridade do PID 400" +
                kAdminHint +
                ". Você pode tentar como administrador; não desative as proteções "
                "do Windows. | " +
                discordPart);

  os.find(400)->setPriorityError.reset();
  os.find(700)->setPriorityError.reset();
  EXPECT_EQ(restoreAll(c),
            (Outcome{true, "Configurações do LIVE Studio, energia e Discord restauradas.", ""}));
  EXPECT_EQ(os.find(700)->priority, kNormal);
  EXPECT_EQ(state.discordProfile, (DiscordProfile{"Monitoramento", false}));
}

TEST_F(Tuning, GamingLowersEachDiscordProcessAfterRecordingIt) {
  // Two spellings of the name, because Discord processes are matched without regard to case.
  for (uint32_t pid : {701u, 702u, 703u}) add(pid, pid == 701 ? "Discord.exe" : "discord.exe");
  os.beforeSetPriority = [&](uint32_t pid) {
    EXPECT_NE(file().find("\"pid\": " + std::to_string(pid)), std::string::npos);
  };
  const std::string msg3 =
      "Modo Gaming aplicado em 3 processo(s) do Discord; 0 já estavam com prioridade baixa. "
      "Teste o áudio da call e restaure se houver cortes.";
  EXPECT_EQ(applyDiscordProfile(c, "Gaming", true), (Outcome{true, msg3, ""}));
  EXPECT_EQ(state.journal.DiscordPriorities.size(), 3u);
  for (uint32_t pid : {701u, 702u, 703u}) EXPECT_EQ(os.find(pid)->priority, kBelow);
  EXPECT_EQ(state.discordProfile, (DiscordProfile{"Gaming", true}));

  // The second run finds all three already low and must add no entries: recording them now would
  // store below normal as the original class and lose the way back to normal.
  const Outcome again = applyDiscordProfile(c, "Gaming", true);
  EXPECT_EQ(again.Message,
            "Modo Gaming aplicado em 0 processo(s) do Discord; 3 já estavam com prioridade "
            "baixa. Teste o áudio da call e restaure se houver cortes.");
  EXPECT_EQ(state.journal.DiscordPriorities.size(), 3u);

  EXPECT_EQ(
      restoreDiscord(c),
      (Outcome{true,
               "Prioridades do Discord restauradas com segurança (ou processos já encerrados).",
               ""}));
  for (uint32_t pid : {701u, 702u, 703u}) EXPECT_EQ(os.find(pid)->priority, kNormal);
  EXPECT_EQ(file(),
            "{\n  \"appliedAt\": \"2026-03-14T21:07:45-03:00\"\n}");  // rewritten, never deleted
}

// Neither refusal leaves a trace: the first writes no file, the second changes no class, and the
// mode keeps its name.
TEST_F(Tuning, GamingRefusals) {
  EXPECT_EQ(applyDiscordProfile(c, "Gaming", true),
            (Outcome{false,
                     "Discord não encontrado. Abra o Discord e tente novamente; nenhuma mudança "
                     "foi realizada.",
                     ""}));
  EXPECT_EQ(file(), "<none>");

  // Unlike LIVE Studio, which is brought down from a higher class, a Discord process at 0x80 is
  // left as it is. That is a warning, and as no process was lowered or already low, the result is
  // false.
  add(705, "Discord.exe", kHighClass);
  EXPECT_EQ(applyDiscordProfile(c, "Gaming", true),
            (Outcome{false, "Não foi possível aplicar prioridade baixa aos processos do Discord.",
                     "Prioridade não padrão do Discord (PID 705); processo preservado."}));
  EXPECT_EQ(os.find(705)->priority, kHighClass);
  EXPECT_EQ(state.discordProfile.Name, "Monitoramento");
}

// A change is only made when this program could undo it: a normal user on Linux may raise a
// nice value, but lowering it again needs the privilege or a large enough RLIMIT_NICE.
TEST_F(Tuning, AChangeThatCouldNotBeUndoneIsNeverMade) {
  const std::string refused =
      " não alterada: sem permissão para restaurá-la depois; nada foi registrado nem alterado";
  struct Case {
    const char* what;
    uint32_t liveClass;
    // Without a value the process has only its class, and with one the nice value of each thread
    // counts.
    std::optional<std::vector<ThreadPriority>> discordThreads;
    // The lowest nice value this program could set again. Without a value the system knows no such
    // bound; 20 lies above every nice value, so nothing could be put back.
    std::optional<int> floor;
    bool liveRefused, discordRefused;
  };
  // A change is allowed when every value to be put back is at or above the floor. With floor 0 a
  // normal class, nice 0, can come back, but a thread at -3 cannot, so one such thread refuses the
  // whole process. With floor -3 the same threads pass.
  const Case cases[] = {
      {"no bound", kHighClass, std::nullopt, std::nullopt, false, false},
      {"privileged", kHighClass, std::nullopt, -20, false, false},
      {"normal user", kHighClass, std::nullopt, 20, true, true},
      {"limit reaching the class", kNormal, std::nullopt, 0, false, false},
      {"limit short of one thread", kNormal, std::vector<ThreadPriority>{{700, 0}, {701, -3}}, 0,
       false, true},
      {"limit reaching every thread", kNormal, std::vector<ThreadPriority>{{700, 0}, {701, -3}}, -3,
       false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    World t;
    t.live(400, k.liveClass).floor = k.floor;
    FakeProcess& discord = t.add(700, "Discord.exe");
    discord.floor = k.floor;
    discord.threads = k.discordThreads;

    const Outcome live = applyProfile(t.c, "Personalizado", true, false);
    if (k.liveRefused) {
      EXPECT_EQ(live, (Outcome{false, "Nenhuma nova otimização aplicada.",
                               "Prioridade do PID 400" + refused}));
      EXPECT_EQ(t.os.find(400)->priority, k.liveClass);
      EXPECT_TRUE(t.state.journal.Priorities.empty());
    } else {
      EXPECT_TRUE(live.OK) << live.Warning;
      EXPECT_EQ(t.os.find(400)->priority, kAbove);
    }
    const Outcome gaming = applyDiscordProfile(t.c, "Gaming", true);
    if (k.discordRefused) {
      EXPECT_EQ(gaming, (Outcome{false,
                                 "Não foi possível aplicar prioridade baixa aos processos do "
                                 "Discord.",
                                 "Prioridade do PID 700" + refused}));
      EXPECT_EQ(t.os.find(700)->priority, kNormal);
      EXPECT_TRUE(t.state.journal.DiscordPriorities.empty());
      // The refusal comes before any recording, so the companion file with the thread values must
      // not appear either.
      EXPECT_FALSE(t.os.files.contains("/data/threads.json"));
    } else {
      EXPECT_TRUE(gaming.OK) << gaming.Warning;
      EXPECT_EQ(t.os.find(700)->priority, kBelow);
    }
    // Runs for refused rows too, where there may be nothing to undo and the result must still be
    // OK. Afterwards both processes have their starting class in every row.
    EXPECT_TRUE(restoreAll(t.c).OK);
    EXPECT_EQ(t.os.find(400)->priority, k.liveClass);
    EXPECT_EQ(t.os.find(700)->priority, kNormal);
  }
}

TEST_F(Tuning, GamingWithAnUnwritableJournalChangesNothing) {
  add(701, "Discord.exe");
  // Already low, so it needs neither a record nor a change, and it alone makes the result OK while
  // 701 is skipped.
  add(702, "Discord.exe", kBelow);
  failSaves();
  const std::string err = "open /data/state.json.tmp: denied";
  const Outcome out = applyDiscordProfile(c, "Gaming", true);
  EXPECT_TRUE(out.OK);  // one was already low
  // Two saves fail, the backup before changing 701 and the closing update, and both texts end up
  // in one warning.
  EXPECT_EQ(out.Warning,
            "Não foi possível salvar backup do Discord; nenhuma alteração neste processo: " + err +
                " Falha ao atualizar backup: " + err);
  EXPECT_EQ(os.find(701)->priority, kNormal);
  EXPECT_TRUE(state.journal.DiscordPriorities.empty());
}

TEST_F(Tuning, DiscordRestoreNeverTouchesAnotherProgram) {
  add(701, "Discord.exe");
  add(702, "Discord.exe");
  ASSERT_TRUE(applyDiscordProfile(c, "Gaming", true).OK);
  os.processes.clear();
  // add gives PID 701 the same creation time as before, 130000000000000701, so here only the name
  // shows that this is another program.
  add(701, "notepad.exe", kBelow);                 // PID now another program
  // Here the name matches and only the creation time differs, so both have to be compared before a
  // class is put back.
  add(702, "Discord.exe", kBelow).creation += 99;  // Discord reopened under the same PID
  // With the switch off the mode only undoes earlier changes. Both recorded processes are gone, so
  // their entries are dropped and the new owners of the PIDs keep the class they have.
  EXPECT_EQ(applyDiscordProfile(c, "Streaming", false),
            (Outcome{true,
                     "Streaming: prioridades anteriores preservadas/restauradas. Sem alterações no "
                     "Discord; o áudio continua sob controle do próprio aplicativo.",
                     ""}));
  EXPECT_EQ(os.find(701)->priority, kBelow);
  EXPECT_EQ(os.find(702)->priority, kBelow);
  EXPECT_TRUE(state.journal.DiscordPriorities.empty());
  EXPECT_EQ(state.discordProfile, (DiscordProfile{"Streaming", false}));
  EXPECT_EQ(applyDiscordProfile(c, "Monitoramento", false).Message,
            "Monitoramento: ajustes feitos pelo otimizador restaurados ou já originais.");
}

// A recorded process is forgotten only when it is known to have ended. Without a process list,
// or when opening it fails for any other reason, entries, file and classes all stay.
TEST_F(Tuning, RestorationForgetsOnlyProcessesKnownToHaveEnded) {
  struct Case {
    const char* name;
    std::optional<uint32_t> openError;  // for both processes
    bool ended;
    bool kept;  // else resolved: put back, or forgotten when ended
  };
  const Case cases[] = {
      {"too many open files", 24, false, true},
      {"access denied", 5, false, true},
      {"no process list only", std::nullopt, false, false},
      {"ended", std::nullopt, true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    World t;
    t.live();
    t.add(700, "Discord.exe");
    ASSERT_TRUE(t.applyProfileForTest());
    // Takes away the process list, so a missing PID cannot be concluded from it and the result of
    // opening each process has to decide.
    t.os.snapshotFails = true;
    if (k.ended) t.os.processes.clear();
    // Set only now because applying the profiles has to open the same processes.
    for (auto& p : t.os.processes) p.openError = k.openError;
    const Journal before = t.state.journal;

    const Outcome out = restoreAll(t.c);
    if (k.kept) {
      const std::string why = "winapi error #" + std::to_string(*k.openError);
      // Error 5 is shown with its system text, while 24 has only the numbered form in these
      // messages.
      const std::string cause = *k.openError == 5 ? "Access is denied." : why;
      EXPECT_EQ(out, (Outcome{false, "Restauração incompleta: algumas alterações permaneceram.",
                              "LIVE Studio: Restauração incompleta. Não restaurado: não foi "
                              "possível verificar a prioridade do PID 400 (não foi possível "
                              "acessar o processo 400: " +
                                  cause +
                                  "). Você pode tentar como administrador; não desative as "
                                  "proteções do Windows. | Discord: Restauração parcial do "
                                  "Discord. Não foi possível ler o PID 700 (não foi possível "
                                  "acessar o processo 700: " +
                                  cause + ")"}));
      EXPECT_EQ(t.state.journal.Priorities, before.Priorities);
      EXPECT_EQ(t.state.journal.DiscordPriorities, before.DiscordPriorities);
      EXPECT_EQ(t.file(), journalText(t.state.journal));
      EXPECT_EQ(t.os.find(400)->priority, kAbove);
      EXPECT_EQ(t.os.find(700)->priority, kBelow);
    } else {
      EXPECT_TRUE(out.OK) << out.Warning;
      EXPECT_FALSE(t.state.journal.pending());
      // Both sides had entries, so the file is rewritten with only its time left, and not deleted
      // as it is when restore alone empties the journal.
      EXPECT_EQ(t.file(), "{\n  \"appliedAt\": \"2026-03-14T21:07:45-03:00\"\n}");
      if (!k.ended) {
        EXPECT_EQ(t.os.find(400)->priority, kNormal);
        EXPECT_EQ(t.os.find(700)->priority, kNormal);
      }
    }
  }
}

// Where the system keeps one priority per thread, the exact values come back, not the class:
// a main thread at nice 5 falls into below normal, which alone would come back as 10 everywhere.
TEST_F(Tuning, ExactThreadPrioritiesComeBack) {
  const std::vector<ThreadPriority> liveThreads{{400, 5}, {401, 0}, {402, 10}, {403, 3}};
  const std::vector<ThreadPriority> discordThreads{{700, 0}, {701, -3}, {702, 4}};
  struct Case {
    const char* name;
    bool recordLost;  // threads.json removed before the restoration
    std::vector<ThreadPriority> liveAfter, discordAfter;
  };
  const Case cases[] = {
      {"exact", false, liveThreads, discordThreads},
      {"record lost: the class",
       true,
       {{400, 10}, {401, 10}, {402, 10}, {403, 10}},
       {{700, 0}, {701, 0}, {702, 0}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    World t;
    t.live(400, kBelow).threads = liveThreads;
    t.add(700, "Discord.exe").threads = discordThreads;
    // Written before each change, with the values from before it.
    t.os.beforeSetPriority = [&](uint32_t pid) {
      const auto records = parseThreadRecords(t.os.files["/data/threads.json"]);
      // An ASSERT inside this callback leaves only the callback. The failure is recorded and
      // applyProfileForTest goes on.
      ASSERT_TRUE(records);
      ASSERT_NE(records->find(pid, 130000000000000000ull + pid), nullptr);
      EXPECT_EQ(records->find(pid, 130000000000000000ull + pid)->Threads,
                pid == 400 ? liveThreads : discordThreads);
    };
    ASSERT_TRUE(t.applyProfileForTest());
    // The restoration sets priorities as well, and in the second row the hook would then look for
    // a record that has been erased.
    t.os.beforeSetPriority = nullptr;
    EXPECT_EQ(*t.os.find(400)->threads,
              (std::vector<ThreadPriority>{{400, -5}, {401, -5}, {402, -5}, {403, -5}}));
    // This thread has no recorded value of its own, so it follows the main thread: 5 with the
    // record, 10 from the class without it.
    t.os.find(400)->threads->push_back({404, -5});  // started after the change
    if (k.recordLost) t.os.files.erase("/data/threads.json");

    EXPECT_TRUE(restoreAll(t.c).OK);
    auto liveAfter = k.liveAfter;
    liveAfter.push_back({404, k.recordLost ? 10 : 5});  // the main thread's value
    EXPECT_EQ(*t.os.find(400)->threads, liveAfter);
    EXPECT_EQ(*t.os.find(700)->threads, k.discordAfter);
    // Once both processes are back nothing refers to the thread values, so the companion file goes
    // away.
    EXPECT_FALSE(t.os.files.contains("/data/threads.json"));
  }
}

// The main thread back at its value says nothing of the others (a second signal may have ended
// a restoration between the two): the recorded threads decide.
TEST_F(Tuning, ThreadsStillChangedKeepTheEntryUntilTheyAreBack) {
  const std::vector<ThreadPriority> threads{{400, 5}, {401, 0}, {402, 10}};
  live(400, kBelow).threads = threads;
  ASSERT_TRUE(applyProfile(c, "Live estável", true, false).OK);
  FakeProcess& p = *os.find(400);
  // The state of a restoration that stopped after the first thread: 400 is back at 5 while 401 and
  // 402 are still at -5 instead of 0 and 10. Judged by the class alone, the entry would be dropped
  // and those two would stay raised.
  p.threads = std::vector<ThreadPriority>{{400, 5}, {401, -5}, {402, -5}};
  p.priority = kBelow;  // the main thread's class: the one recorded
  EXPECT_TRUE(restore(c).OK);
  EXPECT_EQ(*os.find(400)->threads, threads);
  EXPECT_TRUE(state.journal.Priorities.empty());
}

// Where the system keeps only the class and its own creation times, nothing but state.json is
// written.
TEST_F(Tuning, NoCompanionRecordWhereTheClassSaysItAll) {
  // Neither threads nor a creation base are set in the fake, and these are the two things that
  // threads.json is kept for.
  live();
  add(700, "Discord.exe");
  ASSERT_TRUE(applyProfileForTest());
  EXPECT_FALSE(os.files.contains("/data/threads.json"));
  EXPECT_TRUE(restoreAll(c).OK);
  EXPECT_FALSE(os.files.contains("/data/threads.json"));
}

// Linux counts creation times from a boot time that follows the wall clock. A run after a clock
// step in the same boot still recognises the recorded instances; after a reboot they are others.
TEST_F(Tuning, AWallClockStepBetweenRunsKeepsRecordedInstances) {
  struct Case {
    const char* name;
    std::string bootId;
    uint32_t classAfter;
  };
  const Case cases[] = {{"same boot", "boot-1", kNormal}, {"another boot", "boot-2", kAbove}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    World t;
    // The boot is named by an id, and the time is the one from which creation times are counted.
    // Both have to be in place before the profiles are applied, so that they are recorded with the
    // entries.
    t.os.base = CreationBase{"boot-1", 131000000000000000ull};
    t.live();
    t.add(700, "Discord.exe");
    ASSERT_TRUE(t.applyProfileForTest());

    // The next run: the clock was stepped an hour back, and every creation time read with it.
    constexpr int64_t step = -36'000'000'000;
    // The base moves by the same step as the creation times, so within one boot their distance is
    // unchanged and the instance can be recognised. With another boot id that distance proves
    // nothing.
    t.os.base = CreationBase{k.bootId, 131000000000000000ull + step};
    t.os.creationShift = step;
    // A new state and controller stand for the next run: what they know of the changes has to come
    // from the files left in the fake system, which loadJournal reads.
    State next{"t", "/data"};
    Controller c2{next, t.os, t.log, 4};
    loadJournal(c2);
    // Succeeds in both rows: after another boot the recorded instances count as ended, so there is
    // nothing left to put back and the processes now under those PIDs keep their class.
    EXPECT_EQ(restoreAll(c2).OK, true);
    EXPECT_EQ(t.os.find(400)->priority, k.classAfter);
    EXPECT_EQ(t.os.find(700)->priority, k.classAfter == kNormal ? kNormal : kBelow);
  }
}

}  // namespace
}  // namespace pavenor
