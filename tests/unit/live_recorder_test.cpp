// The record of lives: points from samples, the transitions that start and end a live, the
// writes, the files kept, and what is read back.
#include "record/live_recorder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/state.h"
#include "core/timefmt.h"
#include "fakes/fake_os.h"
#include "record/live_clock.h"
#include "record/live_csv.h"

namespace pavenor {
namespace {

using nlohmann::json;

// The recorder is given "/data" and keeps its files in this folder below it.
constexpr const char* kDir = "/data/lives";
constexpr int64_t kT0 = 1773533250;  // 2026-03-14T21:07:30-03:00, on the 15-s grid
constexpr int kOffset = -3 * 3600;

// Input for one sample; the defaults describe a live running under PID 400 with the GPU reading
// off. A Pid of 0 means LIVE Studio is not running. Designated initializers have to name the
// fields in this order.
struct SampleSpec {
  int64_t At = 0;  // seconds after kT0
  uint32_t Pid = 400;
  double Cpu = 10;
  double LiveCpu = 5;
  std::optional<double> Encode{};  // GPU reading on with this encode figure; nullopt: off
};

// The time of the sample comes from `At` alone and not from the fake clocks, so a test can let the
// two disagree.
Metrics sampleAt(const SampleSpec& s) {
  Metrics m;
  m.SampleTime = rfc3339(localAt(kT0 + s.At, kOffset));
  m.CPU = s.Cpu;
  m.RAM = 40;
  m.LivePID = s.Pid;
  m.LiveCPU = s.LiveCpu;
  m.LiveRAMMB = 500;
  m.Discord.CPU = 1;
  m.Discord.RAMMB = 200;
  // Without an encode figure the GPU fields keep their defaults, which the recorder has to treat
  // as absent, not as 0.
  if (s.Encode) {
    m.GPU.Enabled = m.GPU.Available = true;
    m.GPU.Usage3D = 0;
    m.GPU.VideoEncode = *s.Encode;
  }
  return m;
}

// Drives a recorder over a fake system whose files, clocks and write errors the tests set
// directly. feed() plays one sampling step, store() plants a file behind the recorder's back, and
// file() reads back what was written.
class LiveRecorderTest : public ::testing::Test {
 protected:
  LiveRecorderTest() {
    os.directories.insert("/data");
    os.now = localAt(kT0, kOffset);
    log.attach([this](const std::string& line) {
      // Drops the first 20 characters and the last one; substr would throw on a line shorter than
      // 20.
      lines.push_back(line.substr(20, line.size() - 21));  // without time stamp and line break
    });
  }

  // Plays one sample. Both clocks move to its time before observe() runs, so that the recorder
  // sees clocks and sample agree. The monotonic clock starts from 1000 s, which keeps it positive
  // for samples before kT0 such as At = -3.
  void feed(const SampleSpec& s, bool fromSnapshot = true, std::string_view profile = kNoProfile) {
    os.monotonic = std::chrono::seconds(1000 + s.At);
    os.now = localAt(kT0 + s.At, kOffset);
    rec.observe(sampleAt(s), fromSnapshot, profile);
  }

  // Throws, and so fails the test, when the file was never written or is not valid JSON.
  json file(const std::string& id) {
    return json::parse(os.files.at(std::string(kDir) + "/" + id + ".json"));
  }

  // A finished record of one point, as the program writes it, started at `start`.
  static std::string storedRecord(int64_t start) {
    LiveRecord r;
    r.Start = r.Last = localAt(start, kOffset);
    r.End = localAt(start + 60, kOffset);
    r.Series.push_back(LivePoint{.Start = start, .Offset = kOffset, .Samples = 1});
    r.Series.back().at(Figure::Cpu).add(20);
    // The program's own writer produces the text, so stored records follow the current format
    // without a second copy of it here.
    JsonWriter w;
    writeLiveDetail(w, r, true);
    return w.take();
  }
  // Puts `text` where the record of a live started at `start` belongs. The text need not be a
  // valid record. The folder is added too, because the recorder creates it only once a live
  // begins.
  void store(int64_t start, const std::string& text) {
    os.directories.insert(kDir);
    os.files[std::string(kDir) + "/" + liveId(localAt(start, kOffset)) + ".json"] = text;
  }

