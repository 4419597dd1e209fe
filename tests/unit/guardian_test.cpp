// The guardian's alerts, fed sequences of samples 1.5 s apart: each kind raised, held, cleared,
// not raised again within 5 minutes and never outside a live.
#include "guardian/guardian.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "guardian/alert_texts.h"

namespace pavenor {
namespace {

using std::chrono::milliseconds;

// NaN stands for a figure that could not be read. It never compares equal to anything, itself
// included, so the setters below test it with std::isnan.
constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();  // the figure is unknown
constexpr uint32_t kLivePid = 400;

// `Count` samples in a row with `Value` as the figure under test.
struct Run {
  int Count;
  double Value;
  bool Live = true;
  bool Snapshot = true;  // false: the sample's process snapshot failed
};

// A raise (or clear) of `Kind` heard at sample `At` (counting from 0).
struct Heard {
  AlertKind Kind;
  bool Raised;
  size_t At;
  // Lets EXPECT_EQ compare whole vectors of Heard, so a missing, extra or misplaced alert fails a
  // case just as a wrong one does.
  bool operator==(const Heard&) const = default;
};

// Picked up by GoogleTest when a comparison fails, which then prints "raised at 10" instead of raw
// bytes.
std::ostream& operator<<(std::ostream& o, const Heard& h) {
  return o << kindName(h.Kind) << (h.Raised ? " raised at " : " cleared at ") << h.At;
}

using Setter = void (*)(Metrics&, double);

void cpu(Metrics& m, double v) {
  m.CPU = v;
}
void memory(Metrics& m, double v) {
  m.RAM = v;
}
// NaN switches the reading off through both flags and leaves the figure at 0. The guardian thus
// has to look at the flags to tell "no reading" from a real 0%.
void encoder(Metrics& m, double v) {
  m.GPU.Enabled = m.GPU.Available = !std::isnan(v);
  m.GPU.VideoEncode = std::isnan(v) ? 0 : v;
}
void upload(Metrics& m, double v) {
  m.Network.UpMbps = v;
}
// For NaN the field stays as a fresh Metrics has it, which is how these tests express an unknown
// share.
void retransmit(Metrics& m, double v) {
  if (!std::isnan(v)) m.Network.RetransmitPercent = v;
}
// Retransmissions while the CPU stays overloaded.
void retransmitUnderLoad(Metrics& m, double v) {
  // Overrides the idle 10% that feed() has already set; the order works because feed() calls the
  // setter after its baseline.
  m.CPU = 95;
  retransmit(m, v);
}
// The figure under test is a double for every setter, so the link kind travels as its enum number.
// The constants below make the opposite conversion, and small integers survive both ways exactly.
void link(Metrics& m, double v) {
  m.Network.Link = static_cast<LinkKind>(static_cast<int>(v));
}
constexpr double kWifi = static_cast<int>(LinkKind::Wifi);
constexpr double kEthernet = static_cast<int>(LinkKind::Ethernet);
constexpr double kNone = static_cast<int>(LinkKind::None);

// Drives one guardian along a simulated clock and records what it announces. The sample counter
// runs on across calls of feed(), so a test can change the setter midway and still be on the same
// timeline. The subscription holds a pointer to this object, so a Feeder must stay where it was
// built.
class Feeder {
 public:
  Feeder() {
    guardian.subscribe([this](const Alert& a) {
      // The index is that of the sample being observed, because feed() advances it only after
      // observe() returns. An alert caused between two feeds gets the index of the next sample: a
      // switch-off after samples 0 to 10 is heard at 11.
      heard.push_back({a.Kind, a.Active, index});
      alerts.push_back(a);
    });
  }

