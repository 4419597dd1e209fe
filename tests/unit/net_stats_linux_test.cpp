// The Linux network counters: the /proc parsers on the files' real shapes, the reader over a
// folder shaped like /proc and /sys (what a namespace cannot make: a Wi-Fi link, an interface
// without flags), and the real files of this machine.
#include "os/net_stats_linux.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "os/os_linux.h"
#include "support/temp_folder.h"

namespace pavenor::proc {
namespace {

constexpr const char* kNetDevHead =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

// Builds the sixteen counters that follow the colon: eight for receiving, then eight for sending.
// rx is therefore the first field and tx the ninth, which are the two the parser must pick out; 12
// and 34 are packet counts it must not mistake for octets.
std::string devLine(const std::string& name, uint64_t rx, uint64_t tx) {
  return "  " + name + ": " + std::to_string(rx) + "     12    0    0    0     0          0    " +
         "     0 " + std::to_string(tx) + "      34    0    0    0     0       0          0\n";
}

TEST(ParseNetDev, EveryInterfaceWithItsReceivedAndSentOctets) {
  std::vector<NetDevRow> rows;
  // The wlan0 row has no space after its colon, so the name has to end at the colon and not at
  // white space. The eth0 row carries the largest 64-bit value, which must come through unchanged.
  const std::string text = std::string(kNetDevHead) + devLine("lo", 100, 100) +
                           devLine("eth0", 18446744073709551615ull, 7) +
                           "wlan0:5 0 0 0 0 0 0 0 6 0 0 0 0 0 0 0\n";
  ASSERT_TRUE(parseNetDev(text, rows));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Name, "lo");
  EXPECT_EQ(rows[1].Name, "eth0");
  EXPECT_EQ(rows[1].Received, 18446744073709551615ull);
  EXPECT_EQ(rows[1].Sent, 7u);
  EXPECT_EQ(rows[2].Name, "wlan0");
  EXPECT_EQ(rows[2].Received, 5u);
  EXPECT_EQ(rows[2].Sent, 6u);

  // A header alone is a valid file with no interfaces, not a failure. rows still holds the three
  // entries of the first call, so an empty result also shows that the parser clears it.
  ASSERT_TRUE(parseNetDev(kNetDevHead, rows));
  EXPECT_TRUE(rows.empty());
  // One bad row refuses the whole text. The -4 stands in the fourth field, which is not among the
  // values returned, and still counts as an error; the number beyond 64 bits stands in the ninth,
  // the sent octets.
  const char* refused[] = {
      "",
      "eth0: 1 2 3 4 5 6 7 8 9\n",                                          // no header
      "Inter-|\n face |\n eth0 1 2 3 4 5 6 7 8 9 10\n",                     // no colon
      "Inter-|\n face |\n eth0: 1 2 3 4 5 6 7 8\n",                         // too few fields
      "Inter-|\n face |\n eth0: 1 2 3 -4 5 6 7 8 9 10\n",                   // not a counter
      "Inter-|\n face |\n : 1 2 3 4 5 6 7 8 9 10\n",                        // no name
      "Inter-|\n face |\n eth0: 1 2 3 4 5 6 7 8 99999999999999999999 1\n",  // beyond 64 bits
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseNetDev(text, rows));
  }
}

// Each protocol has a line of names and then a line of values, matched by position: OutSegs is the
// eleventh Tcp name and 6023 the eleventh value, RetransSegs and 17 the twelfth. MaxConn is -1, so
// a negative number in a column that is not wanted must not refuse the text.
constexpr const char* kSnmp =
    "Ip: Forwarding DefaultTTL InReceives\n"
    "Ip: 2 64 10118\n"
    "IcmpMsg: InType3\n"
    "IcmpMsg: 1\n"
    "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails EstabResets "
    "CurrEstab InSegs OutSegs RetransSegs InErrs OutRsts InCsumErrors\n"
    "Tcp: 1 200 120000 -1 22 2 0 0 0 10072 6023 17 0 18 0\n"
    "Udp: InDatagrams NoPorts\n"
    "Udp: 5 0\n";

TEST(ParseTcpSnmp, SegmentsSentAndRetransmittedFromTheTcpLines) {
  TcpSegments t;
  ASSERT_TRUE(parseTcpSnmp(kSnmp, t));
  // Both address families come as one total, marked by family 0, with counters 64 bits wide.
  EXPECT_EQ(t, (TcpSegments{0, 6023, 17, 64}));
  const char* refused[] = {
      "",
      "Ip: Forwarding\nIp: 2\n",
      "Tcp: OutSegs RetransSegs\n",            // names without values
      "Tcp: OutSegs RetransSegs\nUdp: 1 2\n",  // values of another protocol
      "Tcp: OutSegs InSegs\nTcp: 1 2\n",       // no RetransSegs
      "Tcp: OutSegs RetransSegs\nTcp: 1\n",    // one value short
      "Tcp: OutSegs RetransSegs\nTcp: x 2\n",  // not a number
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseTcpSnmp(text, t));
  }
}