  std::string pathOf(const std::string& id) const { return std::string(kDir) + "/" + id + ".json"; }

  // Members are built in this order, and the log and the recorder are given `os`, so it has to
  // come first. `rec` exists before a test body runs: work done when a recorder is constructed
  // cannot see files a test adds later, and such tests build a second recorder.
  testing::FakeOs os;
  Logger log{os};
  std::vector<std::string> lines;
  LiveRecorder rec{os, log, "/data"};
};

// The id is the local start time, here kT0 at 21:07:30.
const std::string kFirstId = "20260314-210730";

TEST_F(LiveRecorderTest, PointsHoldAveragesAndMaximaOnTheFifteenSecondGrid) {
  // 0 s, 6 s and 14 s share the first point; 15 s opens the second; 31 s alone is the third.
  feed({.At = 0, .Cpu = 10, .LiveCpu = 4});
  feed({.At = 6, .Cpu = 30, .LiveCpu = 8, .Encode = 0});
  feed({.At = 14, .Cpu = 20, .LiveCpu = 6, .Encode = 12.5});
  feed({.At = 15, .Cpu = 50, .LiveCpu = 1});
  feed({.At = 31, .Cpu = 70, .LiveCpu = 2, .Encode = 0});
  const auto live = rec.find(kFirstId);
  ASSERT_TRUE(live);
  ASSERT_EQ(live->Series.size(), 3u);
  struct Row {
    int64_t Start;
    int Samples;
    double CpuAvg, CpuMax, LiveMax;
    std::optional<double> EncodeAvg, EncodeMax;
  };
  // First row: CPU (10 + 30 + 20) / 3 = 20. Encode has two samples, (0 + 12.5) / 2 = 6.25;
  // counting the sample with the GPU off as 0 would give about 4.17.
  const Row rows[] = {
      {kT0, 3, 20, 30, 8, 6.25, 12.5},
      {kT0 + 15, 1, 50, 50, 1, std::nullopt, std::nullopt},  // GPU off: absent, not 0
      {kT0 + 30, 1, 70, 70, 2, 0, 0},                        // GPU on and idle: 0
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    const LivePoint& p = live->Series[i];
    EXPECT_EQ(p.Start, rows[i].Start);
    EXPECT_EQ(p.Samples, rows[i].Samples);
    EXPECT_DOUBLE_EQ(*p.at(Figure::Cpu).average(), rows[i].CpuAvg);
    EXPECT_DOUBLE_EQ(p.at(Figure::Cpu).Max, rows[i].CpuMax);
    EXPECT_DOUBLE_EQ(p.at(Figure::LiveCpu).Max, rows[i].LiveMax);
    // Compares the optionals themselves, so an absent average must be absent on both sides.
    EXPECT_EQ(p.at(Figure::GpuEncode).average(), rows[i].EncodeAvg);
    if (rows[i].EncodeMax) {
      EXPECT_DOUBLE_EQ(p.at(Figure::GpuEncode).Max, *rows[i].EncodeMax);
    }
  }
  const LiveSummary s = summarize(*live);
  // Weighted by samples: (10 + 30 + 20 + 50 + 70) / 5 = 36. The mean of the three point averages
  // would be about 46.7.
  EXPECT_DOUBLE_EQ(*s.CpuAvg, 36);
  EXPECT_DOUBLE_EQ(*s.CpuPeak, 70);
  EXPECT_DOUBLE_EQ(*s.LiveCpuPeak, 8);
  EXPECT_DOUBLE_EQ(*s.GpuEncodePeak, 12.5);

  JsonWriter w;
  writeLiveDetail(w, *live, false);
  const json j = json::parse(w.str());
  // The JSON keeps the same distinction: null for a point without GPU readings, 0 for an idle GPU.
  EXPECT_TRUE(j["series"][1]["gpuEncodeAvg"].is_null());
  EXPECT_EQ(j["series"][2]["gpuEncodeMax"], 0);
  EXPECT_EQ(j["series"][0]["t"], "2026-03-14T21:07:30-03:00");
  const std::string csv = liveCsv(*live);
  EXPECT_TRUE(
      csv.starts_with("\xEF\xBB\xBF"
                      "Data e hora;Amostras;CPU do sistema, média (%);"
                      "CPU do sistema, pico (%);"));
  // The header and three points, each ended by a line break.
  EXPECT_EQ(std::ranges::count(csv, '\n'), 4);
  EXPECT_NE(csv.find("\r\n14/03/2026 21:07:45;1;50;50;"), std::string::npos);
}

TEST_F(LiveRecorderTest, ALiveRunsFromTheFirstSampleWithLiveStudioToTheFirstWithout) {
  feed({.At = -3, .Pid = 0});
  EXPECT_FALSE(os.directories.contains(kDir)) << "nothing is created before a live";
  EXPECT_TRUE(rec.list().empty());

  feed({.At = 0});
  ASSERT_EQ(rec.list().size(), 1u);
  EXPECT_TRUE(rec.list()[0].Head.Running);
  EXPECT_EQ(file(kFirstId)["running"], true) << "written at once";

  feed({.At = 6, .Pid = 0}, false);  // no snapshot: no transition
  EXPECT_TRUE(rec.list()[0].Head.Running);

  feed({.At = 9, .Pid = 0});
  const auto ended = rec.list();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_FALSE(ended[0].Head.Running);
  EXPECT_FALSE(ended[0].Head.CutShort);
  // The end is the time of the first sample without LIVE Studio, 9 s after the start, not of the
  // last one with it.
  EXPECT_EQ(file(kFirstId)["end"], "2026-03-14T21:07:39-03:00");
  EXPECT_EQ(file(kFirstId)["points"], 1);

  // A second live, ended by the program's exit; nothing is recorded afterwards.
  feed({.At = 20});
  // The live is still running here, so closing ends it and marks it cut short. The sample fed
  // afterwards must not start a third one.
  rec.close();
  feed({.At = 30});
  const auto after = rec.list();
  ASSERT_EQ(after.size(), 2u);
  // The newest live is listed first; this one started at kT0 + 20.
  EXPECT_EQ(after[0].Head.Id, "20260314-210750");
  EXPECT_TRUE(after[0].Head.CutShort);
  EXPECT_FALSE(after[0].Head.Running);
  EXPECT_EQ(after[1].Head.Id, kFirstId);
}

TEST_F(LiveRecorderTest, EventsAreTheNotesAndTheChangesSeenInSamples) {
  // No live is running, so this note is dropped and does not appear among the four events below.
  rec.note("profile", "before any live");
  feed({.At = 0, .Pid = 400}, true, "Live estável");
  rec.note("profile", "Perfil aplicado (ok)");
  // Two changes in one sample: the PID goes from 400 to 410, an "instance" event, and the GPU
  // reading comes on, a "gpu" event.
  feed({.At = 2, .Pid = 410, .Encode = 1}, true, "Live estável");
  // The GPU reading is off again, which is the second "gpu" event. The new profile name adds no
  // event.
  feed({.At = 4, .Pid = 410}, true, "Live leve");
  const auto live = rec.find(kFirstId);
  ASSERT_TRUE(live);
  std::vector<std::string> kinds;
  for (const auto& e : live->Events) kinds.push_back(e.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"profile", "instance", "gpu", "gpu"}));
  EXPECT_EQ(live->Events[0].Text, "Perfil aplicado (ok)");
  // A profile seen in several samples is listed once, in the order of first use.
  EXPECT_EQ(live->Profiles, (std::vector<std::string>{"Live estável", "Live leve"}));
}

