/*
 * Turns running system counters into rates by subtracting the previous reading from the new one.
 * The same time goes to both calculations: rates gives the throughput since the last successful
 * interface reading, while retransmitShare gathers the TCP increases in a window and takes the
 * share over all of it. Each has its own base, so a failed reading of one leaves the other's
 * untouched. A first successful reading only sets the base.
 */
#include "sampling/network.h"

#include <algorithm>
#include <utility>

#include "sampling/sampler.h"

namespace pavenor {

std::optional<uint64_t> counterAdvance(uint64_t before, uint64_t now, unsigned bits) {
  if (bits >= 64) {
    if (now < before) return std::nullopt;
    return now - before;
  }
  // Unsigned subtraction followed by the mask undoes one wrap: at 32 bits, from 4294967290 to 5 is
  // 11. Widths of 64 must not get here, as that shift would be undefined.
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  return (now - before) & mask;
}

NetworkFigures NetworkMeter::sample(std::chrono::nanoseconds now) {
  NetworkFigures out;
  rates(now, out);
  out.RetransmitPercent = retransmitShare(now);
  out.Link = os_.defaultLink();
  return out;
}

void NetworkMeter::rates(std::chrono::nanoseconds now, NetworkFigures& out) {
  // A failed reading gives no figures and keeps the previous one, so the next reading measures
  // the whole gap.
  if (!os_.networkInterfaces(interfaces_)) return;
  const double elapsed = previousInterfacesAt_ ? elapsedSeconds(now - *previousInterfacesAt_) : 0;
  if (elapsed > 0) {
    uint64_t sent = 0, received = 0;
    for (const InterfaceOctets& i : interfaces_) {
      // An interface that was not there before, or whose counters went backwards or leapt,
      // starts over: this reading is its new base.
      const auto before = std::ranges::find(previousInterfaces_, i.Name, &InterfaceOctets::Name);
      if (before == previousInterfaces_.end()) continue;
      const auto up = counterAdvance(before->Sent, i.Sent, 64);
      const auto down = counterAdvance(before->Received, i.Received, 64);
      if (!up || !down) continue;
      const double limit = kMaxInterfaceBitsPerSecond / 8 * elapsed;
      if (static_cast<double>(*up) > limit || static_cast<double>(*down) > limit) continue;
      sent += *up;
      received += *down;
    }
    // Bytes to megabits per second: 3,000,000 bytes in 1.5 s give 16.
    out.UpMbps = static_cast<double>(sent) * 8 / elapsed / 1e6;
    out.DownMbps = static_cast<double>(received) * 8 / elapsed / 1e6;
  }
  // The new reading becomes the base even when no rate was computed, and the old buffer is reused
  // for the next one.
  std::swap(interfaces_, previousInterfaces_);
  previousInterfacesAt_ = now;
}

std::optional<double> NetworkMeter::retransmitShare(std::chrono::nanoseconds now) {
  if (!os_.tcpSegments(tcp_)) return std::nullopt;
  if (previousTcpRead_) {
    Segments added;
    for (const TcpSegments& t : tcp_) {
      const auto before = std::ranges::find(previousTcp_, t.Family, &TcpSegments::Family);
      if (before == previousTcp_.end()) continue;
      const auto sent = counterAdvance(before->Sent, t.Sent, t.Bits);
      const auto retransmitted = counterAdvance(before->Retransmitted, t.Retransmitted, t.Bits);
      if (!sent || !retransmitted) continue;  // reset: this family starts over
      added.Sent += *sent;
      added.Retransmitted += *retransmitted;
    }
    window_.push(now, added);
  }
  std::swap(tcp_, previousTcp_);
  previousTcpRead_ = true;

  window_.keepAfter(now - kRetransmitWindow);
  Segments total;
  for (size_t i = 0; i < window_.size(); ++i) {
    total.Sent += window_[i].Value.Sent;
    total.Retransmitted += window_[i].Value.Retransmitted;
  }
  // This also keeps the division below from meeting a zero.
  if (total.Sent < kRetransmitMinimumSent) return std::nullopt;
  return std::min(100.0,
                  static_cast<double>(total.Retransmitted) * 100 / static_cast<double>(total.Sent));
}

}  // namespace pavenor
