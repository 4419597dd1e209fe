/*
 * Judges each sample of a running live by one rule per alert kind and keeps the alerts that
 * result. observe() first settles whether a live runs, then hands the figures to the rules, some
 * of which use the timers in their Track. The rules act through raise() and clear(), which alone
 * change the active alert, update recent_ and call the listeners. An alert is held twice, in its
 * Track and as a copy in recent_, and the two are matched by Id.
 */
#include "guardian/guardian.h"

#include <algorithm>

#include "guardian/alert_texts.h"

namespace pavenor {

namespace {

// The gap within each pair keeps a figure that hovers near one level from flipping the alert: CPU
// raised at 90 stays active at 85, and only below 80 starts the clearing time.
constexpr double kCpuRaise = 90, kCpuClear = 80;
constexpr double kMemoryRaise = 90, kMemoryClear = 85;
constexpr double kEncoderRaise = 90, kEncoderClear = 80;
constexpr double kUploadLowShare = 0.25, kUploadBackShare = 0.5;
constexpr double kRetransmitRaise = 2, kRetransmitClear = 1;

}  // namespace

void Guardian::observe(const Metrics& m, bool fromSnapshot, std::chrono::nanoseconds now) {
  // A sample without a snapshot leaves live_ as it was, yet its figures are still judged while a
  // live runs. The sample that ends a live only clears alerts; its figures are not judged.
  if (fromSnapshot) {
    if (!live_ && m.LivePID != 0) begin();
    if (live_ && m.LivePID == 0) return end(m.SampleTime);
  }
  if (!live_) return;
  threshold(AlertKind::Cpu, m.CPU, kCpuRaise, kCpuClear, cpuAlertText, m, now);
  threshold(AlertKind::Memory, m.RAM, kMemoryRaise, kMemoryClear, memoryAlertText, m, now);
  const bool encoderKnown = m.GPU.Enabled && m.GPU.Available;
  threshold(AlertKind::Encoder, encoderKnown ? std::optional(m.GPU.VideoEncode) : std::nullopt,
            kEncoderRaise, kEncoderClear, encoderAlertText, m, now);
  upload(m.Network.UpMbps, m, now);
  retransmit(m.Network.RetransmitPercent, m, now);
  wifi(m.Network.Link, m, now);
}

void Guardian::setEnabled(bool on, const std::string& at) {
  enabled_ = on;
  if (on) return;
  for (const AlertKind kind : kAlertKinds) {
    if (track(kind).active) clear(kind, at);
  }
}

std::vector<Alert> Guardian::active() const {
  std::vector<Alert> out;
  for (const Track& t : tracks_) {
    if (t.active) out.push_back(*t.active);
  }
  std::ranges::sort(out, std::greater{}, &Alert::Id);
  return out;
}

void Guardian::begin() {
  live_ = true;
  // lastRaise is kept, so the repeat time spans lives: a kind raised two minutes before this live
  // has to wait three more.
  for (Track& t : tracks_) {
    t.raise.reset();
    t.clear.reset();
  }
  uploads_.clear();
  link_.reset();
}

void Guardian::end(const std::string& at) {
  live_ = false;
  for (const AlertKind kind : kAlertKinds) {
    if (track(kind).active) clear(kind, at);
  }
}

bool Guardian::raise(AlertKind kind, std::string text, const std::string& at,
                     std::chrono::nanoseconds now) {
  Track& t = track(kind);
  // A refusal returns before the timers are reset, so a load that goes on holding is offered again
  // at the next sample and raises at the first one allowed.
  if (!enabled_ || (t.lastRaise && now - *t.lastRaise < kAlertRepeat)) return false;
  t.lastRaise = now;
  t.raise.reset();
  t.clear.reset();
  t.active = Alert{++raised_, kind, at, std::move(text), true, std::nullopt};
  recent_.push_front(*t.active);
  if (recent_.size() > kRecentAlerts) recent_.pop_back();
  notify(*t.active);
  return true;
}

void Guardian::clear(AlertKind kind, const std::string& at) {
  Track& t = track(kind);
  if (!t.active) return;
  Alert cleared = std::move(*t.active);
  t.active.reset();
  t.raise.reset();
  t.clear.reset();
  cleared.Active = false;
  cleared.Cleared = at;
  // The copy in recent_ takes on the cleared state. If newer raises have already pushed it out, no
  // Id matches and only the listeners learn of the clear.
  for (Alert& a : recent_) {
    if (a.Id == cleared.Id) a = cleared;
  }
  notify(cleared);
}

void Guardian::notify(const Alert& a) {
  for (const Listener& l : listeners_) l(a);
}

void Guardian::threshold(AlertKind kind, std::optional<double> value, double raiseAt,
                         double clearBelow, std::string (*text)(double), const Metrics& m,
                         std::chrono::nanoseconds now) {
  Track& t = track(kind);
  if (t.active) {
    if (t.clear.held(!value || *value < clearBelow, now, kLoadSustain)) clear(kind, m.SampleTime);
    return;
  }
  // held() is true only when its condition is, so value is known wherever the text is built from
  // it.
  if (t.raise.held(value && *value >= raiseAt, now, kLoadSustain)) {
    raise(kind, text(*value), m.SampleTime, now);
  }
}

std::optional<double> Guardian::uploadMedian(std::chrono::nanoseconds now) {
  uploads_.keepAfter(now - kUploadMedianWindow);
  const size_t n = uploads_.size();
  if (n == 0) return std::nullopt;
  for (size_t i = 0; i < n; ++i) medianScratch_[i] = uploads_[i].Value;
  const auto first = medianScratch_.begin();
  const auto middle = first + static_cast<std::ptrdiff_t>(n / 2);
  // Only the middle is put in place, in a scratch copy because the ring must stay in time order.
  // For 8, 2, 6, 4 the middle is 6 and the largest before it 4, which gives 5.
  std::nth_element(first, middle, first + static_cast<std::ptrdiff_t>(n));
  if (n % 2 == 1) return *middle;
  return (*middle + *std::max_element(first, middle)) / 2;
}

void Guardian::upload(double mbps, const Metrics& m, std::chrono::nanoseconds now) {
  Track& t = track(AlertKind::Upload);
  // Taken before the push, so that a sample is not part of the median it is compared with. With a
  // median of 8, uploads below 2 count as low, and the alert later needs more than 4 to clear.
  const std::optional<double> median = uploadMedian(now);
  uploads_.push(now, mbps);
  // Cleared against the median it was raised against: the live's own median sinks while the
  // upload stays low, and would clear an alert whose cause is still there.
  if (t.active) {
    if (t.clear.held(mbps > kUploadBackShare * uploadReference_, now, kUploadSustain)) {
      clear(AlertKind::Upload, m.SampleTime);
    }
    return;
  }
  const bool low = median && *median >= kUploadMedianFloor && mbps < kUploadLowShare * *median;
  if (t.raise.held(low, now, kUploadSustain) &&
      raise(AlertKind::Upload, uploadAlertText(mbps, *median), m.SampleTime, now)) {
    uploadReference_ = *median;
  }
}

void Guardian::retransmit(std::optional<double> percent, const Metrics& m,
                          std::chrono::nanoseconds now) {
  // The share is already a figure over the last 30 s: it needs no holding time of its own.
  if (track(AlertKind::Retransmit).active) {
    if (!percent || *percent < kRetransmitClear) clear(AlertKind::Retransmit, m.SampleTime);
    return;
  }
  if (percent && *percent >= kRetransmitRaise) {
    raise(AlertKind::Retransmit, retransmitAlertText(*percent), m.SampleTime, now);
  }
}

void Guardian::wifi(LinkKind link, const Metrics& m, std::chrono::nanoseconds now) {
  // Once at the live's start and at each change of link: not again while it stays on Wi-Fi.
  if (link_ == link) return;
  link_ = link;
  if (link != LinkKind::Wifi) return clear(AlertKind::Wifi, m.SampleTime);
  raise(AlertKind::Wifi, wifiAlertText(), m.SampleTime, now);
}

}  // namespace pavenor