TEST_F(LiveRecorderTest, WritesOnceAMinuteWhileRunning) {
  feed({.At = 0});
  const std::string path = std::string(kDir) + "/" + kFirstId + ".json";
  const std::string first = os.files.at(path);
  // The start was written at 0 s, so nothing is due before 60 s; the samples at 30 s and 59 s stay
  // in memory.
  feed({.At = 30});
  feed({.At = 59});
  EXPECT_EQ(os.files.at(path), first);
  feed({.At = 60});
  EXPECT_NE(os.files.at(path), first);
  // The samples at 0, 30, 59 and 60 s fall in the cells starting at 0, 30, 45 and 60 s. The cell
  // at 15 s had no sample and makes no point.
  EXPECT_EQ(file(kFirstId)["points"], 4);
  EXPECT_EQ(file(kFirstId)["updated"], "2026-03-14T21:08:30-03:00");
}

TEST_F(LiveRecorderTest, KeepsThirtyAndLeavesUnreadableFilesAlone) {
  // 31 readable records, and an unreadable one older than all of them.
  for (int i = 1; i <= 31; ++i) store(kT0 - 3600 * i, storedRecord(kT0 - 3600 * i));
  const int64_t broken = kT0 - 3600 * 40;
  store(broken, "{\"start\":");
  const std::string brokenId = liveId(localAt(broken, kOffset));
  // The start of a live triggers the pruning: of 32 readable records the two oldest, 30 and 31
  // hours back, are deleted.
  feed({.At = 0});  // the 32nd readable live
  const auto listed = rec.list();
  // The unreadable file does not count towards the thirty and is not deleted, although it is the
  // oldest of all.
  ASSERT_EQ(listed.size(), 31u);  // the newest 30, and the unreadable one
  EXPECT_EQ(listed.front().Head.Id, kFirstId);
  EXPECT_EQ(listed.back().Head.Id, brokenId);
  EXPECT_FALSE(listed.back().Head.Readable);
  EXPECT_EQ(os.files.at(std::string(kDir) + "/" + brokenId + ".json"), "{\"start\":");
  EXPECT_FALSE(os.files.contains(std::string(kDir) + "/" +
                                 liveId(localAt(kT0 - 3600 * 30, kOffset)) + ".json"));
  // The oldest survivor: the new live and the 29 stored ones before it make thirty.
  EXPECT_TRUE(os.files.contains(std::string(kDir) + "/" +
                                liveId(localAt(kT0 - 3600 * 29, kOffset)) + ".json"));
}

