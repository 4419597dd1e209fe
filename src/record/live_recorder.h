#pragma once
// Every live remembered: from the first sample that finds LIVE Studio running to the first that
// finds none (or the program's exit, which cuts it short), one record in "lives/" of the data
// folder, written whole at the start, once a minute and at the end. The 30 most recent records
// are kept; a file that cannot be read is listed as such, never removed nor overwritten.
// Nothing is created before the first live.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "os/os.h"
#include "record/live_record.h"

namespace pavenor {

inline constexpr size_t kLivePoints = 2880;  // 12 hours of 15-s points; longer lives coarsen
inline constexpr size_t kLiveEvents = 1000;
inline constexpr size_t kLivesKept = 30;
inline constexpr std::chrono::seconds kLiveWritePeriod{60};
inline constexpr const char* kLivesFolder = "lives";

class LiveRecorder {
 public:
  // `folder` is the data folder.
  LiveRecorder(Os& os, const std::string& folder);

  // Every member runs with the state lock held.

  // After each stored sample: `fromSnapshot` false for a sample whose snapshot failed, which
  // neither starts nor ends a live; `profile` is the LIVE Studio profile in force.
  void observe(const Metrics& m, bool fromSnapshot, std::string_view profile);
  // An event of the running live, at the present time; nothing when no live runs.
  void note(std::string_view kind, std::string_view text);
  // The program ends: the running live is cut short, and nothing is recorded any more.
  void close();

  // The running live first, then the kept ones, newest first.
  std::vector<LiveSummary> list();
  // One listed live whole; nullopt for any id that is not listed.
  std::optional<LiveRecord> find(std::string_view id);

 private:
  void begin(const LocalTime& at);
  void add(const LocalTime& at, const Metrics& m, std::string_view profile);
  void end(const LocalTime& at, bool cutShort);
  void keepProfile(std::string_view profile);
  void coarsen();
  void save();
  void prune();
  void loadIndex();
  LiveRecord readStored(std::string_view id);
  std::vector<std::string> storedIds();
  std::string pathOf(std::string_view id) const;

  Os& os_;
  std::string dir_;
  std::optional<LiveRecord> live_;
  uint32_t livePid_ = 0;
  bool gpuOn_ = false;
  std::chrono::nanoseconds lastWrite_{};
  std::optional<std::vector<LiveSummary>> index_;  // ended lives, newest first, once read
  bool closed_ = false;
};

}  // namespace pavenor
