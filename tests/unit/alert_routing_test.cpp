// The guardian's alerts on their way out: balloons from the icon (one per 30 s at most, none
// while the user asked not to be disturbed, never shown from the thread that holds the state
// lock) and the raises and clears in the live's record.
#include "app/alert_routing.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/logger.h"
#include "core/state.h"
#include "core/timefmt.h"
#include "fakes/fake_os.h"
#include "record/live_clock.h"
#include "record/live_csv.h"

namespace pavenor {
namespace {

using std::chrono::seconds;

constexpr int64_t kRoutingT0 = 1773533250;  // 2026-03-14T21:07:30-03:00
constexpr int kRoutingOffset = -3 * 3600;

Alert raised(const std::string& text) {
  return Alert{1, AlertKind::Cpu, "2026-03-14T21:07:30-03:00", text, true, std::nullopt};
}

class AlertBalloonsTest : public ::testing::Test {
 protected:
  AlertBalloonsTest() { os.hasTray = true; }

  // Runs the tasks started so far, as their threads would.
  void runTasks() {
    auto now = std::move(tasks);
    tasks.clear();
    for (auto& t : now) t();
  }

  testing::FakeOs os;
  std::vector<std::function<void()>> tasks;
  AlertBalloons balloons{os, [this](std::function<void()> t) { tasks.push_back(std::move(t)); }};
};

TEST_F(AlertBalloonsTest, ARaiseIsShownOnItsOwnTaskAndAClearNotAtAll) {
  balloons.offer(raised("CPU alta"));
  Alert cleared = raised("CPU alta");
  cleared.Active = false;
  cleared.Cleared = "2026-03-14T21:08:30-03:00";
  balloons.offer(cleared);
  // Nothing is asked of the shell on the thread that offered (it holds the state lock).
  EXPECT_TRUE(os.trayNotes.empty());
  EXPECT_EQ(os.notificationStateQueries, 0);
  ASSERT_EQ(tasks.size(), 1u);
  runTasks();
  EXPECT_EQ(os.trayNotes, std::vector<std::string>{"CPU alta"});
}

TEST_F(AlertBalloonsTest, AtMostOneEveryThirtySecondsAndNoneWhileUnwelcome) {
  struct Step {
    int64_t At;         // seconds from the start
    bool DoNotDisturb;  // the shell's answer at that time
    bool Shown;
  };
  const Step steps[] = {
      {0, false, true},   {10, false, false},  // within 30 s of the last shown
      {29, false, false},                      // still within
      {30, true, false},                       // due, but a full-screen game: only listed
      {31, false, true},                       // the unwelcome one did not count
      {45, false, false}, {61, false, true},
  };
  std::vector<std::string> want;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    os.monotonic = seconds(1000 + steps[i].At);
    os.doNotDisturb = steps[i].DoNotDisturb;
    const std::string text = "alerta " + std::to_string(i);
    balloons.offer(raised(text));
    runTasks();
    if (steps[i].Shown) want.push_back(text);
    EXPECT_EQ(os.trayNotes, want);
  }
}

TEST_F(AlertBalloonsTest, NoThreadToBeHadLosesOnlyTheBalloon) {
  AlertBalloons refused{os, [](std::function<void()>) { throw std::runtime_error("no thread"); }};
  EXPECT_NO_THROW(refused.offer(raised("CPU alta")));
  EXPECT_TRUE(os.trayNotes.empty());
}

// A live through the record and the guardian as the program wires them: samples 1.5 s apart,
// the system CPU overloaded for a while.
class AlertRoutingTest : public AlertBalloonsTest {
 protected:
  AlertRoutingTest() {
    os.directories.insert("/data");
    routeAlerts(guardian, lives, balloons);
  }

  void sample(int tenths, uint32_t pid, double cpu) {
    const int64_t at = kRoutingT0 + tenths / 10;
    os.now = localAt(at, kRoutingOffset);
    os.monotonic = seconds(1000) + std::chrono::milliseconds(100 * tenths);
    Metrics m;
    m.SampleTime = rfc3339(os.now);
    m.CPU = cpu;
    m.LivePID = pid;
    m.Network.UpMbps = 6.5;
    m.Network.DownMbps = 0.5;
    observeLiveAndAlerts(lives, guardian, m, true, kNoProfile, os.monotonic);
  }

  Logger log{os};
  LiveRecorder lives{os, log, "/data"};
  Guardian guardian;
};

TEST_F(AlertRoutingTest, ARaiseAndItsClearAtTheLivesEndAreInItsRecordAndTheRaiseIsABalloon) {
  int t = 0;
  for (; t <= 180; t += 15) sample(t, 400, 95);  // 18 s over 90 %
  ASSERT_EQ(guardian.active().size(), 1u);
  sample(t, 0, 95);  // LIVE Studio closed: the alert ends with the live
  runTasks();

  const auto record = lives.find("20260314-210730");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->Running);
  using Event = std::pair<std::string, std::string>;
  std::vector<Event> events;
  for (const auto& e : record->Events) events.emplace_back(e.Kind, e.Text);
  const std::string text = guardian.recent().at(0).Text;
  EXPECT_EQ(events, (std::vector<Event>{{"alert", text}, {"alert", "Alerta encerrado: " + text}}));
  EXPECT_EQ(os.trayNotes, std::vector<std::string>{text});

  // The points carry the upload and the download, and the CSV ends each row with them, after
  // the events.
  const LivePoint& p = record->Series.at(0);
  EXPECT_DOUBLE_EQ(p.at(Figure::UpMbps).Max, 6.5);
  EXPECT_DOUBLE_EQ(*p.at(Figure::DownMbps).average(), 0.5);
  const std::string csv = liveCsv(*record);
  const std::string header = csv.substr(0, csv.find("\r\n"));
  EXPECT_TRUE(
      header.ends_with("Encoder da GPU, pico (%);Eventos;Envio, m\u00e9dia (Mbit/s);Envio, "
                       "pico (Mbit/s);Recebimento, m\u00e9dia (Mbit/s);Recebimento, pico "
                       "(Mbit/s)"))
      << header;
  const std::string row =
      csv.substr(header.size() + 2, csv.find("\r\n", header.size() + 2) - header.size() - 2);
  EXPECT_TRUE(row.ends_with(";6,5;6,5;0,5;0,5")) << row;
  EXPECT_NE(row.find(";0;;;;;"), std::string::npos) << row;  // GPU off: its four cells empty
}

TEST_F(AlertRoutingTest, NoLiveNoEventsAndNoBalloons) {
  for (int t = 0; t <= 300; t += 15) sample(t, 0, 99);
  runTasks();
  EXPECT_TRUE(guardian.recent().empty());
  EXPECT_TRUE(lives.list().empty());
  EXPECT_TRUE(os.trayNotes.empty());
}

}  // namespace
}  // namespace pavenor