TEST_F(LiveRecorderTest, NeverOverwritesAFileOfTheSameName) {
  store(kT0, "not a record");
  feed({.At = 0});
  EXPECT_EQ(os.files.at(std::string(kDir) + "/" + kFirstId + ".json"), "not a record");
  // The name for 21:07:30 is taken, so the id moves on by one second.
  EXPECT_EQ(rec.list()[0].Head.Id, "20260314-210731");
}

TEST_F(LiveRecorderTest, ARecordLeftRunningByAKilledProgramIsListedAsCutShort) {
  {
    // Leaving this scope without close() plays the kill, so destroying a recorder must not write
    // the pending samples.
    LiveRecorder killed{os, log, "/data"};
    os.monotonic = std::chrono::seconds(1000);
    killed.observe(sampleAt({.At = 0}), true, kNoProfile);
    os.monotonic = std::chrono::seconds(1060);
    killed.observe(sampleAt({.At = 60}), true, kNoProfile);
    // The monotonic clock still stands at 1060 s, when the last write was made, so no new write is
    // due.
    killed.observe(sampleAt({.At = 90}), true, kNoProfile);  // not written: lost with the kill
  }
  // `rec` does not hold this live itself. It finds a file that still says running and reports it
  // as cut short.
  const auto listed = rec.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].Head.Running);
  EXPECT_TRUE(listed[0].Head.CutShort);
  // The end is taken from the last write, 60 s after the start.
  EXPECT_EQ(rfc3339(*listed[0].Head.End), "2026-03-14T21:08:30-03:00");
  EXPECT_EQ(listed[0].Points, 2u);
}

