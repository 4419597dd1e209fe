#pragma once
// What the system counts of its network: octets per interface, TCP segments, and the kind of
// link that carries the default route. Readings only; rates and shares are made above the OS
// layer (sampling/network.h).

#include <cstdint>
#include <string>

namespace pavenor {

// One interface that is up (loopback ones left out; on Windows, those that are not hardware and
// the filter modules bound to an adapter too) and its octet counters since the interface
// appeared.
struct InterfaceOctets {
  std::string Name;  // names the interface while it exists (Linux: its name; Windows: its LUID)
  uint64_t Received = 0;
  uint64_t Sent = 0;
  bool operator==(const InterfaceOctets&) const = default;
};

// The system's TCP segment counters since it started, of one address family or of all where
// the system counts them together.
struct TcpSegments {
  int Family = 0;  // the address family counted (AF_INET, AF_INET6), or 0 for all together
  uint64_t Sent = 0;
  uint64_t Retransmitted = 0;
  // The counters' width: after 2^Bits - 1 they go on from 0 (Windows keeps 32-bit counters).
  unsigned Bits = 64;
  bool operator==(const TcpSegments&) const = default;
};

// The kind of link of the interface that carries the default route; None when there is no
// default route (or it cannot be told).
enum class LinkKind { None, Wifi, Ethernet, Other };

}  // namespace pavenor
