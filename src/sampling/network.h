#pragma once
// The network part of a sample, from the system's counters: upload and download rates summed
// over the interfaces, the TCP retransmission share of the last 30 s and the default route's kind
// of link. Rates are differences against the previous reading, which this object keeps; it is
// owned and used by the monitor thread alone.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/records.h"
#include "os/os.h"
#include "sampling/timed_ring.h"

namespace pavenor {

inline constexpr std::chrono::seconds kRetransmitWindow{30};
// Below this many segments sent in the window, a share says too little to be given.
inline constexpr uint64_t kRetransmitMinimumSent = 1000;
// Faster than any interface the program may meet: an increase beyond it is no traffic but an
// interface that was replaced between two readings, and starts that interface over.
inline constexpr double kMaxInterfaceBitsPerSecond = 1e12;

// How far a counter of `bits` width moved from `before` to `now`: across a wrap for counters
// narrower than 64 bits; nullopt when a 64-bit counter went backwards (it was reset).
std::optional<uint64_t> counterAdvance(uint64_t before, uint64_t now, unsigned bits);

class NetworkMeter {
 public:
  explicit NetworkMeter(Os& os) : os_(os) {}

  // The figures at monotonic time `now`.
  NetworkFigures sample(std::chrono::nanoseconds now);

 private:
  struct Segments {
    uint64_t Sent = 0;
    uint64_t Retransmitted = 0;
  };
  void rates(std::chrono::nanoseconds now, NetworkFigures& out);
  std::optional<double> retransmitShare(std::chrono::nanoseconds now);

  Os& os_;
  std::vector<InterfaceOctets> interfaces_, previousInterfaces_;
  std::optional<std::chrono::nanoseconds> previousInterfacesAt_;
  std::vector<TcpSegments> tcp_, previousTcp_;
  bool previousTcpRead_ = false;
  // What each reading added to the segments sent and retransmitted, over the window.
  TimedRing<Segments, 64> window_;
};

}  // namespace pavenor
