#pragma once
// The restoration journal: every setting the program changed, with its value from before.
// Mirrored in state.json in the data folder, written before each change it describes, so that a
// later run can still put the settings back after a crash.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/error.h"
#include "os/os.h"

namespace pavenor {

struct Controller;

struct BackupPriority {
  uint32_t PID = 0;
  uint64_t Started = 0;  // creation time, 100 ns since 1601; with PID it names one instance
  uint32_t Priority = 0;
  bool operator==(const BackupPriority&) const = default;
};

// A LIVE Studio process instance taken out of the system's power throttling, with the
// throttling it had before; none when that could not be read (builds before Windows 11 22H2),
// and restoring then hands the decision back to the system.
struct BackupThrottling {
  uint32_t PID = 0;
  uint64_t Started = 0;  // as in BackupPriority
  std::optional<PowerThrottling> Before;
  bool operator==(const BackupThrottling&) const = default;
};

struct Journal {
  std::string OriginalPower;
  std::vector<BackupPriority> Priorities;
  std::vector<BackupPriority> DiscordPriorities;
  std::string AppliedAt;
  // Written before "appliedAt" in the file; last here, with an initializer, so that code listing
  // the older members in order may leave it out.
  std::vector<BackupThrottling> FullSpeed = {};
  bool operator==(const Journal&) const = default;

  // Something is left to undo; AppliedAt alone is not.
  bool pending() const {
    return !OriginalPower.empty() || !Priorities.empty() || !DiscordPriorities.empty() ||
           !FullSpeed.empty();
  }
};

// The file's bytes: two-space indentation, empty fields left out, "{}" when all are empty, no
// line break at the end.
std::string journalText(const Journal& journal);

// Reads the file's text into `out`. Text that is not JSON leaves `out` untouched; in a
// well-formed text a value that does not fit its field leaves that field zero and everything
// else is still taken. Returns the first problem found, if any.
std::optional<std::string> parseJournal(std::string_view text, Journal& out);

// state.json in the data folder; the save goes through this name with ".tmp" appended.
std::string journalPath(const Controller& c);

// At start-up, before other threads exist: a missing or unreadable file is silent, an
// unparsable one is logged once as "state read error: ...".
void loadJournal(Controller& c);

// Writes the in-memory journal (never changed here) to the temporary file, flushed to stable
// storage, then renames it over state.json. Caller holds the state lock.
std::expected<void, Error> saveJournal(Controller& c);

// Empties the in-memory journal first, then deletes state.json; a missing file is success.
std::expected<void, Error> clearJournal(Controller& c);

}  // namespace pavenor
