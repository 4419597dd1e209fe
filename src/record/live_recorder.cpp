#include "record/live_recorder.h"

#include <algorithm>

#include "core/state.h"
#include "record/live_clock.h"

namespace pavenor {

namespace {

constexpr std::string_view kSuffix = ".json";
constexpr size_t kProfilesKept = 16;

int64_t floorTo(int64_t t, int64_t step) {
  const int64_t q = t / step;
  return (q * step > t ? q - 1 : q) * step;
}

bool newerFirst(const LiveSummary& a, const LiveSummary& b) {
  return a.Head.Id > b.Head.Id;
}

// A record left marked running by a program that ended without closing it ends where it was
// last written.
void settle(LiveRecord& r) {
  if (!r.Running) return;
  r.Running = false;
  r.CutShort = true;
  r.End = r.Last;
}

LiveRecord unreadable(std::string_view id) {
  LiveRecord r;
  r.Id = std::string(id);
  r.Readable = false;
  return r;
}

}  // namespace

LiveRecorder::LiveRecorder(Os& os, const std::string& folder)
    : os_(os), dir_(folder + os.pathSeparator() + kLivesFolder) {}

std::string LiveRecorder::pathOf(std::string_view id) const {
  return dir_ + os_.pathSeparator() + std::string(id) + std::string(kSuffix);
}

void LiveRecorder::observe(const Metrics& m, bool fromSnapshot, std::string_view profile) {
  if (closed_ || !fromSnapshot) return;
  if (m.LivePID == 0 && !live_) return;
  const LocalTime at = parseRfc3339(m.SampleTime).value_or(os_.localNow());
  if (m.LivePID == 0) {
    keepProfile(profile);  // in force until this sample, perhaps applied since the last one
    return end(at, false);
  }
  if (!live_) {
    begin(at);
  } else {
    if (m.LivePID != livePid_) {
      note("instance", "Instância acompanhada do LIVE Studio mudou: PID " +
                           std::to_string(livePid_) + " → " + std::to_string(m.LivePID));
    }
    if (m.GPU.Enabled != gpuOn_) {
      note("gpu", m.GPU.Enabled ? "Leitura da GPU ligada" : "Leitura da GPU desligada");
    }
  }
  livePid_ = m.LivePID;
  gpuOn_ = m.GPU.Enabled;
  add(at, m, profile);
  if (os_.monotonicNow() - lastWrite_ >= kLiveWritePeriod) save();
}

void LiveRecorder::note(std::string_view kind, std::string_view text) {
  if (closed_ || !live_ || live_->Events.size() >= kLiveEvents) return;
  const LocalTime now = os_.localNow();
  live_->Events.push_back(
      {unixSeconds(now), now.OffsetSeconds, std::string(kind), std::string(text)});
}

void LiveRecorder::close() {
  if (closed_) return;
  if (live_) end(os_.localNow(), true);
  closed_ = true;
}

void LiveRecorder::begin(const LocalTime& at) {
  // Two lives started within one second, or a clock set back, must not share a file.
  const std::vector<std::string> stored = storedIds();
  LocalTime start = at;
  std::string id = liveId(start);
  while (std::ranges::find(stored, id) != stored.end()) {
    start = localAt(unixSeconds(start) + 1, start.OffsetSeconds);
    id = liveId(start);
  }
  (void)os_.createDirectories(dir_);  // a failure shows as a record never written
  live_.emplace();
  live_->Id = id;
  live_->Start = at;
  live_->Last = at;
  live_->Running = true;
  live_->Series.reserve(kLivePoints);
  save();
  prune();
}

void LiveRecorder::add(const LocalTime& at, const Metrics& m, std::string_view profile) {
  LiveRecord& r = *live_;
  r.Last = at;
  keepProfile(profile);
  const int64_t t = unixSeconds(at);
  if (r.Series.empty() || floorTo(t, r.PointSeconds) > r.Series.back().Start) {
    if (r.Series.size() == kLivePoints) coarsen();
    const int64_t slot = floorTo(t, r.PointSeconds);
    if (r.Series.empty() || slot > r.Series.back().Start) {
      r.Series.push_back(LivePoint{.Start = slot, .Offset = at.OffsetSeconds});
    }
  }
  // A clock set back adds to the last point rather than reordering the series.
  LivePoint& p = r.Series.back();
  if (p.Samples < UINT16_MAX) ++p.Samples;
  const auto figures = sampleFigures(m);
  for (size_t i = 0; i < kFigures; ++i) {
    if (figures[i] && p.Figures[i].Count < UINT16_MAX) p.Figures[i].add(*figures[i]);
  }
}

void LiveRecorder::keepProfile(std::string_view profile) {
  std::vector<std::string>& kept = live_->Profiles;
  if (profile != kNoProfile && kept.size() < kProfilesKept &&
      std::ranges::find(kept, profile) == kept.end()) {
    kept.emplace_back(profile);
  }
}

// The buffer is full: every two neighbouring points on the doubled grid become one, in place.
void LiveRecorder::coarsen() {
  LiveRecord& r = *live_;
  r.PointSeconds *= 2;
  size_t out = 0;
  for (size_t i = 0; i < r.Series.size(); ++i) {
    LivePoint p = r.Series[i];
    p.Start = floorTo(p.Start, r.PointSeconds);
    if (out > 0 && r.Series[out - 1].Start == p.Start) {
      LivePoint& q = r.Series[out - 1];
      q.Samples = static_cast<uint16_t>(std::min<int>(UINT16_MAX, q.Samples + p.Samples));
      for (size_t f = 0; f < kFigures; ++f) {
        FigureSpan& a = q.Figures[f];
        const FigureSpan& b = p.Figures[f];
        if (b.Count == 0) continue;
        a.Max = a.Count ? std::max(a.Max, b.Max) : b.Max;
        a.Sum += b.Sum;
        a.Count = static_cast<uint16_t>(std::min<int>(UINT16_MAX, a.Count + b.Count));
      }
    } else {
      r.Series[out++] = p;
    }
  }
  r.Series.resize(out);
}

void LiveRecorder::end(const LocalTime& at, bool cutShort) {
  live_->End = at;
  live_->Last = at;
  live_->Running = false;
  live_->CutShort = cutShort;
  save();
  if (index_) {
    index_->push_back(summarize(*live_));
    std::ranges::sort(*index_, newerFirst);
  }
  live_.reset();
  livePid_ = 0;
}

void LiveRecorder::save() {
  lastWrite_ = os_.monotonicNow();
  JsonWriter w;
  writeLiveDetail(w, *live_, true);
  (void)writeFileWhole(os_, pathOf(live_->Id), w.take());  // tried again a minute later
}

std::vector<std::string> LiveRecorder::storedIds() {
  std::vector<std::string> ids;
  const auto names = os_.listFiles(dir_);
  if (!names) return ids;
  for (const auto& name : *names) {
    if (!name.ends_with(kSuffix)) continue;
    const std::string_view id = std::string_view(name).substr(0, name.size() - kSuffix.size());
    if (isLiveId(id)) ids.emplace_back(id);
  }
  std::ranges::sort(ids, std::greater<>());
  return ids;
}

void LiveRecorder::prune() {
  const std::vector<std::string> ids = storedIds();
  for (size_t i = kLivesKept; i < ids.size(); ++i) {
    if (live_ && ids[i] == live_->Id) continue;
    const auto text = os_.readFile(pathOf(ids[i]));
    if (!text || !parseLiveRecord(*text, ids[i])) continue;  // left alone, listed as unreadable
    if (!os_.removeFile(pathOf(ids[i]))) continue;
    if (index_) std::erase_if(*index_, [&](const LiveSummary& s) { return s.Head.Id == ids[i]; });
  }
}

void LiveRecorder::loadIndex() {
  index_.emplace();
  for (const std::string& id : storedIds()) {
    if (live_ && id == live_->Id) continue;
    index_->push_back(summarize(readStored(id)));
  }
}

std::vector<LiveSummary> LiveRecorder::list() {
  if (!index_) loadIndex();
  std::vector<LiveSummary> out;
  out.reserve(index_->size() + 1);
  if (live_) out.push_back(summarize(*live_));
  out.insert(out.end(), index_->begin(), index_->end());
  return out;
}

std::optional<LiveRecord> LiveRecorder::find(std::string_view id) {
  if (!isLiveId(id)) return std::nullopt;  // before any file is looked at
  if (live_ && live_->Id == id) return *live_;
  if (!index_) loadIndex();
  if (std::ranges::none_of(*index_, [&](const LiveSummary& s) { return s.Head.Id == id; })) {
    return std::nullopt;
  }
  return readStored(id);
}

LiveRecord LiveRecorder::readStored(std::string_view id) {
  const auto text = os_.readFile(pathOf(id));
  auto r = text ? parseLiveRecord(*text, std::string(id)) : std::nullopt;
  if (!r) return unreadable(id);
  settle(*r);
  return std::move(*r);
}

}  // namespace pavenor
