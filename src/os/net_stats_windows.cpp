// The network counters through the IP Helper functions. iphlpapi.dll is not one of the DLLs
// Windows always takes from System32, so it is loaded from there at first use, never from the
// executable's folder, and is not among the executable's imports.
#include "os/os_windows.h"

// winsock2.h before windows.h, and both before the IP Helper headers that rely on them.
#include <windows.h>
#include <winsock2.h>
#include <ws2ipdef.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <charconv>
#include <iterator>

namespace pavenor {

namespace {

// A function of iphlpapi.dll; null when the DLL or the function is missing.
template <class F>
F ipHelper(const char* name) {
  return reinterpret_cast<F>(systemFunction(L"iphlpapi.dll", name));
}

}  // namespace

LinkKind linkKindOfIfType(uint32_t type) {
  switch (type) {
    case IF_TYPE_IEEE80211:
      return LinkKind::Wifi;
    case IF_TYPE_ETHERNET_CSMACD:
      return LinkKind::Ethernet;
    default:
      return LinkKind::Other;
  }
}

bool countedInterface(const MIB_IF_ROW2& r) {
  // Each filter module bound to an adapter (the WFP and QoS filters, present on nearly every PC)
  // is listed as an interface of its own, marked hardware like the adapter and counting the same
  // octets: only the adapter itself is counted, or its traffic would be counted again per filter.
  return r.OperStatus == IfOperStatusUp && r.InterfaceAndOperStatusFlags.HardwareInterface &&
         !r.InterfaceAndOperStatusFlags.FilterInterface && r.Type != IF_TYPE_SOFTWARE_LOOPBACK;
}

bool WindowsOs::networkInterfaces(std::vector<InterfaceOctets>& rows) {
  static const auto getIfTable2 = ipHelper<decltype(&GetIfTable2)>("GetIfTable2");
  static const auto freeMibTable = ipHelper<decltype(&FreeMibTable)>("FreeMibTable");
  MIB_IF_TABLE2* table = nullptr;
  if (!getIfTable2 || !freeMibTable || getIfTable2(&table) != NO_ERROR || !table) {
    rows.clear();
    return false;
  }
  size_t n = 0;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& r = table->Table[i];
    if (!countedInterface(r)) continue;
    if (n == rows.size()) rows.emplace_back();
    InterfaceOctets& row = rows[n++];
    char luid[24];
    const auto written = std::to_chars(luid, luid + sizeof luid, r.InterfaceLuid.Value);
    row.Name.assign(luid, written.ptr);
    row.Received = r.InOctets;
    row.Sent = r.OutOctets;
  }
  rows.resize(n);
  freeMibTable(table);
  return true;
}

bool WindowsOs::tcpSegments(std::vector<TcpSegments>& rows) {
  static const auto getTcpStatisticsEx =
      ipHelper<decltype(&GetTcpStatisticsEx)>("GetTcpStatisticsEx");
  rows.clear();
  if (!getTcpStatisticsEx) return false;
  for (const int family : {AF_INET, AF_INET6}) {
    MIB_TCPSTATS stats{};
    if (getTcpStatisticsEx(&stats, static_cast<ULONG>(family)) != NO_ERROR) continue;
    rows.push_back({family, stats.dwOutSegs, stats.dwRetransSegs, 32});
  }
  return !rows.empty();
}

LinkKind WindowsOs::defaultLink() {
  static const auto getBestInterfaceEx =
      ipHelper<decltype(&GetBestInterfaceEx)>("GetBestInterfaceEx");
  static const auto getIfEntry2 = ipHelper<decltype(&GetIfEntry2)>("GetIfEntry2");
  if (!getBestInterfaceEx || !getIfEntry2) return LinkKind::None;
  // The route toward a public address, IPv4 first; only the route table is asked, nothing is
  // sent.
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = 0x08080808;  // 8.8.8.8, the same in either byte order
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  const unsigned char public6[16] = {0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0,    0,
                                     0,    0,    0,    0,    0,    0,    0x88, 0x88};
  std::copy(std::begin(public6), std::end(public6), v6.sin6_addr.s6_addr);
  DWORD index = 0;
  if (getBestInterfaceEx(reinterpret_cast<sockaddr*>(&v4), &index) != NO_ERROR &&
      getBestInterfaceEx(reinterpret_cast<sockaddr*>(&v6), &index) != NO_ERROR) {
    return LinkKind::None;
  }
  MIB_IF_ROW2 row{};
  row.InterfaceIndex = index;
  if (getIfEntry2(&row) != NO_ERROR) return LinkKind::Other;
  return linkKindOfIfType(row.Type);
}

}  // namespace pavenor
