#include "record/live_recorder.h"

#include <algorithm>

#include "core/state.h"
#include "core/write_reason.h"
#include "record/live_clock.h"

namespace pavenor {

namespace {

constexpr std::string_view kSuffix = ".json";
constexpr std::string_view kTemporarySuffix = ".json.tmp";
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

// The live id in `name` when it ends with `suffix`.
std::optional<std::string_view> idOf(std::string_view name, std::string_view suffix) {
  if (!name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  if (!isLiveId(name)) return std::nullopt;
  return name;
}

}  // namespace

LiveRecorder::LiveRecorder(Os& os, Logger& log, const std::string& folder)
    : os_(os), log_(log), dir_(folder + os.pathSeparator() + kLivesFolder) {
  clearTemporaries();
}

std::string LiveRecorder::pathOf(std::string_view id) const {
  return dir_ + os_.pathSeparator() + std::string(id) + std::string(kSuffix);
}

void LiveRecorder::observe(const Metrics& m, bool fromSnapshot, std::string_view profile) {
  if (closed_) return;
  if (fromSnapshot) follow(m, profile);
  if (os_.monotonicNow() - lastWrite_ >= kLiveWritePeriod) writePending();
}

void LiveRecorder::follow(const Metrics& m, std::string_view profile) {
  if (m.LivePID == 0 && !live_) return;
  const LocalTime wall = parseRfc3339(m.SampleTime).value_or(os_.localNow());
  if (m.LivePID == 0) {
    keepProfile(profile);  // in force until this sample, perhaps applied since the last one
    return end(liveTime(wall.OffsetSeconds), false);
  }
  if (!live_) {
    begin(wall);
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
  add(liveTime(wall.OffsetSeconds), m, profile);
}

// Times within a live are its start plus the time elapsed on the monotonic clock, so that a
// wall clock set back or forward while it runs neither reorders nor merges its points; the
// offset (daylight saving time) is the wall clock's.
LocalTime LiveRecorder::liveTime(int offsetSeconds) const {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(os_.monotonicNow() - liveMono_).count();
  return localAt(unixSeconds(live_->Start) + std::max<int64_t>(0, elapsed), offsetSeconds);
}

void LiveRecorder::note(std::string_view kind, std::string_view text) {
  if (closed_ || !live_ || live_->Events.size() >= kLiveEvents) return;
  const LocalTime now = liveTime(os_.localNow().OffsetSeconds);
  live_->Events.push_back(
      {unixSeconds(now), now.OffsetSeconds, std::string(kind), std::string(text)});
}

void LiveRecorder::noteEnded(std::string_view kind, std::string_view text) {
  if (live_) return note(kind, text);
  LiveRecord* r = closed_ || !lastEnded_ ? nullptr : held(*lastEnded_);
  if (!r || r->Events.size() >= kLiveEvents) return;
  const auto since =
      std::chrono::duration_cast<std::chrono::seconds>(os_.monotonicNow() - endedMono_).count();
  r->Events.push_back({unixSeconds(*r->End) + std::max<int64_t>(0, since),
                       os_.localNow().OffsetSeconds, std::string(kind), std::string(text)});
  (void)save(*r);  // a failure keeps it held, tried again with the others
}

void LiveRecorder::close() {
  if (closed_) return;
  for (LiveRecord& r : held_) {
    if (!r.Unsaved.empty()) (void)save(r);
  }
  if (live_) end(liveTime(os_.localNow().OffsetSeconds), true);
  for (const LiveRecord& r : held_) {
    if (!r.Unsaved.empty()) log_.log("live record " + r.Id + " lost: not saved before the exit");
  }
  closed_ = true;
}

void LiveRecorder::begin(const LocalTime& wall) {
  // Lives that ended are kept in memory no longer once written.
  lastEnded_.reset();
  for (size_t i = held_.size(); i-- > 0;) {
    if (held_[i].Unsaved.empty()) release(i);
  }
  // Two lives started within one second, or a clock set back, must not share a file.
  std::vector<std::string> taken = storedIds();
  for (const LiveRecord& r : held_) taken.push_back(r.Id);
  LocalTime start = wall;
  std::string id = liveId(start);
  while (std::ranges::find(taken, id) != taken.end()) {
    start = localAt(unixSeconds(start) + 1, start.OffsetSeconds);
    id = liveId(start);
  }
  (void)os_.createDirectories(dir_);  // a failure shows as a record not written
  live_.emplace();
  live_->Id = id;
  live_->Start = wall;
  live_->Last = wall;
  live_->Running = true;
  live_->Series.reserve(kLivePoints);
  liveMono_ = os_.monotonicNow();
  recordedHere_.push_back(id);
  (void)save(*live_);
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
  (void)save(*live_);
  // Held until the next live begins, for the events that follow from its end; longer while its
  // file is not written. Only so many lives wait in memory for a disk that never takes them.
  lastEnded_ = live_->Id;
  endedMono_ = os_.monotonicNow();
  live_->Series.shrink_to_fit();  // the buffer was reserved for 12 hours
  held_.push_back(std::move(*live_));
  live_.reset();
  livePid_ = 0;
  const auto unsaved = [](const LiveRecord& r) { return !r.Unsaved.empty(); };
  if (static_cast<size_t>(std::ranges::count_if(held_, unsaved)) > kLivesKept) {
    const auto oldest = std::ranges::find_if(held_, unsaved);
    log_.log("live record " + oldest->Id + " dropped, too many lives not written");
    held_.erase(oldest);
  }
}

// Writes `r` whole. The first failure is logged and shown in the list; the record stays in
// memory until a later write works.
std::expected<void, Error> LiveRecorder::save(LiveRecord& r) {
  lastWrite_ = os_.monotonicNow();
  JsonWriter w;
  writeLiveDetail(w, r, true);
  auto written = writeFileWhole(os_, pathOf(r.Id), w.take());
  if (!written) {
    if (r.Unsaved.empty()) {
      log_.log("live record " + r.Id + " not saved, kept in memory and tried again every minute: " +
               written.error().Message);
    }
    r.Unsaved = kLiveUnsaved + plainWriteReason(written.error());
  } else if (!r.Unsaved.empty()) {
    log_.log("live record " + r.Id + " saved");
    r.Unsaved.clear();
  }
  return written;
}

// Once a minute: the running live, and every ended one not written yet.
void LiveRecorder::writePending() {
  lastWrite_ = os_.monotonicNow();
  if (live_) (void)save(*live_);
  for (size_t i = held_.size(); i-- > 0;) {
    if (held_[i].Unsaved.empty() || !save(held_[i])) continue;
    if (held_[i].Id != lastEnded_) release(i);
  }
}

// A held live whose file is written leaves memory; the list reads it like any other.
void LiveRecorder::release(size_t i) {
  if (index_) {
    index_->push_back(summarize(held_[i]));
    std::ranges::sort(*index_, newerFirst);
  }
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
}

LiveRecord* LiveRecorder::held(std::string_view id) {
  const auto it = std::ranges::find(held_, id, &LiveRecord::Id);
  return it == held_.end() ? nullptr : &*it;
}

std::vector<std::string> LiveRecorder::storedIds() {
  std::vector<std::string> ids;
  const auto names = os_.listFiles(dir_);
  if (!names) return ids;
  for (const auto& name : *names) {
    if (const auto id = idOf(name, kSuffix)) ids.emplace_back(*id);
  }
  std::ranges::sort(ids, std::greater<>());
  return ids;
}

// The 30 kept are the lives recorded in this run, newest first, then the other files by id,
// newest first: a clock set back gives a new live an id older than those already stored, and
// it must not be the one removed.
void LiveRecorder::prune() {
  const std::vector<std::string> stored = storedIds();
  const auto isStored = [&](const std::string& id) {
    return std::ranges::binary_search(stored, id, std::greater<>());
  };
  const auto isHere = [&](const std::string& id) {
    return std::ranges::find(recordedHere_, id) != recordedHere_.end();
  };
  std::vector<std::string> order;
  for (auto it = recordedHere_.rbegin(); it != recordedHere_.rend(); ++it) {
    if (isStored(*it)) order.push_back(*it);
  }
  for (const std::string& id : stored) {
    if (!isHere(id)) order.push_back(id);
  }
  for (size_t i = kLivesKept; i < order.size(); ++i) {
    const std::string& id = order[i];
    if ((live_ && id == live_->Id) || held(id)) continue;
    const auto text = os_.readFile(pathOf(id));
    if (!text || !parseLiveRecord(*text, id)) continue;  // left alone, listed as unreadable
    if (!os_.removeFile(pathOf(id))) continue;
    if (index_) std::erase_if(*index_, [&](const LiveSummary& s) { return s.Head.Id == id; });
  }
}

void LiveRecorder::clearTemporaries() {
  const auto names = os_.listFiles(dir_);
  if (!names) return;  // no folder yet: nothing to clear
  for (const auto& name : *names) {
    if (idOf(name, kTemporarySuffix)) (void)os_.removeFile(dir_ + os_.pathSeparator() + name);
  }
}

void LiveRecorder::loadIndex() {
  index_.emplace();
  for (const std::string& id : storedIds()) {
    if ((live_ && id == live_->Id) || held(id)) continue;
    index_->push_back(summarize(readStored(id)));
  }
}

std::vector<LiveSummary> LiveRecorder::list() {
  if (!index_) loadIndex();
  std::vector<LiveSummary> ended;
  ended.reserve(index_->size() + held_.size());
  for (const LiveRecord& r : held_) ended.push_back(summarize(r));
  for (const LiveSummary& s : *index_) {
    if (!held(s.Head.Id)) ended.push_back(s);
  }
  std::ranges::sort(ended, newerFirst);
  std::vector<LiveSummary> out;
  out.reserve(ended.size() + 1);
  if (live_) out.push_back(summarize(*live_));
  out.insert(out.end(), ended.begin(), ended.end());
  return out;
}

std::optional<LiveRecord> LiveRecorder::find(std::string_view id) {
  if (!isLiveId(id)) return std::nullopt;  // before any file is looked at
  if (live_ && live_->Id == id) return *live_;
  if (const LiveRecord* r = held(id)) return *r;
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
