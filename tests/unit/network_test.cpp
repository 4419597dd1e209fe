// The network part of a sample from the system's counters: rates summed over interfaces, each
// interface starting over when it comes, goes or its counters jump; the retransmission share of
// the last 30 s; the link kind as the system tells it.
#include "sampling/network.h"

#include <gtest/gtest.h>

#include "fakes/fake_os.h"
#include "sampling/sampler.h"

namespace pavenor {
namespace {

using std::chrono::milliseconds;
using testing::FakeOs;

constexpr uint64_t kMB = 1'000'000;  // bytes: 8 Mbit

TEST(CounterAdvance, BackwardsResetsSixtyFourBitCountersAndWrapsNarrowerOnes) {
  // An unchanged counter is a valid advance of 0, while nullopt means that nothing can be said.
  // For the 32-bit wrap, 0xFFFF'FFF0 needs 0x10 to reach zero and then counts 0x10 more, which
  // makes 0x20.
  const struct {
    uint64_t before, now;
    unsigned bits;
    std::optional<uint64_t> advance;
  } cases[] = {
      {100, 350, 64, 250},
      {100, 100, 64, 0},
      {350, 100, 64, std::nullopt},
      {UINT64_MAX - 5, 4, 64, std::nullopt},  // no wrap for 64-bit counters: a reset
      {0xFFFF'FFF0, 0x10, 32, 0x20},          // 32-bit wrap
      {10, 20, 32, 10},
      {0xFFFF'FFFF, 0, 32, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.before) + " -> " + std::to_string(k.now));
    EXPECT_EQ(counterAdvance(k.before, k.now, k.bits), k.advance);
  }
}

// One reading of the interfaces, `gap` after the previous one; nullopt: the reading fails.
struct InterfaceStep {
  milliseconds gap;
  std::optional<std::vector<InterfaceOctets>> interfaces;
  // Up comes from the sent octets and down from the received ones, although InterfaceOctets lists
  // received first.
  double up, down;  // Mbit/s expected
};

// The two-interface case in numbers: 1 + 3 MB received is 32 Mbit, over 2 s 16 Mbit/s down; 2 +
// 0.5 MB sent is 20 Mbit, so 10 Mbit/s up.
TEST(NetworkRates, SummedOverInterfacesEachStartingOverWhenItComesGoesOrJumps) {
  // An interface starts over as a whole. When eth0's sent count falls from 9 to 1 MB, its valid
  // received megabyte is dropped too, and wlan0 alone gives 8 and 8. The new counts then become
  // the base, so eth0 counts again at the next reading; the same holds after a leap. A failed
  // reading leaves the base alone: 4 MB over the whole 2 s is 16 Mbit/s.
  const struct {
    const char* name;
    std::vector<InterfaceStep> steps;
  } cases[] = {
      {"the first reading has no rate",
       {{milliseconds(0), std::vector<InterfaceOctets>{{"eth0", 5 * kMB, 9 * kMB}}, 0, 0}}},
      {"two interfaces are summed",
       {{milliseconds(0), std::vector<InterfaceOctets>{{"eth0", 0, 0}, {"wlan0", 0, 0}}, 0, 0},
        {milliseconds(2000),
         std::vector<InterfaceOctets>{{"eth0", 1 * kMB, 2 * kMB}, {"wlan0", 3 * kMB, 500'000}}, 10,
         16}}},
      {"a counter that goes backwards starts its interface over, never a negative rate",
       {{milliseconds(0), std::vector<InterfaceOctets>{{"eth0", 9 * kMB, 9 * kMB}, {"wlan0", 0, 0}},
         0, 0},
        {milliseconds(1000),
         std::vector<InterfaceOctets>{{"eth0", 10 * kMB, 1 * kMB}, {"wlan0", kMB, kMB}}, 8, 8},
        {milliseconds(1000),
         std::vector<InterfaceOctets>{{"eth0", 11 * kMB, 2 * kMB}, {"wlan0", 2 * kMB, 2 * kMB}}, 16,
         16}}},
      {"an interface gone and back starts over; the others go on",
       {{milliseconds(0), std::vector<InterfaceOctets>{{"eth0", 0, 0}, {"usb0", 0, 0}}, 0, 0},
        {milliseconds(1000), std::vector<InterfaceOctets>{{"eth0", kMB, kMB}}, 8, 8},
        {milliseconds(1000),
         std::vector<InterfaceOctets>{{"eth0", 2 * kMB, 2 * kMB}, {"usb0", 50 * kMB, 50 * kMB}}, 8,
         8},
        {milliseconds(1000),
         std::vector<InterfaceOctets>{{"eth0", 3 * kMB, 3 * kMB}, {"usb0", 51 * kMB, 51 * kMB}}, 16,
         16}}},
      {"a leap no interface could make starts over, never a huge rate",
       {{milliseconds(0), std::vector<InterfaceOctets>{{"eth0", 0, 0}}, 0, 0},
        {milliseconds(1500), std::vector<InterfaceOctets>{{"eth0", 1ull << 62, kMB}}, 0, 0},
        {milliseconds(1000), std::vector<InterfaceOctets>{{"eth0", (1ull << 62) + kMB, 2 * kMB}}, 8,
         8}}},
      {"a failed reading gives nothing, and the next one measures the whole gap",
       {{milliseconds(0), std::vector<InterfaceOctets>{{"eth0", 0, 0}}, 0, 0},
        {milliseconds(1000), std::nullopt, 0, 0},
        {milliseconds(1000), std::vector<InterfaceOctets>{{"eth0", 4 * kMB, 2 * kMB}}, 8, 16}}},
      {"no time between two readings gives no rate",
       {{milliseconds(0), std::vector<InterfaceOctets>{{"eth0", 0, 0}}, 0, 0},
        {milliseconds(0), std::vector<InterfaceOctets>{{"eth0", kMB, kMB}}, 0, 0},
        {milliseconds(500), std::vector<InterfaceOctets>{{"eth0", 2 * kMB, 2 * kMB}}, 16, 16}}},
  };
  // A reading with no time since the last still becomes the base. In the last case 1 MB is then
  // left for the final 500 ms, which is 16 Mbit/s; measured from the first reading it would be 32.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeOs os;
    // The meter carries counters from one reading to the next, so each case needs its own, while
    // the steps of a case must share one.
    NetworkMeter meter(os);
    for (size_t i = 0; i < k.steps.size(); ++i) {
      SCOPED_TRACE("reading " + std::to_string(i));
      const InterfaceStep& s = k.steps[i];
      os.monotonic += s.gap;
      os.interfaces = s.interfaces;
      const NetworkFigures f = meter.sample(os.monotonic);
      EXPECT_DOUBLE_EQ(f.UpMbps, s.up);
      EXPECT_DOUBLE_EQ(f.DownMbps, s.down);
    }
  }
}

// One reading of the TCP counters `gap` after the previous one; nullopt: the reading fails.
struct TcpStep {
  milliseconds gap;
  std::optional<std::vector<TcpSegments>> tcp;
  std::optional<double> share;
};

// The one-row form, both families together in 64-bit counters; a count that goes backwards here is
// a reset.
TcpSegments all(uint64_t sent, uint64_t retransmitted) {
  return {0, sent, retransmitted, 64};
}
// A row for a single family in 32-bit counters, where a count that goes backwards is a wrap.
TcpSegments family(int f, uint64_t sent, uint64_t retransmitted) {
  return {f, sent, retransmitted, 32};
}

TEST(RetransmitShare, OverTheLastThirtySecondsAndUnknownBelowAThousandSegments) {
  using S = std::vector<TcpSegments>;
  // The threshold is exact: from 10,000 to 10,999 is 999 segments and gives no share, one more
  // makes 1,000 and 30 / 1,000 is 3%. A reading exactly 30 s old still serves as the base, so at
  // 30 s the share is 200 of 6,000. At 40 s the base is the reading at 10 s, after the
  // retransmissions, and the share is 0.
  const struct {
    const char* name;
    std::vector<TcpStep> steps;
  } cases[] = {
      {"the first reading has no share",
       {{milliseconds(0), S{all(1'000'000, 50'000)}, std::nullopt}}},
      {"a share once a thousand segments were sent",
       {{milliseconds(0), S{all(10'000, 0)}, std::nullopt},
        {milliseconds(1500), S{all(10'999, 20)}, std::nullopt},
        {milliseconds(1500), S{all(11'000, 30)}, 3}}},
      {"what left the window no longer counts",
       {{milliseconds(0), S{all(0, 0)}, std::nullopt},
        {milliseconds(10'000), S{all(2000, 200)}, 10},
        {milliseconds(10'000), S{all(4000, 200)}, 5},
        {milliseconds(10'000), S{all(6000, 200)}, 200.0 / 60},
        // The first 2,000 segments (and their 200 retransmissions) are now 30 s old.
        {milliseconds(10'000), S{all(8000, 200)}, 0},
        {milliseconds(35'000), S{all(8500, 250)}, std::nullopt}}},
      {"two families are summed, each 32-bit counter across its wrap",
       {{milliseconds(0), S{family(2, 0xFFFF'FF00, 10), family(23, 100, 0)}, std::nullopt},
        {milliseconds(1500), S{family(2, 0x2FC, 0x30), family(23, 600, 10)}, 48.0 / 1520 * 100}}},
      {"a family that was not there before starts over",
       {{milliseconds(0), S{family(2, 0, 0)}, std::nullopt},
        {milliseconds(1500), S{family(2, 1000, 10), family(23, 5000, 5000)}, 1}}},
      {"a 64-bit counter going backwards starts over, never a negative share",
       {{milliseconds(0), S{all(50'000, 900)}, std::nullopt},
        {milliseconds(1500), S{all(100, 0)}, std::nullopt},
        {milliseconds(1500), S{all(2100, 40)}, 2}}},
      {"a failed reading has no share; the next one measures the whole gap",
       {{milliseconds(0), S{all(0, 0)}, std::nullopt},
        {milliseconds(1500), std::nullopt, std::nullopt},
        {milliseconds(1500), S{all(4000, 100)}, 2.5}}},
      {"more retransmitted than sent reads as all of it",
       {{milliseconds(0), S{all(0, 0)}, std::nullopt},
        {milliseconds(1500), S{all(1000, 3000)}, 100}}},
  };
  // The wrap case adds up as follows: family 2 sends 0x100 up to the wrap and 0x2FC after it,
  // 1,020 in all, and retransmits 48 - 10 = 38. Family 23 adds 500 and 10, which gives 48 of
  // 1,520. A family seen for the first time adds nothing, so its 5,000 retransmissions leave the
  // share at 1%.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeOs os;
    NetworkMeter meter(os);
    for (size_t i = 0; i < k.steps.size(); ++i) {
      SCOPED_TRACE("reading " + std::to_string(i));
      os.monotonic += k.steps[i].gap;
      os.tcp = k.steps[i].tcp;
      const auto share = meter.sample(os.monotonic).RetransmitPercent;
      // Presence is asserted before the values are compared, so both optionals hold a number when
      // they are dereferenced.
      ASSERT_EQ(share.has_value(), k.steps[i].share.has_value());
      if (share) {
        EXPECT_DOUBLE_EQ(*share, *k.steps[i].share);
      }
    }
  }
}

TEST(NetworkFiguresInASample, TheLinkAsTheSystemTellsItAndNothingInTheStatusReply) {
  FakeOs os;
  os.link = LinkKind::Wifi;
  os.interfaces = std::vector<InterfaceOctets>{{"wlan0", 0, 0}};
  Sampler sampler(os, 4);
  // This first sample only sets the base for the rates. The second comes 1.5 s later: 3 MB
  // received is 24 Mbit, or 16 Mbit/s, and 1.5 MB sent is 8 Mbit/s.
  sampler.collectPlatform(0);
  os.monotonic += milliseconds(1500);
  os.interfaces = std::vector<InterfaceOctets>{{"wlan0", 3 * kMB, 1'500'000}};
  const Metrics m = sampler.collectPlatform(0);
  EXPECT_EQ(m.Network.Link, LinkKind::Wifi);
  EXPECT_DOUBLE_EQ(m.Network.DownMbps, 16);
  EXPECT_DOUBLE_EQ(m.Network.UpMbps, 8);
  // Blanking the network part of a copy must leave the JSON text identical, which shows that none
  // of these figures reach it.
  Metrics without = m;
  without.Network = {};
  EXPECT_EQ(toJson(m), toJson(without));
}

}  // namespace
}  // namespace pavenor
