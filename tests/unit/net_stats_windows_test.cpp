// The Windows network counters through iphlpapi.dll (under Wine: the same kernel counters).
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <gtest/gtest.h>

#include <thread>

#include "os/os_windows.h"

namespace pavenor {
namespace {

TEST(LinkKindOfIfType, WifiEthernetOrOther) {
  const struct {
    uint32_t type;
    LinkKind kind;
  } cases[] = {
      {71, LinkKind::Wifi},     // IF_TYPE_IEEE80211
      {6, LinkKind::Ethernet},  // IF_TYPE_ETHERNET_CSMACD
      {24, LinkKind::Other},    // loopback
      {243, LinkKind::Other},   // mobile broadband
      {131, LinkKind::Other},   // tunnel
  };
  for (const auto& k : cases) EXPECT_EQ(linkKindOfIfType(k.type), k.kind) << k.type;
}

// GetIfTable2 lists each filter module bound to an adapter (the WFP and QoS filters on nearly
// every Windows PC) as an interface of its own, marked hardware like the adapter beneath it and
// carrying the same traffic: only the adapter itself counts, or the rates come out two or three
// times too high.
TEST(CountedInterface, AdaptersThatAreUpButNotTheirFiltersNorLoopbackNorVirtual) {
  const struct {
    const char* what;
    IF_OPER_STATUS status;
    uint32_t type;
    bool hardware, filter;
    bool counted;
  } cases[] = {
      {"ethernet adapter", IfOperStatusUp, IF_TYPE_ETHERNET_CSMACD, true, false, true},
      {"wi-fi adapter", IfOperStatusUp, IF_TYPE_IEEE80211, true, false, true},
      {"WFP filter on the ethernet adapter", IfOperStatusUp, IF_TYPE_ETHERNET_CSMACD, true, true,
       false},
      {"native wi-fi filter on the wi-fi adapter", IfOperStatusUp, IF_TYPE_IEEE80211, true, true,
       false},
      {"adapter down", IfOperStatusDown, IF_TYPE_ETHERNET_CSMACD, true, false, false},
      {"virtual adapter", IfOperStatusUp, IF_TYPE_ETHERNET_CSMACD, false, false, false},
      {"loopback", IfOperStatusUp, IF_TYPE_SOFTWARE_LOOPBACK, false, false, false},
  };
  for (const auto& k : cases) {
    MIB_IF_ROW2 row{};
    row.OperStatus = k.status;
    row.Type = k.type;
    row.InterfaceAndOperStatusFlags.HardwareInterface = k.hardware;
    row.InterfaceAndOperStatusFlags.FilterInterface = k.filter;
    EXPECT_EQ(countedInterface(row), k.counted) << k.what;
  }
}

TEST(NetworkInterfacesWindows, UpHardwareInterfacesWithoutLoopback) {
  WindowsOs os;
  std::vector<InterfaceOctets> rows{{"stale", 1, 1}};
  ASSERT_TRUE(os.networkInterfaces(rows));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    const uint64_t luid = std::stoull(r.Name);
    EXPECT_NE(luid >> 48, 24u);  // a LUID's top 16 bits are the interface's type
    EXPECT_NE(r.Name, "stale");
  }
}

// Sends `bytes` through a loopback TCP connection.
void pushThroughLoopback(size_t bytes) {
  WSADATA wsa{};
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int len = sizeof at;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  std::thread reader([listener, bytes] {
    const SOCKET s = accept(listener, nullptr, nullptr);
    char buf[16384];
    size_t got = 0;
    while (got < bytes) {
      const int n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    closesocket(s);
  });
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const std::string chunk(16384, 'x');
  for (size_t sent = 0; sent < bytes;) {
    const int n = send(s, chunk.data(), static_cast<int>(chunk.size()), 0);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
  closesocket(s);
  reader.join();
  closesocket(listener);
  WSACleanup();
}

TEST(TcpSegmentsWindows, ThirtyTwoBitCountersPerFamilyThatCountWhatIsSent) {
  WindowsOs os;
  std::vector<TcpSegments> before, after;
  ASSERT_TRUE(os.tcpSegments(before));
  pushThroughLoopback(4 << 20);
  ASSERT_TRUE(os.tcpSegments(after));
  const auto v4 = [](const std::vector<TcpSegments>& rows) {
    for (const auto& r : rows) {
      if (r.Family == AF_INET) return r;
    }
    ADD_FAILURE() << "no IPv4 row";
    return TcpSegments{};
  };
  EXPECT_EQ(v4(after).Bits, 32u);
  for (const auto& r : after) EXPECT_LE(r.Sent, 0xFFFF'FFFFull);
  const uint64_t advanced = (v4(after).Sent - v4(before).Sent) & 0xFFFF'FFFF;
  EXPECT_GT(advanced, 0u);
}

}  // namespace
}  // namespace pavenor
