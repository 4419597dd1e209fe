// A live's CSV read back the way Excel set up for Brazil reads a file: the byte-order mark
// chooses UTF-8, ";" is the list separator, "," the decimal separator and "." groups thousands,
// and a cell like 18/12/2026 21:37:45 is a date and time.
#include "record/live_csv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <tuple>

#include "record/live_clock.h"
#include "sampling/counters.h"

namespace pavenor {
namespace {

constexpr int kCsvOffset = -3 * 3600;
constexpr int64_t kCsvT0 = 1797640650;  // 2026-12-18T21:37:30-03:00

struct Sheet {
  bool Utf8 = false;
  std::vector<std::vector<std::string>> Rows;
};

// One pass over the characters with a single state, inside or outside quotes. Separators and line
// breaks end a cell only outside quotes; inside them they are text.
Sheet readAsExcelInBrazil(std::string_view file) {
  Sheet sheet;
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  sheet.Utf8 = file.starts_with(bom);  // else the file is taken as Windows-1252
  if (sheet.Utf8) file.remove_prefix(bom.size());
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false;
  for (size_t i = 0; i < file.size(); ++i) {
    const char ch = file[i];
    if (quoted) {
      // A doubled quote inside a quoted cell is one literal quote, and its second half is skipped:
      // "PID ""400""" reads as PID "400".
      if (ch == '"' && i + 1 < file.size() && file[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (ch == '"') {
        quoted = false;
      } else {
        cell += ch;
      }
    } else if (ch == '"' && cell.empty()) {
      // Quoting begins only at the start of a cell; a quote after other text is kept as text.
      quoted = true;
    } else if (ch == ';') {
      row.push_back(std::move(cell));
      // A moved-from string has an unspecified value, so it is cleared before the next cell is
      // built in it.
      cell.clear();
    } else if (ch == '\r' || ch == '\n') {
      // CR LF counts as one break; otherwise the LF would add a row with a single empty cell.
      if (ch == '\r' && i + 1 < file.size() && file[i + 1] == '\n') ++i;
      row.push_back(std::move(cell));
      cell.clear();
      sheet.Rows.push_back(std::move(row));
      row.clear();
    } else {
      cell += ch;
    }
  }
  // Text after the last line break is still a row. A file that ends in a line break adds none, so
  // the row count stays exact.
  if (!cell.empty() || !row.empty()) {
    row.push_back(std::move(cell));
    sheet.Rows.push_back(std::move(row));
  }
  return sheet;
}

// A number as pt-BR reads it; nullopt for a cell that stays text.
std::optional<double> number(const std::string& cell) {
  std::string plain;
  bool comma = false;
  for (char ch : cell) {
    // Dropped before conversion: "1.234,5" becomes "1234.5".
    if (ch == '.') continue;  // thousands grouping
    if (ch == ',') {
      if (comma) return std::nullopt;
      comma = true;
      plain += '.';
    } else if (ch >= '0' && ch <= '9') {
      plain += ch;
    } else {
      return std::nullopt;
    }
  }
  // No digit was seen: an empty cell leaves "" and a lone comma leaves ".", and std::stod would
  // throw on both.
  if (plain.empty() || plain == ".") return std::nullopt;
  return std::stod(plain);
}

// dd/mm/yyyy hh:mm:ss as a date and time; nullopt for anything else.
std::optional<LocalTime> dateTime(const std::string& cell) {
  LocalTime t;
  // Takes whatever follows the seconds. Trailing text makes sscanf return 7 and a missing part
  // makes it return less than 6, so exactly 6 means the whole cell was a date and time.
  char rest = 0;
  if (std::sscanf(cell.c_str(), "%2d/%2d/%4d %2d:%2d:%2d%c", &t.Day, &t.Month, &t.Year, &t.Hour,
                  &t.Minute, &t.Second, &rest) != 6) {
    return std::nullopt;
  }
  return t;
}

// Figures not named in `v` get no sample and keep a Count of 0, which the tests expect as empty
// cells. Samples is 2 for every point, whatever the lists hold.
LivePoint point(int64_t start, std::initializer_list<std::pair<Figure, std::vector<double>>> v) {
  LivePoint p{.Start = start, .Offset = kCsvOffset, .Samples = 2};
  for (const auto& [figure, samples] : v) {
    for (double s : samples) p.at(figure).add(s);
  }
  return p;
}

// Three points 15 s apart, with figures missing from some of them. The events fall one before the
// first point, two inside the second and one past the end of the third; one text holds both the
// separator and quotes.
LiveRecord sampleLive() {
  LiveRecord r;
  r.Id = liveId(localAt(kCsvT0, kCsvOffset));
  r.Start = localAt(kCsvT0, kCsvOffset);
  r.End = localAt(kCsvT0 + 44, kCsvOffset);
  r.Series = {
      point(kCsvT0, {{Figure::Cpu, {85.5, 86}},
                     {Figure::LiveRamMB, {1234.5, 1234.5}},
                     {Figure::GpuEncode, {12.25, 0}}}),
      point(kCsvT0 + 15, {{Figure::Cpu, {7, 7}}, {Figure::LiveRamMB, {2048, 4096}}}),
      point(kCsvT0 + 30, {{Figure::Cpu, {100, 0}}}),
  };
  r.Events = {
      {kCsvT0 - 1, kCsvOffset, "profile",
       "Perfil \u201cLive est\u00e1vel\u201d aplicado pelo painel (ok)"},
      {kCsvT0 + 16, kCsvOffset, "gpu", "Leitura da GPU desligada"},
      {kCsvT0 + 29, kCsvOffset, "instance", "Inst\u00e2ncia; PID \"400\""},
      {kCsvT0 + 46, kCsvOffset, "restore", "Perfil restaurado pelo modo autom\u00e1tico (ok)"},
  };
  return r;
}

TEST(LiveCsv, OpensInColumnsInExcelSetUpForBrazil) {
  const LiveRecord live = sampleLive();
  const Sheet sheet = readAsExcelInBrazil(liveCsv(live));
  EXPECT_TRUE(sheet.Utf8);
  // One header row and one row per point; the events add no rows.
  ASSERT_EQ(sheet.Rows.size(), 1 + live.Series.size());
  const std::vector<std::string> headers = {
      "Data e hora",
      "Amostras",
      "CPU do sistema, média (%)",
      "CPU do sistema, pico (%)",
      "RAM do sistema, média (%)",
      "RAM do sistema, pico (%)",
      "CPU do LIVE Studio, média (%)",
      "CPU do LIVE Studio, pico (%)",
      "RAM do LIVE Studio, média (MB)",
      "RAM do LIVE Studio, pico (MB)",
      "CPU do Discord, média (%)",
      "CPU do Discord, pico (%)",
      "RAM do Discord, média (MB)",
      "RAM do Discord, pico (MB)",
      "GPU 3D, média (%)",
      "GPU 3D, pico (%)",
      "Encoder da GPU, média (%)",
      "Encoder da GPU, pico (%)",
      "Eventos",
      "Envio, média (Mbit/s)",
      "Envio, pico (Mbit/s)",
      "Recebimento, média (Mbit/s)",
      "Recebimento, pico (Mbit/s)",
  };
  // The events after the first figures; those that came later after the events.
  const size_t events = 2 + 2 * kFirstFiguresLater;
  // Column of the average of figure `f`; its peak is the next one. Date and sample count come
  // first, and the events column shifts the later figures by one: with eight figures before it,
  // events is column 18 and figure 8 starts at 19.
  const auto average = [&](size_t f) { return 2 + 2 * f + (f >= kFirstFiguresLater ? 1 : 0); };
  EXPECT_EQ(sheet.Rows[0], headers);
  // Equal widths also show that the ";" inside an event text was quoted and did not split its
  // cell.
  for (const auto& row : sheet.Rows) EXPECT_EQ(row.size(), headers.size());

  for (size_t i = 0; i < live.Series.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<std::string>& row = sheet.Rows[1 + i];
    const LivePoint& p = live.Series[i];
    const auto when = dateTime(row[0]);
    ASSERT_TRUE(when) << row[0];
    const LocalTime local = localAt(p.Start, kCsvOffset);
    EXPECT_EQ(std::tie(when->Year, when->Month, when->Day, when->Hour, when->Minute, when->Second),
              std::tie(local.Year, local.Month, local.Day, local.Hour, local.Minute, local.Second));
    EXPECT_EQ(number(row[1]), 2);
    for (size_t f = 0; f < kFigures; ++f) {
      SCOPED_TRACE(headers[average(f)]);
      const FigureSpan& span = p.Figures[f];
      if (span.Count == 0) {
        EXPECT_EQ(row[average(f)], "") << "absent, not 0";
        EXPECT_EQ(row[average(f) + 1], "");
        continue;
      }
      // The file holds one decimal, so the expected values are rounded the same way before
      // comparing.
      EXPECT_EQ(number(row[average(f)]), roundOneDecimal(*span.average()));
      EXPECT_EQ(number(row[average(f) + 1]), roundOneDecimal(span.Max));
    }
  }
  EXPECT_EQ(sheet.Rows[1][0], "18/12/2026 21:37:30");
  // (85.5 + 86) / 2 = 85.75, rounded to one decimal. The literal cells pin the text itself, which
  // number() would accept in other forms too.
  EXPECT_EQ(sheet.Rows[1][2], "85,8");
  // No thousands separator is written.
  EXPECT_EQ(sheet.Rows[1][8], "1234,5");
  // (12.25 + 0) / 2 = 6.125: a sample of 0 counts in the average, unlike an absent one.
  EXPECT_EQ(sheet.Rows[1][16], "6,1");
  // A whole number has no ",0".
  EXPECT_EQ(sheet.Rows[2][2], "7");

  // Each event in the row of its point; one before the first point or after the last goes to
  // the nearest row.
  EXPECT_EQ(sheet.Rows[1][events],
            "21:37:29 Perfil \u201cLive est\u00e1vel\u201d aplicado pelo painel (ok)");
  // The second point covers 21:37:45 up to 21:38:00, so the events at +16 s and +29 s share its
  // cell, joined by " | " in order of time.
  EXPECT_EQ(sheet.Rows[2][events],
            "21:37:46 Leitura da GPU desligada | 21:37:59 Inst\u00e2ncia; PID \"400\"");
  // 46 s after the start is past the last point, which covers 30 s to 45 s.
  EXPECT_EQ(sheet.Rows[3][events], "21:38:16 Perfil restaurado pelo modo autom\u00e1tico (ok)");
}

// The record still has its events, but without points there is no row to hold them.
TEST(LiveCsv, ALiveWithoutPointsIsItsHeaderAlone) {
  LiveRecord r = sampleLive();
  r.Series.clear();
  const Sheet sheet = readAsExcelInBrazil(liveCsv(r));
  ASSERT_EQ(sheet.Rows.size(), 1u);
  EXPECT_EQ(sheet.Rows[0].at(2 + 2 * kFirstFiguresLater), "Eventos");
}

}  // namespace
}  // namespace pavenor
