#pragma once
// The restoration journal: every setting the program changed, with its value from before.

#include <cstdint>
#include <string>
#include <vector>

namespace pavenor {

struct BackupPriority {
  uint32_t PID = 0;
  uint64_t Started = 0;  // creation time, 100 ns since 1601; with PID it names one instance
  uint32_t Priority = 0;
  bool operator==(const BackupPriority&) const = default;
};

struct Journal {
  std::string OriginalPower;
  std::vector<BackupPriority> Priorities;
  std::vector<BackupPriority> DiscordPriorities;
  std::string AppliedAt;
  bool operator==(const Journal&) const = default;

  // Something is left to undo; AppliedAt alone is not.
  bool pending() const {
    return !OriginalPower.empty() || !Priorities.empty() || !DiscordPriorities.empty();
  }
};

}  // namespace pavenor