TEST_F(LiveRecorderTest, ARecordWrittenBeforeTheNetworkFiguresReadsWithoutThem) {
  // A point as the program wrote it before upload and download were recorded; a point that
  // lacks one of the older figures is still a broken file.
  json old = json::parse(storedRecord(kT0 - 3600));
  for (const char* key : {"upMbpsAvg", "upMbpsMax", "downMbpsAvg", "downMbpsMax"}) {
    // The writer emits these keys even for figures without samples. Checking first makes sure that
    // erase() really removes something if a key is ever renamed.
    ASSERT_TRUE(old["series"][0].contains(key)) << key;
    old["series"][0].erase(key);
  }
  store(kT0 - 3600, old.dump());
  json broken = old;
  // The gpuEncodeAvg key is required, and its lack in one point makes the whole record unreadable.
  broken["series"][0].erase("gpuEncodeAvg");
  store(kT0 - 7200, broken.dump());

  const auto listed = rec.list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].Head.Readable);
  EXPECT_FALSE(listed[1].Head.Readable);
  const auto r = rec.find(listed[0].Head.Id);
  ASSERT_TRUE(r && r->Readable);
  EXPECT_DOUBLE_EQ(*r->Series.at(0).at(Figure::Cpu).average(), 20);
  // A missing key reads as a figure without samples, the same as null.
  EXPECT_EQ(r->Series.at(0).at(Figure::UpMbps).Count, 0);
  // A row has 23 cells. After the time, the sample count and the two CPU cells, 19 empty ones
  // remain, the events cell among them, hence 2 * 9 + 1 separators.
  const std::string csv = liveCsv(*r);
  // The other nine figures absent: two empty cells each (and no events between them).
  EXPECT_NE(csv.find(";1;20;20" + std::string(2 * (kFigures - 1) + 1, ';') + "\r\n"),
            std::string::npos)
      << csv;
}

TEST_F(LiveRecorderTest, OnlyListedIdsOfTheStrictFormAreLookedUp) {
  feed({.At = 0});
  feed({.At = 5, .Pid = 0});
  // This is the file that a path built from "../state" would reach, so that lookup has something
  // to find if the id is not checked first.
  os.files["/data/state.json"] = "{}";
  // A lookup must leave the files as they are, for refused ids and for the valid one.
  const auto before = os.files;
  // Among these are an id one digit short, one a digit too long, one with the wrong separator and
  // one with a letter. "20260314-210731" has the right form but belongs to no live.
  for (const char* id : {"../state", "..%2Fstate", "20260314-21073", "20260314_210730",
                         "20260314-2107300", "20260314-210731", "", "2026031a-210730"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(rec.find(id));
  }
  EXPECT_TRUE(rec.find(kFirstId));
  EXPECT_EQ(os.files, before);
}

// With the first sample this feeds kLivePoints + 1 cells of 15 s, one more than fits. Neighbouring
// points are then merged in pairs and the spacing doubles to 30 s.
TEST_F(LiveRecorderTest, ALongLiveStaysWithinItsBufferByCoarsening) {
  feed({.At = 0});
  for (int64_t i = 1; i <= static_cast<int64_t>(kLivePoints); ++i) {
    feed({.At = i * 15, .Cpu = static_cast<double>(i % 2 ? 80 : 20)});
  }
  const auto live = rec.find(kFirstId);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->PointSeconds, 30);
  EXPECT_LE(live->Series.size(), kLivePoints);
  // At 30 s per point, cell i goes to point i / 2, so cells 0 to kLivePoints fill kLivePoints / 2
  // + 1 points.
  EXPECT_EQ(live->Series.size(), kLivePoints / 2 + 1);
  EXPECT_EQ(live->Series[1].Samples, 2);
  // Point 1 merges cells 2 and 3, with CPU 20 and 80: the average is 50, and the maximum stays 80
  // instead of being averaged.
  EXPECT_DOUBLE_EQ(*live->Series[1].at(Figure::Cpu).average(), 50);
  EXPECT_DOUBLE_EQ(live->Series[1].at(Figure::Cpu).Max, 80);
}

