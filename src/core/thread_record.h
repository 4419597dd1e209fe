#pragma once
// The journal's companion on systems that keep more than a priority class: the exact priority of
// every thread of each recorded process instance, and the base its creation times were counted
// from. Kept in threads.json beside state.json, which stays as it is; written durably before the
// change it describes, like the journal. Only written where the system offers either.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/os.h"

namespace pavenor {

struct Controller;

struct ThreadRecord {
  uint32_t PID = 0;
  uint64_t Started = 0;  // as in the journal
  std::vector<ThreadPriority> Threads;
  bool operator==(const ThreadRecord&) const = default;
};

struct ThreadRecords {
  std::optional<CreationBase> Base;
  std::vector<ThreadRecord> Processes;
  bool operator==(const ThreadRecords&) const = default;

  const ThreadRecord* find(uint32_t pid, uint64_t started) const;
};

std::string threadRecordsText(const ThreadRecords& records);
// nullopt when the text is not a whole, well-formed record: it is then ignored.
std::optional<ThreadRecords> parseThreadRecords(std::string_view text);

std::string threadRecordsPath(const Controller& c);
// A missing or unreadable file is an empty record.
ThreadRecords loadThreadRecords(Controller& c);

// Before the first change of an instance: records its exact thread priorities (when `threads` is
// given) and the base of the creation times in use, and forgets records of instances the journal
// no longer holds. Nothing is written where the system offers neither.
std::expected<void, Error> recordThreadPriorities(
    Controller& c, uint32_t pid, uint64_t started,
    const std::optional<std::vector<ThreadPriority>>& threads);

// After a restoration: forgets records of instances the journal no longer holds, and the file
// once it holds no process priority at all. Failures leave a stale record, which nothing uses.
void pruneThreadRecords(Controller& c);

// At start-up: creation times recorded earlier in this boot are compared on the base they were
// counted from, so that a wall-clock step between two runs does not make them differ.
void adoptRecordedCreationBase(Controller& c);

}  // namespace pavenor