  void feed(const std::vector<Run>& runs, Setter set) {
    for (const Run& r : runs) {
      for (int i = 0; i < r.Count; ++i) {
        // A fresh Metrics for each sample, so that no figure carries over from the one before.
        Metrics m;
        // CPU and memory start well under their alert levels, so that only the figure written by
        // the setter can raise something.
        m.CPU = 10;
        m.RAM = 40;
        m.LivePID = r.Live ? kLivePid : 0;
        set(m, r.Value);
        // The label ends up in an alert's T and Cleared, which lets the tests tell exactly which
        // sample was responsible.
        m.SampleTime = stamp(index);
        guardian.observe(m, r.Snapshot, now());
        ++index;
      }
    }
  }
  std::chrono::nanoseconds now() const {
    // Sample i lies 1.5 s times i after the 1000 s mark: sample 10 is at 1015 s. A span of 15 s
    // therefore needs 11 samples in a row, and 5 minutes are 200 steps.
    return std::chrono::seconds(1000) + milliseconds(1500) * index;
  }
  static std::string stamp(size_t i) { return "sample " + std::to_string(i); }

  Guardian guardian;
  size_t index = 0;
  std::vector<Heard> heard;
  std::vector<Alert> alerts;
};

struct AlertCase {
  const char* Name;
  AlertKind Kind;
  Setter Set;
  std::vector<Run> Runs;
  std::vector<Heard> Expected;
};

// Each case gets its own Feeder, since a raise remembered from an earlier case would hold back the
// next one for 5 minutes.
void checkAlerts(const AlertCase& k) {
  SCOPED_TRACE(k.Name);
  Feeder f;
  f.feed(k.Runs, k.Set);
  EXPECT_EQ(f.heard, k.Expected);
}

TEST(GuardianLoad, CpuMemoryAndEncoderSustainedHeldClearedAndNotRepeatedWithinFiveMinutes) {
  using enum AlertKind;
  // Sample numbers follow from adding up the runs. In the first case 95% fills samples 0 to 10 and
  // raises at 10; 85% fills 11 to 30 and changes nothing; 70% starts at 31 and clears at 41, 15 s
  // later. In the repeat case the load is back from sample 22, but the raise waits for 210,
  // exactly 200 steps or 300 s after the one at 10.
  const AlertCase cases[] = {
      {"cpu: raised after 15 s at 90% or more, held between the levels, cleared after 15 s "
       "below 80%",
       Cpu,
       cpu,
       {{11, 95}, {20, 85}, {11, 70}},
       {{Cpu, true, 10}, {Cpu, false, 41}}},
      {"cpu: 90% exactly counts; a sample below it starts the 15 s again",
       Cpu,
       cpu,
       {{10, 90}, {1, 89.9}, {11, 90}},
       {{Cpu, true, 21}}},
      {"cpu: a sample at 80% or more starts the clearing 15 s again",
       Cpu,
       cpu,
       {{11, 95}, {10, 70}, {1, 80}, {11, 70}},
       {{Cpu, true, 10}, {Cpu, false, 32}}},
      {"cpu: not raised again within 5 minutes of the last raise, then at once",
       Cpu,
       cpu,
       {{11, 95}, {11, 70}, {200, 95}},
       {{Cpu, true, 10}, {Cpu, false, 21}, {Cpu, true, 210}}},
      {"memory: raised at 90%, held at 85%, cleared below 85%",
       Memory,
       memory,
       {{11, 92}, {30, 85}, {11, 84.9}},
       {{Memory, true, 10}, {Memory, false, 51}}},
      {"encoder: raised with the reading on, cleared when it goes off",
       Encoder,
       encoder,
       {{11, 95}, {5, 85}, {11, kUnknown}},
       {{Encoder, true, 10}, {Encoder, false, 26}}},
      {"encoder: nothing while the reading is off", Encoder, encoder, {{40, kUnknown}}, {}},
      {"encoder: cleared below 80%",
       Encoder,
       encoder,
       {{11, 99}, {11, 79}},
       {{Encoder, true, 10}, {Encoder, false, 21}}},
  };
  for (const AlertCase& k : cases) checkAlerts(k);
}

TEST(GuardianUpload, RaisedWhenItFallsUnderAQuarterOfTheLiveMedianForTenSeconds) {
  using enum AlertKind;
  // Ten seconds are not a multiple of 1.5 s, so eight samples are needed, spanning 10.5 s: the
  // fall at 80 raises at 87. Six samples span 7.5 s and raise nothing. In the window case a
  // quarter of 3 is 0.75, which 1 does not undercut. In the sinking case 2.5 stays below half of
  // the original 6, so only the 3.5 from sample 188 on clears, at 195. In the last case the second
  // fall ends at sample 205, 177 s after the raise.
  const AlertCase cases[] = {
      {"raised after 10 s under 25% of the median, cleared after 10 s above half of it",
       Upload,
       upload,
       {{80, 6}, {8, 0.4}, {8, 3.5}},
       {{Upload, true, 87}, {Upload, false, 95}}},
      {"a dip shorter than 10 s raises nothing", Upload, upload, {{80, 6}, {6, 0.4}, {10, 6}}, {}},
      {"a median below 1 Mbit/s raises nothing", Upload, upload, {{80, 0.9}, {30, 0}}, {}},
      {"only the live's own samples make the median",
       Upload,
       upload,
       {{80, 6, false}, {1, 0}, {30, 0}},
       {}},
      {"the median is of the last 2 minutes only",
       Upload,
       upload,
       {{100, 8}, {100, 3}, {8, 1}},  // 1 is under a quarter of all the live's median, not of 3
       {}},
      {"cleared against the median it was raised against, not the live's sinking one",
       Upload,
       upload,
       {{80, 6}, {8, 0.4}, {100, 2.5}, {8, 3.5}},
       {{Upload, true, 87}, {Upload, false, 195}}},
      {"at most one raise in 5 minutes",
       Upload,
       upload,
       {{80, 6}, {8, 0.4}, {8, 6}, {80, 6}, {30, 0.4}},
       {{Upload, true, 87}, {Upload, false, 95}}},
  };
  for (const AlertCase& k : cases) checkAlerts(k);
}

TEST(GuardianUpload, SaysHowFarItFellAndWhatToDo) {
  Feeder f;
  f.feed({{80, 6.1}, {8, 0.42}}, upload);
  // Fatal on purpose: the lines below index the first alert. The eight low samples are too few to
  // shift the median, so the text still shows 6,1.
  ASSERT_EQ(f.alerts.size(), 1u);
  EXPECT_EQ(f.alerts[0].Text,
            "Envio caiu para 0,4 Mbit/s (mediana 6,1): verifique a conexão ou downloads em "
            "segundo plano");
  // An alert carries the time of the sample that raised it, 87, not that of sample 80 where the
  // fall began.
  EXPECT_EQ(f.alerts[0].T, Feeder::stamp(87));
}

TEST(GuardianRetransmit, RaisedAtTwoPercentOverThirtySecondsClearedUnderOne) {
  using enum AlertKind;
  // No holding time here: a single sample at 2% raises and a single one under 1% clears. In the
  // last case the share is high again from sample 2 on, yet the raise comes at 200, so exactly 300
  // s after the previous one is already enough.
  const AlertCase cases[] = {
      {"raised at 2%, held at 1%, cleared under 1%",
       Retransmit,
       retransmit,
       {{3, 1.9}, {1, 2}, {10, 1}, {1, 0.9}},
       {{Retransmit, true, 3}, {Retransmit, false, 14}}},
      {"an unknown share never raises and clears",
       Retransmit,
       retransmit,
       {{5, kUnknown}, {1, 4}, {1, kUnknown}},
       {{Retransmit, true, 5}, {Retransmit, false, 6}}},
      {"not raised again within 5 minutes",
       Retransmit,
       retransmit,
       {{1, 3}, {1, 0}, {198, 3}, {1, 3}},
       {{Retransmit, true, 0}, {Retransmit, false, 1}, {Retransmit, true, 200}}},
  };
  for (const AlertCase& k : cases) checkAlerts(k);
}

TEST(GuardianWifi, OncePerLiveAndPerChangeOfLink) {
  using enum AlertKind;
  // In the third case the return to Wi-Fi at sample 4 comes 6 s after the raise and stays silent;
  // the one at 206 comes 309 s after it. In the fourth the new live starts at sample 205, 307.5 s
  // after the first raise.
  const AlertCase cases[] = {
      {"a live that starts over Wi-Fi: once, cleared when it ends",
       Wifi,
       link,
       {{30, kWifi}, {1, kWifi, false}},
       {{Wifi, true, 0}, {Wifi, false, 30}}},
      {"a change to Wi-Fi during the live",
       Wifi,
       link,
       {{10, kEthernet}, {10, kWifi}, {5, kEthernet}},
       {{Wifi, true, 10}, {Wifi, false, 20}}},
      {"back on Wi-Fi within 5 minutes: not again; after them, at the next change",
       Wifi,
       link,
       {{2, kWifi}, {2, kEthernet}, {2, kWifi}, {200, kNone}, {1, kWifi}},
       {{Wifi, true, 0}, {Wifi, false, 2}, {Wifi, true, 206}}},
      {"a new live over Wi-Fi after 5 minutes",
       Wifi,
       link,
       {{5, kWifi}, {200, kWifi, false}, {1, kWifi}},
       {{Wifi, true, 0}, {Wifi, false, 5}, {Wifi, true, 205}}},
  };
  for (const AlertCase& k : cases) checkAlerts(k);
}

TEST(GuardianLive, NothingIsRaisedOutsideALiveAndALiveEndClearsEverything) {
  using enum AlertKind;
  // The end of a live clears at once, at sample 11, although the CPU is still at 95%. With failed
  // snapshots the live goes on: samples 11 and 12 do not end it, and sample 23, also without a
  // snapshot, still completes the 15 s of low load begun at 13. In the last case the count
  // restarts at sample 11, hence the raise at 21.
  const AlertCase cases[] = {
      {"cpu outside a live", Cpu, cpu, {{100, 99, false}}, {}},
      {"memory outside a live", Memory, memory, {{100, 99, false}}, {}},
      {"encoder outside a live", Encoder, encoder, {{100, 99, false}}, {}},
      {"upload outside a live", Upload, upload, {{80, 6, false}, {30, 0, false}}, {}},
      {"retransmissions outside a live", Retransmit, retransmit, {{10, 9, false}}, {}},
      {"Wi-Fi outside a live", Wifi, link, {{10, kWifi, false}}, {}},
      {"the live's end clears at its first sample without LIVE Studio",
       Cpu,
       cpu,
       {{11, 95}, {3, 95, false}},
       {{Cpu, true, 10}, {Cpu, false, 11}}},
      {"a sample without a snapshot neither ends nor starts a live",
       Cpu,
       cpu,
       {{11, 95}, {2, 95, false, false}, {10, 70}, {1, 70, false, false}},
       {{Cpu, true, 10}, {Cpu, false, 23}}},
      {"no snapshot outside a live starts none", Cpu, cpu, {{30, 95, true, false}}, {}},
      {"a new live counts its 15 s afresh",
       Cpu,
       cpu,
       {{10, 95}, {1, 95, false}, {10, 95}, {1, 95}},
       {{Cpu, true, 21}}},
  };
  for (const AlertCase& k : cases) checkAlerts(k);
}

TEST(GuardianSwitch, OffClearsEveryActiveAlertAndRaisesNothingUntilOnAgain) {
  Feeder f;
  f.feed({{11, 95}}, cpu);
  // The second argument is recorded as the moment of clearing in each alert this ends, as checked
  // below.
  f.guardian.setEnabled(false, "switched off");
  EXPECT_FALSE(f.guardian.enabled());
  EXPECT_EQ(f.heard, (std::vector<Heard>{{AlertKind::Cpu, true, 10}, {AlertKind::Cpu, false, 11}}));
  EXPECT_EQ(f.alerts.back().Cleared, "switched off");
  EXPECT_TRUE(f.guardian.active().empty());
  // Memory is over its level from sample 11 to 20 while the guardian is off. The samples are still
  // observed, so the holding time builds up.
  f.feed({{10, 92}}, memory);
  EXPECT_EQ(f.heard.size(), 2u);
  // Switched on again: a condition that has held long enough raises at the next sample.
  f.guardian.setEnabled(true, "switched on");
  // Sample 21 is 15 s after sample 11, so the raise needs the time counted while switched off.
  f.feed({{1, 92}}, memory);
  EXPECT_EQ(f.heard.back(), (Heard{AlertKind::Memory, true, 21}));
}

TEST(GuardianLists, ActiveAndTheLastTwentyNewestFirstEachAsItIsNow) {
  Feeder f;
  f.feed({{11, 95}}, cpu);
  // The CPU has to stay at 95% here, so that its alert remains active beside the new one.
  f.feed({{1, 3}}, retransmitUnderLoad);
  auto active = f.guardian.active();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].Kind, AlertKind::Retransmit);
  EXPECT_EQ(active[1].Kind, AlertKind::Cpu);
  EXPECT_EQ(active[1].T, Feeder::stamp(10));
  EXPECT_EQ(active[1].Text,
            "CPU do sistema em 95% há 15 s: feche programas pesados ou reduza a qualidade da live");
  // Sample 12 clears the retransmission alert alone. Its entry in the recent list is updated in
  // place rather than joined by a second one.
  f.feed({{1, 0}}, retransmitUnderLoad);
  active = f.guardian.active();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].Kind, AlertKind::Cpu);
  auto recent = f.guardian.recent();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].Kind, AlertKind::Retransmit);
  EXPECT_FALSE(recent[0].Active);
  EXPECT_EQ(recent[0].Cleared, Feeder::stamp(12));
  EXPECT_TRUE(recent[1].Active);
  EXPECT_EQ(recent[1].Cleared, std::nullopt);

  // Many more retransmission alerts, 5 minutes apart: the list keeps the last 20, newest first.
  for (int i = 0; i < 25; ++i) f.feed({{1, 3}, {199, 0}}, retransmitUnderLoad);
  // Each round is 200 samples, or 300 s. The first one, at sample 13, comes too soon after the
  // raise at 11; the other 24 raise and clear. With the three earlier announcements that makes 51,
  // enough to overflow the list.
  ASSERT_GT(f.alerts.size(), 2 * kRecentAlerts);
  recent = f.guardian.recent();
  ASSERT_EQ(recent.size(), kRecentAlerts);
  // The last announcement is a clear, and it carries the Id of the alert it ends.
  EXPECT_EQ(recent.front().Id, f.alerts.back().Id);
  for (size_t i = 1; i < recent.size(); ++i) EXPECT_GT(recent[i - 1].Id, recent[i].Id);
  // The CPU alert left the list but is still active.
  ASSERT_EQ(f.guardian.active().size(), 1u);
  EXPECT_EQ(f.guardian.active()[0].Kind, AlertKind::Cpu);
}