constexpr const char* kRouteHead =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(DefaultRouteInterface, TheUpDefaultRouteOfLowestMetric) {
  // A default route has destination and mask both zero and the up bit, 1, set in Flags: 0003 has
  // it, 0002 does not. Between two such routes the metric decides and not the order of the lines,
  // so wlan0 with 100 wins over eth0 with 600 listed before it.
  const struct {
    std::string text;
    std::optional<std::string> name;
  } cases[] = {
      {std::string(kRouteHead) + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n" +
           "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       "eth0"},
      {std::string(kRouteHead) + "eth0\t00000000\t010200C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n" +
           "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "wlan0"},
      {std::string(kRouteHead) + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       std::nullopt},
      {std::string(kRouteHead) + "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n",
       std::nullopt},  // not up
      {std::string(kRouteHead) + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n",
       std::nullopt},  // a mask: not the default
      {std::string(kRouteHead) + "garbage\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    const auto name = defaultRouteInterface(k.text);
    EXPECT_EQ(name ? std::optional<std::string>(*name) : std::nullopt, k.name);
  }
}

TEST(LinkKindOf, WifiByDeviceTypeFolderOrHardwareTypeThenEthernetElseOther) {
  // A Wi-Fi link can report hardware type 1 just as Ethernet does, so the Wi-Fi signs have to be
  // tried before that type may mean Ethernet. The wlanx case shows that the whole DEVTYPE value
  // must match, not its beginning.
  const struct {
    const char* uevent;
    bool wireless;
    std::optional<int> arp;
    LinkKind kind;
  } cases[] = {
      {"DEVTYPE=wlan\nINTERFACE=wlp2s0\nIFINDEX=3\n", false, 1, LinkKind::Wifi},
      {"INTERFACE=wlan0\nIFINDEX=3\n", true, 1, LinkKind::Wifi},
      {"INTERFACE=mon0\n", false, 803, LinkKind::Wifi},
      {"INTERFACE=eth0\nIFINDEX=2\n", false, 1, LinkKind::Ethernet},
      {"DEVTYPE=wlanx\n", false, 1, LinkKind::Ethernet},
      {"DEVTYPE=wireguard\nINTERFACE=wg0\n", false, 65534, LinkKind::Other},
      {"", false, 512, LinkKind::Other},  // ppp
      {"", false, std::nullopt, LinkKind::Other},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.uevent);
    EXPECT_EQ(linkKindOf(k.uevent, k.wireless, k.arp), k.kind);
  }
}

// A folder standing for /proc and /sys; files are rewritten in place, as the kernel's change
// under a kept descriptor.
class FakeRoots : public ::testing::Test {
 protected:
  // Truncating keeps the same file, while writing a new one and renaming it would leave a kept
  // descriptor on the old text. The stream is a temporary, so the text is flushed and closed
  // before the method returns.
  void write(const std::string& rel, const std::string& text) {
    const auto p = folder.path() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  // The flags tell whether the interface is up or loopback; uevent and type tell its kind. Null
  // flags write no flags file, and one from an earlier call would stay.
  void iface(const std::string& name, const char* flags, const char* uevent, int type) {
    if (flags) write("sys/class/net/" + name + "/flags", flags);
    write("sys/class/net/" + name + "/uevent", uevent);
    write("sys/class/net/" + name + "/type", std::to_string(type) + "\n");
  }
  // Replaces the whole table with a single default route, so the interface of the previous call is
  // no longer routed through.
  void route(const std::string& name) {
    write("proc/net/route", std::string(kRouteHead) + name +
                                "\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  }
  // A failed reading is recorded without stopping the test, and the rows are returned as they are.
  std::vector<InterfaceOctets> read() {
    std::vector<InterfaceOctets> rows;
    EXPECT_TRUE(stats.interfaces(rows));
    return rows;
  }

  // Must stay declared before stats, whose initializer takes its two paths from this folder.
  testing::TempFolder folder;
  NetStats stats{folder.utf8() + "/proc", folder.utf8() + "/sys"};
};

TEST_F(FakeRoots, InterfacesThatAreUpButNotLoopbackWithTheirCounters) {
  // With no route file at all the link is None, the same answer as for a table without a default
  // route.
  EXPECT_EQ(stats.link(), LinkKind::None);
  std::vector<InterfaceOctets> rows{{"stale", 1, 1}};
  EXPECT_FALSE(stats.interfaces(rows));  // no /proc/net/dev yet
  EXPECT_TRUE(rows.empty());

  // In these flags bit 1 means up and bit 8 loopback: 0x9 is a loopback that is up, 0x1003 has the
  // up bit and 0x1002 lacks it.
  iface("lo", "0x9\n", "INTERFACE=lo\n", 772);
  iface("eth0", "0x1003\n", "INTERFACE=eth0\n", 1);
  iface("eth1", "0x1002\n", "INTERFACE=eth1\n", 1);  // down
  iface("wlan0", "0x1003\n", "DEVTYPE=wlan\nINTERFACE=wlan0\n", 1);
  write("proc/net/dev", std::string(kNetDevHead) + devLine("lo", 9, 9) + devLine("eth0", 10, 20) +
                            devLine("eth1", 30, 40) + devLine("wlan0", 50, 60) +
                            devLine("veth9", 70, 80));  // no /sys entry: another namespace's
  // veth9 has no flags to read and is still counted: an interface is left out for what its flags
  // say, not for lacking them.
  EXPECT_EQ(read(),
            (std::vector<InterfaceOctets>{{"eth0", 10, 20}, {"wlan0", 50, 60}, {"veth9", 70, 80}}));

  // Brought up, gone, and counting on: each reading is of the files as they are now.
  write("sys/class/net/eth1/flags", "0x1003\n");
  write("proc/net/dev",
        std::string(kNetDevHead) + devLine("eth0", 11, 21) + devLine("eth1", 31, 41));
  EXPECT_EQ(read(), (std::vector<InterfaceOctets>{{"eth0", 11, 21}, {"eth1", 31, 41}}));
}

TEST_F(FakeRoots, ALongInterfaceListIsReadWhole) {
  std::string text = kNetDevHead;
  for (int i = 0; i < 200; ++i) text += devLine("veth" + std::to_string(i), i, 2 * i);
  // Keeps the text long enough that a reader stopping after one small read would fail here.
  ASSERT_GT(text.size(), 16'000u);
  write("proc/net/dev", text);
  const auto rows = read();
  ASSERT_EQ(rows.size(), 200u);
  // The last row is the first to be lost when a reading is cut short; its sent count is 2 * 199 =
  // 398.
  EXPECT_EQ(rows.back(), (InterfaceOctets{"veth199", 199, 398}));
}

TEST_F(FakeRoots, TheLinkOfTheDefaultRoute) {
  iface("eth0", "0x1003\n", "INTERFACE=eth0\n", 1);
  iface("wlan0", "0x1003\n", "DEVTYPE=wlan\nINTERFACE=wlan0\n", 1);
  iface("wlan1", "0x1003\n", "INTERFACE=wlan1\n", 1);
  // wlan1 has no DEVTYPE and reports type 1, so this folder alone tells it from Ethernet.
  std::filesystem::create_directories(folder.path() / "sys/class/net/wlan1/wireless");
  iface("wg0", "0x91\n", "DEVTYPE=wireguard\nINTERFACE=wg0\n", 65534);
  // All cases go through the same NetStats in this order. eth0 comes back after the others to show
  // that an earlier interface gets its own kind again and not that of the one before it.
  const struct {
    const char* via;
    LinkKind kind;
  } cases[] = {
      {"eth0", LinkKind::Ethernet},
      {"wlan0", LinkKind::Wifi},
      {"wlan1", LinkKind::Wifi},
      {"wg0", LinkKind::Other},
      {"eth0", LinkKind::Ethernet},
      {"gone0", LinkKind::Other},  // a route through an interface /sys does not show
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.via);
    route(k.via);
    EXPECT_EQ(stats.link(), k.kind);
  }
  write("proc/net/route", kRouteHead);
  EXPECT_EQ(stats.link(), LinkKind::None);
  // The same interface made again under its name as another kind.
  route("eth0");
  EXPECT_EQ(stats.link(), LinkKind::Ethernet);
  // The route still names eth0 and only its uevent differs, so a kind remembered by name alone
  // would still read Ethernet.
  write("sys/class/net/eth0/uevent", "DEVTYPE=wlan\nINTERFACE=eth0\n");
  EXPECT_EQ(stats.link(), LinkKind::Wifi);
}

TEST_F(FakeRoots, TcpSegmentsFromSnmp) {
  // The two old rows must go when the reading fails, and the later success must leave exactly one.
  std::vector<TcpSegments> rows{{}, {}};
  EXPECT_FALSE(stats.tcp(rows));
  EXPECT_TRUE(rows.empty());
  write("proc/net/snmp", kSnmp);
  ASSERT_TRUE(stats.tcp(rows));
  EXPECT_EQ(rows, (std::vector<TcpSegments>{{0, 6023, 17, 64}}));
}

TEST(NetStatsOfThisMachine, ReadableWithoutLoopback) {
  LinuxOs os;
  std::vector<InterfaceOctets> rows;
  ASSERT_TRUE(os.networkInterfaces(rows));
  // On a machine with no interface but loopback there are no rows, and the test still passes.
  for (const auto& r : rows) EXPECT_NE(r.Name, "lo");
  std::vector<TcpSegments> tcp;
  ASSERT_TRUE(os.tcpSegments(tcp));
  ASSERT_EQ(tcp.size(), 1u);
  EXPECT_EQ(tcp[0].Bits, 64u);
}

}  // namespace
}  // namespace pavenor::proc
