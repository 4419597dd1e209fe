#include "record/live_csv.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string_view>
#include <vector>

#include "record/live_clock.h"
#include "sampling/counters.h"

namespace pavenor {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr char kSeparator = ';';
constexpr std::string_view kRowEnd = "\r\n";
constexpr std::string_view kEventsHeader = "Eventos";
constexpr std::string_view kEventsJoin = " | ";

// One column taken from a point: its header and its cell.
struct Column {
  std::string Header;
  std::function<std::string(const LivePoint&)> Cell;
};

std::string decimalComma(const std::optional<double>& v) {
  if (!v) return "";
  std::string text = formatJsonNumber(roundOneDecimal(*v));
  std::ranges::replace(text, '.', ',');
  return text;
}

std::string dateTime(const LocalTime& t) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", t.Day, t.Month, t.Year, t.Hour,
                t.Minute, t.Second);
  return buf;
}

std::string clockTime(const LocalTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.Hour, t.Minute, t.Second);
  return buf;
}

// Quoted, with quotes doubled, when it holds the separator, a quote or a line break.
std::string cell(std::string_view text) {
  if (text.find_first_of(";\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + '"';
}

// The two columns of each figure in [from, to).
void addFigureColumns(std::vector<Column>& columns, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    const FigureName& name = kFigureNames[i];
    const std::string unit = std::string(" (") + name.Unit + ")";
    columns.push_back({name.Label + std::string(", média") + unit,
                       [i](const LivePoint& p) { return decimalComma(p.Figures[i].average()); }});
    columns.push_back({name.Label + std::string(", pico") + unit, [i](const LivePoint& p) {
                         const FigureSpan& f = p.Figures[i];
                         return decimalComma(f.Count ? std::optional<double>(f.Max) : std::nullopt);
                       }});
  }
}

// The columns before the events, in order.
std::vector<Column> pointColumns() {
  std::vector<Column> columns;
  columns.push_back(
      {"Data e hora", [](const LivePoint& p) { return dateTime(localAt(p.Start, p.Offset)); }});
  columns.push_back({"Amostras", [](const LivePoint& p) { return std::to_string(p.Samples); }});
  addFigureColumns(columns, 0, kFirstFiguresLater);
  return columns;
}

// The figures that came later follow the events, so that the earlier columns keep their places;
// a figure added to the record adds its two here.
std::vector<Column> laterColumns() {
  std::vector<Column> columns;
  addFigureColumns(columns, kFirstFiguresLater, kFigures);
  return columns;
}

// Each event in the row of the point it falls in: the last one that starts at or before it
// (the first, for an event before any point).
std::vector<std::string> eventsByPoint(const LiveRecord& r) {
  std::vector<std::string> rows(r.Series.size());
  if (rows.empty()) return rows;
  for (const LiveEvent& e : r.Events) {
    const auto after = std::ranges::upper_bound(r.Series, e.At, {}, &LivePoint::Start);
    const auto row = static_cast<size_t>(std::max<std::ptrdiff_t>(0, after - r.Series.begin() - 1));
    std::string& text = rows[row];
    if (!text.empty()) text += kEventsJoin;
    text += clockTime(localAt(e.At, e.Offset)) + " " + e.Text;
  }
  return rows;
}

}  // namespace

std::string liveCsv(const LiveRecord& r) {
  const std::vector<Column> columns = pointColumns();
  const std::vector<Column> later = laterColumns();
  const std::vector<std::string> events = eventsByPoint(r);
  std::string out(kByteOrderMark);
  for (const Column& c : columns) {
    out += cell(c.Header);
    out += kSeparator;
  }
  out += kEventsHeader;
  for (const Column& c : later) {
    out += kSeparator;
    out += cell(c.Header);
  }
  out += kRowEnd;
  for (size_t i = 0; i < r.Series.size(); ++i) {
    for (const Column& c : columns) {
      out += cell(c.Cell(r.Series[i]));
      out += kSeparator;
    }
    out += cell(events[i]);
    for (const Column& c : later) {
      out += kSeparator;
      out += cell(c.Cell(r.Series[i]));
    }
    out += kRowEnd;
  }
  return out;
}

}  // namespace pavenor
