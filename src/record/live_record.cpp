/*
 * Turns a live's record into JSON and back, and does the arithmetic on its figures. A sample
 * becomes an array of optional values indexed like kFigureNames, and each value feeds a
 * FigureSpan, from which averages and maxima are written. The list object and the detail object
 * share their leading fields, both taken from a summary. Reading rebuilds the spans from the
 * rounded averages, so a record read back approximates the one written. Nothing is kept between
 * calls.
 */
#include "record/live_record.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/timefmt.h"
#include "record/live_clock.h"
#include "sampling/counters.h"

namespace pavenor {

using nlohmann::json;

namespace {

std::string pointTime(const LivePoint& p) {
  return rfc3339(localAt(p.Start, p.Offset));
}

// The key is written even without a value, as null, so that an absent figure is not mistaken for
// 0.
void optionalNumber(JsonWriter& w, std::string_view key, const std::optional<double>& v) {
  w.key(key);
  if (v) {
    w.value(roundOneDecimal(*v));
  } else {
    w.null();
  }
}

// A clock difference below zero counts as 0.
int64_t seconds(const LocalTime& from, const LocalTime& to) {
  return std::max<int64_t>(0, unixSeconds(to) - unixSeconds(from));
}

// Writes members into an object that the caller has opened and will close, so more members can
// follow.
void writeFields(JsonWriter& w, const LiveSummary& v, bool forFile) {
  const LiveRecord& r = v.Head;
  w.member("id", r.Id);
  if (!r.Readable) {
    w.key("start").null().key("end").null();
  } else {
    w.member("start", rfc3339(r.Start)).key("end");
    if (r.End) {
      w.value(rfc3339(*r.End));
    } else {
      w.null();
    }
  }
  w.member("running", r.Running).member("cutShort", r.CutShort).member("readable", r.Readable);
  w.member("points", v.Points).key("duration");
  if (r.Readable) {
    // Without an end, the duration runs up to the last sample seen.
    w.value(seconds(r.Start, r.End.value_or(r.Last)));
  } else {
    w.null();
  }
  w.key("profiles").beginArray();
  for (const auto& p : r.Profiles) w.value(p);
  w.endArray();
  optionalNumber(w, "cpuAvg", v.CpuAvg);
  optionalNumber(w, "cpuPeak", v.CpuPeak);
  optionalNumber(w, "liveCpuPeak", v.LiveCpuPeak);
  optionalNumber(w, "gpuEncodePeak", v.GpuEncodePeak);
  if (!forFile && !r.Unsaved.empty()) w.member("saveError", r.Unsaved);
}

void writePoint(JsonWriter& w, const LivePoint& p) {
  w.beginObject().member("t", pointTime(p)).member("samples", p.Samples);
  for (size_t i = 0; i < kFigures; ++i) {
    const FigureSpan& f = p.Figures[i];
    const std::string stem = kFigureNames[i].Json;
    optionalNumber(w, stem + "Avg", f.average());
    // With no samples Max still holds its initial 0, which is not a reading.
    optionalNumber(w, stem + "Max", f.Count ? std::optional<double>(f.Max) : std::nullopt);
  }
  w.endObject();
}

// Null gives nullopt; a missing key, a value that is not a string or a malformed time throws,
// which parseLiveRecord turns into a rejected record.
std::optional<LocalTime> timeAt(const json& j, const char* key) {
  const json& v = j.at(key);
  if (v.is_null()) return std::nullopt;
  auto t = parseRfc3339(v.get<std::string>());
  if (!t) throw std::runtime_error("bad time");
  return t;
}

}  // namespace

void FigureSpan::add(double v) {
  Sum += static_cast<float>(v);
  // The first value replaces the initial 0, which would otherwise win over negative values.
  Max = Count == 0 ? static_cast<float>(v) : std::max(Max, static_cast<float>(v));
  ++Count;
}

std::optional<double> FigureSpan::average() const {
  if (Count == 0) return std::nullopt;
  return static_cast<double>(Sum) / Count;
}

// The order must match Figure and kFigureNames, since callers pair them by index.
std::array<std::optional<double>, kFigures> sampleFigures(const Metrics& m) {
  const bool gpu = m.GPU.Enabled && m.GPU.Available;
  return {m.CPU,
          m.RAM,
          m.LiveCPU,
          m.LiveRAMMB,
          m.Discord.CPU,
          m.Discord.RAMMB,
          gpu ? std::optional(m.GPU.Usage3D) : std::nullopt,
          gpu ? std::optional(m.GPU.VideoEncode) : std::nullopt,
          m.Network.UpMbps,
          m.Network.DownMbps};
}

LiveSummary summarize(const LiveRecord& r) {
  // Copied field by field to leave out Series and Events; a field added to LiveRecord reaches the
  // summary only if copied here.
  LiveSummary s;
  s.Head.Id = r.Id;
  s.Head.Readable = r.Readable;
  s.Head.Start = r.Start;
  s.Head.Last = r.Last;
  s.Head.End = r.End;
  s.Head.Running = r.Running;
  s.Head.CutShort = r.CutShort;
  s.Head.PointSeconds = r.PointSeconds;
  s.Head.Profiles = r.Profiles;
  s.Head.Unsaved = r.Unsaved;
  s.Points = r.Series.size();
  double sum = 0;
  uint64_t count = 0;
  const auto peak = [](std::optional<double>& best, const FigureSpan& f) {
    if (f.Count && (!best || f.Max > *best)) best = f.Max;
  };
  for (const LivePoint& p : r.Series) {
    const FigureSpan& cpu = p.at(Figure::Cpu);
    // Summing before dividing weights points by their samples: sums 30 over 3 samples and 50 over
    // 1 give 80 / 4 = 20, not the 30 that averaging the two averages would.
    sum += cpu.Sum;
    count += cpu.Count;
    peak(s.CpuPeak, cpu);
    peak(s.LiveCpuPeak, p.at(Figure::LiveCpu));
    peak(s.GpuEncodePeak, p.at(Figure::GpuEncode));
  }
  if (count) s.CpuAvg = sum / static_cast<double>(count);
  return s;
}

void writeJson(JsonWriter& w, const LiveSummary& v) {
  w.beginObject();
  writeFields(w, v, false);
  w.endObject();
}

void writeLiveDetail(JsonWriter& w, const LiveRecord& r, bool forFile) {
  w.beginObject();
  writeFields(w, summarize(r), forFile);
  if (forFile) w.member("updated", rfc3339(r.Last));
  w.member("pointSeconds", r.PointSeconds).key("series").beginArray();
  for (const LivePoint& p : r.Series) writePoint(w, p);
  w.endArray().key("events").beginArray();
  for (const LiveEvent& e : r.Events) {
    w.beginObject()
        .member("t", rfc3339(localAt(e.At, e.Offset)))
        .member("kind", e.Kind)
        .member("text", e.Text)
        .endObject();
  }
  w.endArray().endObject();
}

std::optional<LiveRecord> parseLiveRecord(std::string_view text, const std::string& id) {
  // With exceptions off, malformed text comes back as a discarded value.
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    LiveRecord r;
    r.Id = id;
    const auto start = timeAt(j, "start");
    const auto updated = timeAt(j, "updated");
    if (!start || !updated) return std::nullopt;
    r.Start = *start;
    r.Last = *updated;
    r.End = timeAt(j, "end");
    r.Running = j.at("running").get<bool>();
    r.CutShort = j.at("cutShort").get<bool>();
    r.PointSeconds = j.at("pointSeconds").get<int32_t>();
    if (r.PointSeconds <= 0) return std::nullopt;
    for (const json& p : j.at("profiles")) r.Profiles.push_back(p.get<std::string>());
    for (const json& jp : j.at("series")) {
      LivePoint p;
      const auto t = timeAt(jp, "t");
      if (!t) return std::nullopt;
      p.Start = unixSeconds(*t);
      p.Offset = t->OffsetSeconds;
      p.Samples = jp.at("samples").get<uint16_t>();
      for (size_t i = 0; i < kFigures; ++i) {
        const std::string stem = kFigureNames[i].Json;
        // Only the later figures may lack their keys; for an earlier one the lookup below throws
        // and the whole record is rejected.
        if (i >= kFirstFiguresLater && !jp.contains(stem + "Avg")) continue;
        const json& avg = jp.at(stem + "Avg");
        if (avg.is_null()) continue;
        FigureSpan& f = p.Figures[i];
        // The file holds no count per figure, so the point's samples stand in, at least 1 because
        // a count of 0 would mean absent. An average of 12.5 over 4 samples gives Sum 50, and
        // average() returns 12.5 again.
        f.Count = std::max<uint16_t>(p.Samples, 1);
        f.Sum = static_cast<float>(avg.get<double>() * f.Count);
        f.Max = jp.at(stem + "Max").get<float>();
      }
      r.Series.push_back(p);
    }
    for (const json& je : j.at("events")) {
      const auto t = timeAt(je, "t");
      if (!t) return std::nullopt;
      r.Events.push_back({unixSeconds(*t), t->OffsetSeconds, je.at("kind").get<std::string>(),
                          je.at("text").get<std::string>()});
    }
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace pavenor
