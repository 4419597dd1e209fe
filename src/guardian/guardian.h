#pragma once
// The guardian: alerts about what breaks a live, raised only while one runs (a LIVE Studio tree
// is followed), from the samples the monitor already takes.
//
//   kind        raised when                                        cleared when
//   cpu         system CPU >= 90 % for 15 s                        < 80 % for 15 s
//   memory      system memory >= 90 % for 15 s                     < 85 % for 15 s
//   encoder     GPU video encode >= 90 % for 15 s (reading on)     < 80 % (or unknown) for 15 s
//   upload      upload < 25 % of its median over the live's        above 50 % of that median
//               previous 2 minutes for 10 s, the median >= 1 Mbit/s  for 10 s
//   retransmit  retransmission share >= 2 % over 30 s               < 1 % (or unknown)
//   wifi        the live starts, or the link changes, over Wi-Fi    the link is no longer Wi-Fi
//
// A kind is raised at most once every 5 minutes; a condition that still holds when that time is
// up raises then. Every active alert is cleared when the live ends or alerts are switched off.
// Listeners hear each raise and each clear, so that other parts (the live's record, the
// notification icon) follow the alerts without the guardian knowing them.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "guardian/alert.h"
#include "sampling/timed_ring.h"

namespace pavenor {

inline constexpr std::chrono::minutes kAlertRepeat{5};
inline constexpr size_t kRecentAlerts = 20;
inline constexpr std::chrono::seconds kLoadSustain{15};
inline constexpr std::chrono::seconds kUploadSustain{10};
inline constexpr std::chrono::minutes kUploadMedianWindow{2};
inline constexpr double kUploadMedianFloor = 1;  // Mbit/s

// A condition that must hold at every sample for a time before it counts.
class Sustained {
 public:
  // Whether `holds` has held at every sample since at least `needed` before `now`.
  bool held(bool holds, std::chrono::nanoseconds now, std::chrono::nanoseconds needed) {
    if (!holds) {
      since_.reset();
      return false;
    }
    if (!since_) since_ = now;
    return now - *since_ >= needed;
  }
  void reset() { since_.reset(); }

 private:
  std::optional<std::chrono::nanoseconds> since_;
};

class Guardian {
 public:
  // Hears a raise (the alert active) or a clear (inactive, with its time), state lock held: a
  // listener that shows something outside the program hands it to a thread of its own.
  using Listener = std::function<void(const Alert&)>;

  explicit Guardian(bool enabled = true) : enabled_(enabled) {}

  // Every member but subscribe runs with the state lock held; subscribe before sampling starts.
  void subscribe(Listener listener) { listeners_.push_back(std::move(listener)); }

  // After each stored sample, taken at monotonic time `now`: `fromSnapshot` false for a sample
  // whose process snapshot failed, which neither starts nor ends a live. Raises and clears are
  // stamped with the sample's time.
  void observe(const Metrics& m, bool fromSnapshot, std::chrono::nanoseconds now);
  // Switched off, every active alert is cleared at `at` (RFC 3339) and none is raised until it
  // is switched on again.
  void setEnabled(bool on, const std::string& at);
  bool enabled() const { return enabled_; }

  // Active alerts, newest first.
  std::vector<Alert> active() const;
  // The last kRecentAlerts raised in this run, newest first, each as it is now.
  std::vector<Alert> recent() const { return {recent_.begin(), recent_.end()}; }

 private:
  struct Track {
    Sustained raise, clear;
    std::optional<std::chrono::nanoseconds> lastRaise;
    std::optional<Alert> active;
  };
  Track& track(AlertKind kind) { return tracks_[static_cast<size_t>(kind)]; }

  void begin();
  void end(const std::string& at);
  // Raises `kind` unless switched off or raised less than kAlertRepeat ago; whether it did.
  bool raise(AlertKind kind, std::string text, const std::string& at, std::chrono::nanoseconds now);
  void clear(AlertKind kind, const std::string& at);
  void notify(const Alert& a);

  // A figure against its raise and clear levels; `value` unknown counts as below both.
  void threshold(AlertKind kind, std::optional<double> value, double raiseAt, double clearBelow,
                 std::string (*text)(double), const Metrics& m, std::chrono::nanoseconds now);
  void upload(double mbps, const Metrics& m, std::chrono::nanoseconds now);
  void retransmit(std::optional<double> percent, const Metrics& m, std::chrono::nanoseconds now);
  void wifi(LinkKind link, const Metrics& m, std::chrono::nanoseconds now);
  // The median upload of the live's samples in the window before `now`; none without samples.
  std::optional<double> uploadMedian(std::chrono::nanoseconds now);

  bool enabled_;
  bool live_ = false;
  std::array<Track, kAlertKinds.size()> tracks_;
  std::deque<Alert> recent_;  // newest first
  uint64_t raised_ = 0;
  std::vector<Listener> listeners_;
  // This live's upload samples over the median's window, and the median an upload alert was
  // raised against.
  TimedRing<double, 256> uploads_;
  std::array<double, 256> medianScratch_{};
  double uploadReference_ = 0;
  std::optional<LinkKind> link_;  // the link of this live's last sample
};

}  // namespace pavenor