TEST_F(LiveRecorderTest, ALiveThatCannotBeWrittenIsHeldServedAndWrittenLater) {
  feed({.At = 0});
  const std::string path = pathOf(kFirstId);
  const std::string atStart = os.files.at(path);
  // Every write fails from here until the error is reset. The start was written before, so an
  // older version of the record is on disk throughout.
  os.writeError = Error::system(
      kErrorDiskFull, "open /data/lives/20260314-210730.json.tmp: No space left on device");
  for (int64_t t = 15; t <= 195; t += 15) feed({.At = t});  // the minute's writes fail
  feed({.At = 200, .Pid = 0});                              // and so does the last
  EXPECT_EQ(os.files.at(path), atStart) << "the file stays as it was";

  const auto listed = rec.list();
  ASSERT_EQ(listed.size(), 1u);
  // One point for each sample from 0 s to 195 s. The sample at 200 s falls in the last cell and
  // only ends the live.
  EXPECT_EQ(listed[0].Points, 14u);
  EXPECT_FALSE(listed[0].Head.Running);
  // The list gives the user's message for this kind of error, while the log line below has the
  // system's own text.
  EXPECT_EQ(listed[0].Head.Unsaved,
            "Não foi possível salvar o registro da live: o disco está cheio");
  const auto served = rec.find(kFirstId);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->Series.size(), 14u) << "served from memory, not from the file";
  EXPECT_EQ(rfc3339(*served->End), "2026-03-14T21:10:50-03:00");
  const std::vector<std::string> said = {
      "live record 20260314-210730 not saved, kept in memory and tried again every minute: "
      "open /data/lives/20260314-210730.json.tmp: No space left on device"};
  // Several writes have failed by now, but only the first failure is logged.
  EXPECT_EQ(lines, said);

  // Tried again a minute after the last try, and said only once.
  feed({.At = 300, .Pid = 0});
  EXPECT_EQ(lines, said);
  // Writing works again, but the last try was at 300 s, so the next is due at 360 s. Samples
  // without LIVE Studio drive these tries too.
  os.writeError.reset();
  feed({.At = 330, .Pid = 0});
  EXPECT_EQ(os.files.at(path), atStart) << "half a minute after the last try";
  feed({.At = 360, .Pid = 0});
  EXPECT_EQ(file(kFirstId)["points"], 14);
  EXPECT_EQ(file(kFirstId)["running"], false);
  // The failed save is a state of the running program and not part of the stored record.
  EXPECT_FALSE(file(kFirstId).contains("saveError"));
  EXPECT_EQ(lines.back(), "live record 20260314-210730 saved");
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_TRUE(rec.list()[0].Head.Unsaved.empty());

  // A start after a restart reads every minute back.
  LiveRecorder again{os, log, "/data"};
  // A new recorder knows only the files, so this shows that the late write held the whole live and
  // its proper end.
  EXPECT_EQ(again.list()[0].Points, 14u);
  EXPECT_FALSE(again.list()[0].Head.CutShort);
}

TEST_F(LiveRecorderTest, AtExitALiveNotWrittenIsTriedOnceMore) {
  for (const bool diskStaysFull : {false, true}) {
    SCOPED_TRACE(diskStaysFull);
    // Each pass needs its own system, log and recorder: close() is final for a recorder, and the
    // files of one pass would spoil the checks of the next.
    testing::FakeOs fresh;
    fresh.directories.insert("/data");
    Logger freshLog{fresh};
    std::vector<std::string> said;
    // The line break is kept here, so the texts compared below end in \n.
    freshLog.attach([&said](const std::string& line) { said.push_back(line.substr(20)); });
    LiveRecorder r{fresh, freshLog, "/data"};
    // Moves only the monotonic clock; the sample carries the wall time.
    const auto at = [&](int64_t t, uint32_t pid) {
      fresh.monotonic = std::chrono::seconds(1000 + t);
      r.observe(sampleAt({.At = t, .Pid = pid}), true, kNoProfile);
    };
    // Set before the first sample, so not even the start of a live reaches the disk and both lives
    // exist only in memory.
    fresh.writeError = Error::system(kErrorWriteProtect, "open: Read-only file system");
    at(0, 400);
    at(15, 400);
    at(20, 0);    // ended, not written
    at(30, 400);  // a second live, cut short by the exit
    at(45, 400);
    // Reset after the last sample, which leaves close() as the only call that can still write the
    // files.
    if (!diskStaysFull) fresh.writeError.reset();
    r.close();
    const std::string first = "/data/lives/20260314-210730.json";
    const std::string second = "/data/lives/20260314-210800.json";
    EXPECT_EQ(fresh.files.contains(first), !diskStaysFull);
    EXPECT_EQ(fresh.files.contains(second), !diskStaysFull);
    if (diskStaysFull) {
      // One line for each of the two lives, the ended one and the one cut short.
      EXPECT_EQ(std::ranges::count_if(said,
                                      [](const std::string& l) {
                                        return l.ends_with(" lost: not saved before the exit\n");
                                      }),
                2);
    } else {
      EXPECT_EQ(json::parse(fresh.files.at(second))["cutShort"], true);
      // The ended live kept its samples of 0 s and 15 s while it waited.
      EXPECT_EQ(json::parse(fresh.files.at(first))["points"], 2);
    }
  }
}