TEST(AlertTexts, ShortWithADecimalCommaAndWhatToDo) {
  EXPECT_EQ(decimalComma(6.14, 1), "6,1");
  // Rounded, not cut off: the double nearest to 0.05 lies slightly above it and becomes 0,1.
  EXPECT_EQ(decimalComma(0.05, 1), "0,1");
  EXPECT_EQ(decimalComma(95.4, 0), "95");
  EXPECT_EQ(memoryAlertText(93.2),
            "Memória do sistema em 93% há 15 s: feche abas e programas que não estão em uso");
  EXPECT_EQ(encoderAlertText(96),
            "Encoder da GPU em 96% há 15 s: reduza a resolução ou o FPS da live no LIVE Studio");
  EXPECT_EQ(retransmitAlertText(3.24),
            "Retransmissões em 3,2% dos pacotes enviados: a rede está perdendo dados; prefira o "
            "cabo ou aproxime-se do roteador");
  EXPECT_EQ(wifiAlertText(),
            "Live pelo Wi-Fi: se puder, use um cabo de rede para uma transmissão mais estável");
}

TEST(AlertJson, KeysInOrderAndClearedNullWhileActive) {
  // The Id, 1 here, does not appear in the JSON, and "<" is written as an escape.
  Alert a{1, AlertKind::Upload, "2026-03-14T21:07:45-03:00", "x < y", true, std::nullopt};
  EXPECT_EQ(toJson(a), R"({"kind":"upload","t":"2026-03-14T21:07:45-03:00",)"
                       R"("text":"x \u003c y","active":true,"cleared":null})");
  a.Active = false;
  a.Cleared = "2026-03-14T21:08:00-03:00";
  EXPECT_EQ(toJson(a),
            R"({"kind":"upload","t":"2026-03-14T21:07:45-03:00",)"
            R"("text":"x \u003c y","active":false,"cleared":"2026-03-14T21:08:00-03:00"})");
  EXPECT_EQ(toJson(std::vector<Alert>{}), "[]");
}

}  // namespace
}  // namespace pavenor
