#pragma once
// One live's record: a point per grid step (15 s at first) holding the average and maximum of
// each figure over the samples that fell into it, the events with their times, and the figures
// that sum it up. Written to its file, to the panel's API and as CSV, and read back from its
// file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "core/records.h"
#include "os/os.h"

namespace pavenor {

// The figures of a point, in the order of the API and the CSV columns.
enum class Figure : size_t {
  Cpu,
  Ram,
  LiveCpu,
  LiveRamMB,
  DiscordCpu,
  DiscordRamMB,
  Gpu3D,
  GpuEncode,
  UpMbps,  // the figures from here on came later: a record written before has none of them
  DownMbps,
};
inline constexpr size_t kFigures = 10;
inline constexpr size_t kFirstFiguresLater = static_cast<size_t>(Figure::UpMbps);

// How a figure is named: the stem of its JSON keys, and its label and unit for people.
struct FigureName {
  const char* Json;
  const char* Label;
  const char* Unit;
};
inline constexpr std::array<FigureName, kFigures> kFigureNames{{
    {"cpu", "CPU do sistema", "%"},
    {"ram", "RAM do sistema", "%"},
    {"liveCpu", "CPU do LIVE Studio", "%"},
    {"liveRamMB", "RAM do LIVE Studio", "MB"},
    {"discordCpu", "CPU do Discord", "%"},
    {"discordRamMB", "RAM do Discord", "MB"},
    {"gpu3d", "GPU 3D", "%"},
    {"gpuEncode", "Encoder da GPU", "%"},
    {"upMbps", "Envio", "Mbit/s"},
    {"downMbps", "Recebimento", "Mbit/s"},
}};

// One figure over one point. Single precision keeps a 12-hour live's buffer small; the figures
// are shown with one decimal.
struct FigureSpan {
  float Sum = 0;
  float Max = 0;
  uint16_t Count = 0;  // samples that had the figure; 0: absent (never 0 for "no reading")

  void add(double v);
  std::optional<double> average() const;
};

struct LivePoint {
  int64_t Start = 0;   // seconds since 1970 UTC
  int32_t Offset = 0;  // local minus UTC at Start
  uint16_t Samples = 0;
  std::array<FigureSpan, kFigures> Figures{};

  FigureSpan& at(Figure f) { return Figures[static_cast<size_t>(f)]; }
  const FigureSpan& at(Figure f) const { return Figures[static_cast<size_t>(f)]; }
};

// The figures of one sample; the GPU ones only while the reading is on and has a result.
std::array<std::optional<double>, kFigures> sampleFigures(const Metrics& m);

struct LiveEvent {
  int64_t At = 0;
  int32_t Offset = 0;
  std::string Kind;  // "profile", "discord", "restore", "gpu", "instance", "alert"
  std::string Text;
};

struct LiveRecord {
  std::string Id;
  bool Readable = true;  // false: a file that could not be read or parsed; nothing else is known
  LocalTime Start;
  LocalTime Last;                // the last sample seen, or the last time the file was written
  std::optional<LocalTime> End;  // absent while the live runs
  bool Running = false;
  bool CutShort = false;
  int32_t PointSeconds = 15;
  std::vector<std::string> Profiles;  // profiles in force during the live, in order of first use
  std::vector<LivePoint> Series;
  std::vector<LiveEvent> Events;
  // Why the record's file could not be written, for the panel; empty once it is written. Never
  // in the file itself.
  std::string Unsaved;
};

// What the list shows of a live: its record without series and events, and its totals.
struct LiveSummary {
  LiveRecord Head;
  size_t Points = 0;
  std::optional<double> CpuAvg, CpuPeak, LiveCpuPeak, GpuEncodePeak;
};

LiveSummary summarize(const LiveRecord& r);

// The list's object for one live; "saveError" only while its file is not written.
void writeJson(JsonWriter& w, const LiveSummary& v);
// The same fields, then "pointSeconds", "series" and "events"; with `forFile` also "updated",
// the time a killed program's record ends at, and never "saveError".
void writeLiveDetail(JsonWriter& w, const LiveRecord& r, bool forFile);

// A record file's text, as writeLiveDetail(..., true) writes it; nullopt when it is anything
// else. A record still marked running comes from a program that ended without closing it.
std::optional<LiveRecord> parseLiveRecord(std::string_view text, const std::string& id);

}  // namespace pavenor