TEST_F(LiveRecorderTest, TemporariesLeftInTheFolderAreClearedAtStart) {
  os.directories.insert(kDir);
  const std::string kept = pathOf(kFirstId);
  os.files[kept] = storedRecord(kT0);
  os.files[kept + ".tmp"] = "";
  // A temporary without a finished file beside it is cleared as well; what counts is the live id
  // in its name. The notes file below has none and stays.
  os.files[pathOf("20260314-210900") + ".tmp"] = "{\"start\":";
  os.files[std::string(kDir) + "/notes.txt.tmp"] = "not ours";
  // Clearing happens when a recorder is constructed, and `rec` was built before these files were
  // there.
  LiveRecorder fresh{os, log, "/data"};
  EXPECT_TRUE(os.files.contains(kept));
  EXPECT_FALSE(os.files.contains(kept + ".tmp"));
  EXPECT_FALSE(os.files.contains(pathOf("20260314-210900") + ".tmp"));
  EXPECT_TRUE(os.files.contains(std::string(kDir) + "/notes.txt.tmp"));
  EXPECT_EQ(fresh.list().size(), 1u);
}

TEST_F(LiveRecorderTest, WhatFollowsFromTheEndOfALiveIsRecordedInIt) {
  feed({.At = 0});
  feed({.At = 30, .Pid = 0});
  // note() reaches only a running live, so this text is dropped. noteEnded() falls back to the
  // live that ended last.
  rec.note("restore", "no live runs: dropped");
  os.monotonic += std::chrono::seconds(2);  // the automatic restore runs just after
  rec.noteEnded("restore", "Perfil restaurado pelo modo automático (ok)");
  const auto ended = rec.find(kFirstId);
  ASSERT_TRUE(ended);
  ASSERT_EQ(ended->Events.size(), 1u);
  // os.now still stands at 30 s, so the extra 2 s come from the monotonic clock.
  EXPECT_EQ(ended->Events[0].At, kT0 + 32);
  EXPECT_EQ(ended->Events[0].Kind, "restore");
  // The file is written again at once, although its live is over.
  EXPECT_EQ(file(kFirstId)["events"][0]["text"], "Perfil restaurado pelo modo automático (ok)");

  // Once another live has begun, it is the one told.
  feed({.At = 60});
  // The second live has been running since 60 s, so the text goes to it and not to the ended first
  // one.
  rec.noteEnded("restore", "while the second runs");
  feed({.At = 90, .Pid = 0});
  feed({.At = 120});
  rec.noteEnded("restore", "while the third runs");
  rec.close();
  EXPECT_EQ(file(kFirstId)["events"].size(), 1u);
  EXPECT_EQ(file("20260314-210830")["events"][0]["text"], "while the second runs");
  EXPECT_EQ(file("20260314-210930")["events"][0]["text"], "while the third runs");
  // After close() nothing more is recorded, not even in the last live.
  rec.noteEnded("restore", "after the exit");
  EXPECT_EQ(file("20260314-210930")["events"].size(), 1u);
}

// 35 lives of November, and the clock two months behind them (a reset, a manual change): the
// lives of this run have the oldest ids, and the oldest files of November go instead.
TEST_F(LiveRecorderTest, ALiveOfThisRunIsNeverPrunedAheadOfOlderFiles) {
  // 235 days after 14 March is 4 November, so every stored id sorts after those of the lives fed
  // below.
  const int64_t november = kT0 + 235 * 86400;
  std::vector<std::string> stored;
  for (int i = 0; i < 35; ++i) {
    store(november + i * 3600, storedRecord(november + i * 3600));
    stored.push_back(liveId(localAt(november + i * 3600, kOffset)));
  }
  std::vector<std::string> recorded;
  for (int64_t at : {0, 600, 1200}) {
    feed({.At = at});
    recorded.push_back(rec.list()[0].Head.Id);
    feed({.At = at + 300, .Pid = 0});
  }
  for (const std::string& id : recorded) EXPECT_TRUE(os.files.contains(pathOf(id))) << id;
  for (int i = 0; i < 35; ++i) {
    // 35 stored and 3 new lives make 38. Thirty are kept, so the eight oldest stored ones go, 0 to
    // 7. Pruning by id alone would have deleted the new lives first.
    EXPECT_EQ(os.files.contains(pathOf(stored[i])), i >= 8) << stored[i];
  }
  EXPECT_EQ(rec.list().size(), 30u);
}

