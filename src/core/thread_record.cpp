/*
 * Keeps threads.json in step with the journal. A change loads the whole file into ThreadRecords,
 * edits that in memory and writes the whole text back through save(); inJournal() decides which
 * records may stay. The journal is read here without taking the state lock that guards it, so
 * holding it is left to the caller.
 */
#include "core/thread_record.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/controller.h"

namespace pavenor {

namespace {

using nlohmann::json;

// The start time must match as well as the PID, because the system reuses PIDs: the same PID with
// another start time is a different process.
bool inJournal(const Journal& j, uint32_t pid, uint64_t started) {
  const auto same = [&](const BackupPriority& b) { return b.PID == pid && b.Started == started; };
  return std::any_of(j.Priorities.begin(), j.Priorities.end(), same) ||
         std::any_of(j.DiscordPriorities.begin(), j.DiscordPriorities.end(), same);
}

std::expected<void, Error> save(Controller& c, const ThreadRecords& records) {
  return writeFileWhole(c.os, threadRecordsPath(c), threadRecordsText(records));
}

}  // namespace

const ThreadRecord* ThreadRecords::find(uint32_t pid, uint64_t started) const {
  const auto it = std::find_if(Processes.begin(), Processes.end(), [&](const ThreadRecord& r) {
    return r.PID == pid && r.Started == started;
  });
  return it == Processes.end() ? nullptr : &*it;
}

std::string threadRecordsText(const ThreadRecords& records) {
  json doc = json::object();
  if (records.Base) {
    doc["bootId"] = records.Base->BootId;
    doc["bootTime"] = records.Base->BootTime;
  }
  json processes = json::array();
  for (const auto& p : records.Processes) {
    json threads = json::array();
    // Each thread becomes a pair, so thread 512 with value 5 is stored as [512,5].
    for (const auto& t : p.Threads) threads.push_back({t.Thread, t.Value});
    processes.push_back({{"pid", p.PID}, {"started", p.Started}, {"threads", threads}});
  }
  doc["processes"] = std::move(processes);
  return doc.dump();
}

std::optional<ThreadRecords> parseThreadRecords(std::string_view text) {
  // Any value out of place refuses the whole record: a guessed value would be restored exactly.
  try {
    const json doc = json::parse(text);
    ThreadRecords out;
    // The base is optional, but bootId alone is not enough: at() throws when bootTime is missing,
    // and the catch below refuses the text.
    if (doc.contains("bootId")) {
      out.Base =
          CreationBase{doc.at("bootId").get<std::string>(), doc.at("bootTime").get<uint64_t>()};
    }
    for (const auto& p : doc.at("processes")) {
      ThreadRecord r{p.at("pid").get<uint32_t>(), p.at("started").get<uint64_t>(), {}};
      for (const auto& t : p.at("threads")) {
        // at() would notice only a pair that is too short; this test also refuses one with extra
        // elements.
        if (t.size() != 2) return std::nullopt;
        r.Threads.push_back({t.at(0).get<uint32_t>(), t.at(1).get<int>()});
      }
      out.Processes.push_back(std::move(r));
    }
    return out;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::string threadRecordsPath(const Controller& c) {
  return c.state.folder + c.os.pathSeparator() + "threads.json";
}

ThreadRecords loadThreadRecords(Controller& c) {
  const auto text = c.os.readFile(threadRecordsPath(c));
  if (!text) return {};
  return parseThreadRecords(*text).value_or(ThreadRecords{});
}

std::expected<void, Error> recordThreadPriorities(
    Controller& c, uint32_t pid, uint64_t started,
    const std::optional<std::vector<ThreadPriority>>& threads) {
  auto base = c.os.creationBase();
  if (!base && !threads) return {};
  ThreadRecords records = loadThreadRecords(c);
  // One pass drops the earlier record of this instance, so that the push below leaves no
  // duplicate, and those the journal has lost. The new record is added afterwards, so it stays
  // even if the journal does not hold its instance yet.
  std::erase_if(records.Processes, [&](const ThreadRecord& r) {
    return (r.PID == pid && r.Started == started) || !inJournal(c.state.journal, r.PID, r.Started);
  });
  if (threads) records.Processes.push_back({pid, started, *threads});
  records.Base = std::move(base);
  return save(c, records);
}

void pruneThreadRecords(Controller& c) {
  const auto text = c.os.readFile(threadRecordsPath(c));
  if (!text) return;
  const Journal& j = c.state.journal;
  if (j.Priorities.empty() && j.DiscordPriorities.empty()) {
    (void)c.os.removeFile(threadRecordsPath(c));
    return;
  }
  auto records = parseThreadRecords(*text);
  // While the journal still holds process priorities, a file that cannot be parsed is left as it
  // is.
  if (!records) return;
  const size_t before = records->Processes.size();
  std::erase_if(records->Processes,
                [&](const ThreadRecord& r) { return !inJournal(j, r.PID, r.Started); });
  // Rewritten only if a record was dropped: 3 before and 2 after saves, 3 and 3 leaves the file
  // alone.
  if (records->Processes.size() != before) (void)save(c, *records);
}

void adoptRecordedCreationBase(Controller& c) {
  const auto recorded = loadThreadRecords(c).Base;
  if (!recorded) return;
  const auto current = c.os.creationBase();
  // Another boot: the recorded processes have all ended, and their start ticks mean nothing now.
  if (!current || current->BootId.empty() || current->BootId != recorded->BootId) return;
  // Same boot but another boot time means the clock was stepped. With 1000 recorded and 1060
  // current, the recorded base is put to use; equal times need nothing.
  if (current->BootTime != recorded->BootTime) c.os.useCreationBase(*recorded);
}

}  // namespace pavenor
