#pragma once
// Every live remembered: from the first sample that finds LIVE Studio running to the first that
// finds none (or the program's exit, which cuts it short), one record in "lives/" of the data
// folder, written whole at the start, once a minute and at the end. The 30 most recent records
// are kept; a file that cannot be read is listed as such, never removed nor overwritten.
// Nothing is created before the first live. A record that cannot be written stays in memory,
// is served from there and tried again every minute until it is written.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"
#include "core/records.h"
#include "os/os.h"
#include "record/live_record.h"

namespace pavenor {

inline constexpr size_t kLivePoints = 2880;  // 12 hours of 15-s points; longer lives coarsen
inline constexpr size_t kLiveEvents = 1000;
inline constexpr size_t kLivesKept = 30;
inline constexpr std::chrono::seconds kLiveWritePeriod{60};
inline constexpr const char* kLivesFolder = "lives";
inline constexpr const char* kLiveUnsaved = "Não foi possível salvar o registro da live: ";

class LiveRecorder {
 public:
  // `folder` is the data folder. Temporary files that a write cut short left in "lives/" are
  // removed here, at start, while nothing else writes there.
  LiveRecorder(Os& os, Logger& log, const std::string& folder);

  // Every member runs with the state lock held.

  // After each stored sample: `fromSnapshot` false for a sample whose snapshot failed, which
  // neither starts nor ends a live; `profile` is the LIVE Studio profile in force.
  void observe(const Metrics& m, bool fromSnapshot, std::string_view profile);
  // An event of the running live, at the present time; nothing when no live runs.
  void note(std::string_view kind, std::string_view text);
  // An event that follows from the end of the live that ended last (the automatic restore,
  // which runs after the sample that ended it): recorded in that live, unless another has
  // begun since; in the running live when one runs.
  void noteEnded(std::string_view kind, std::string_view text);
  // The program ends: the running live is cut short, what is not written yet is tried once
  // more, and nothing is recorded any more.
  void close();

  // The running live first, then the kept ones, newest first.
  std::vector<LiveSummary> list();
  // One listed live whole; nullopt for any id that is not listed.
  std::optional<LiveRecord> find(std::string_view id);

 private:
  void follow(const Metrics& m, std::string_view profile);
  void begin(const LocalTime& wall);
  void add(const LocalTime& at, const Metrics& m, std::string_view profile);
  void end(const LocalTime& at, bool cutShort);
  LocalTime liveTime(int offsetSeconds) const;
  void keepProfile(std::string_view profile);
  void coarsen();
  std::expected<void, Error> save(LiveRecord& r);
  void writePending();
  void release(size_t heldIndex);
  LiveRecord* held(std::string_view id);
  void prune();
  void clearTemporaries();
  void loadIndex();
  LiveRecord readStored(std::string_view id);
  std::vector<std::string> storedIds();
  std::string pathOf(std::string_view id) const;

  Os& os_;
  Logger& log_;
  std::string dir_;
  std::optional<LiveRecord> live_;
  std::chrono::nanoseconds liveMono_{};  // the monotonic clock at the running live's start
  uint32_t livePid_ = 0;
  bool gpuOn_ = false;
  std::chrono::nanoseconds lastWrite_{};
  // Ended lives kept in memory: those whose file is not written yet, and the one that ended
  // last (`lastEnded_`), which may still take an event, until another begins.
  std::vector<LiveRecord> held_;
  std::optional<std::string> lastEnded_;
  std::chrono::nanoseconds endedMono_{};           // the monotonic clock at its end
  std::vector<std::string> recordedHere_;          // ids begun in this run, in order
  std::optional<std::vector<LiveSummary>> index_;  // written lives not held, newest first
  bool closed_ = false;
};

}  // namespace pavenor