TEST_F(LiveRecorderTest, AClockSetBackDuringALiveLeavesItsTimesOnTheMonotonicClock) {
  feed({.At = 0});
  // From here on the wall clock is an hour behind; the monotonic clock goes on.
  const auto stepped = [&](int64_t t, uint32_t pid) {
    os.monotonic = std::chrono::seconds(1000 + t);
    os.now = localAt(kT0 + t - 3600, kOffset);
    // The sample time steps back with the wall clock, so only the monotonic clock still tells how
    // far the live has run.
    rec.observe(sampleAt({.At = t - 3600, .Pid = pid}), true, kNoProfile);
  };
  for (int64_t t = 15; t <= 60; t += 15) stepped(t, 400);
  os.monotonic = std::chrono::seconds(1070);
  rec.note("gpu", "Leitura da GPU ligada");
  // LIVE Studio is gone 75 s after the start by the monotonic clock, which gives the end 21:08:45
  // and the duration below. By the wall clock the end would lie before the start.
  stepped(75, 0);
  const auto live = rec.find(kFirstId);
  ASSERT_TRUE(live);
  EXPECT_EQ(rfc3339(live->Start), "2026-03-14T21:07:30-03:00");
  EXPECT_EQ(rfc3339(*live->End), "2026-03-14T21:08:45-03:00");
  ASSERT_EQ(live->Series.size(), 5u);
  for (size_t i = 0; i < live->Series.size(); ++i) {
    // The samples after the step go on along the grid from the start, one in each cell, instead of
    // landing an hour earlier.
    EXPECT_EQ(live->Series[i].Start, kT0 + 15 * static_cast<int64_t>(i)) << i;
    EXPECT_EQ(live->Series[i].Samples, 1) << i;
  }
  // The note was made at 1070 s, 70 s after the start.
  EXPECT_EQ(live->Events[0].At, kT0 + 70);
  JsonWriter w;
  writeJson(w, summarize(*live));
  EXPECT_EQ(json::parse(w.str())["duration"], 75);
}

TEST(LiveClockTest, TimesAndIds) {
  const LocalTime t{2026, 3, 14, 21, 7, 45, kOffset};
  EXPECT_EQ(rfc3339(localAt(unixSeconds(t), kOffset)), "2026-03-14T21:07:45-03:00");
  EXPECT_EQ(unixSeconds(LocalTime{1970, 1, 1, 0, 0, 0, 0}), 0);
  // The same instant in another zone: the offset moves the local fields, not the moment.
  EXPECT_EQ(rfc3339(localAt(0, 3600)), "1970-01-01T01:00:00+01:00");
  struct Case {
    const char* Text;
    bool Ok;
  };
  // Refused are a space in place of the T, month 13, a missing zone and a zone without its colon.
  // Accepted texts must come back unchanged, so the zone is kept and a zero offset is written as
  // Z.
  for (const Case& c :
       {Case{"2026-03-14T21:07:45-03:00", true}, Case{"2026-03-14T21:07:45Z", true},
        Case{"2026-03-14T21:07:45+05:30", true}, Case{"2026-03-14 21:07:45Z", false},
        Case{"2026-13-14T21:07:45Z", false}, Case{"2026-03-14T21:07:45", false},
        Case{"2026-03-14T21:07:45-0300", false}}) {
    SCOPED_TRACE(c.Text);
    const auto parsed = parseRfc3339(c.Text);
    EXPECT_EQ(parsed.has_value(), c.Ok);
    if (parsed) {
      EXPECT_EQ(rfc3339(*parsed), c.Text);
    }
  }
  EXPECT_EQ(liveId(t), "20260314-210745");
  EXPECT_TRUE(isLiveId("20260314-210745"));
  // "/" comes just before "0" in ASCII, so it tests the lower edge of the digit check, and it
  // would also split a path.
  EXPECT_FALSE(isLiveId("20260314-21074/"));
}

}  // namespace
}  // namespace pavenor
