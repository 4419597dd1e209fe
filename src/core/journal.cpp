/*
 * Turns the restoration journal into JSON text and back, and keeps state.json in step with the
 * copy in memory. Saving formats the whole journal by hand and replaces the file; loading parses
 * it with nlohmann::json straight into the shared state. Reading is lenient: one Problems object
 * travels through the readers, which skip what does not fit and carry on, so one bad value does
 * not cost the other settings their way back. The readers' key names and number forms must stay
 * matched to the writers'.
 */
#include "core/journal.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "core/controller.h"
#include "core/json_writer.h"
#include "core/thread_record.h"

namespace pavenor {

namespace {

using nlohmann::json;

// ---- writing ----

void appendEntries(std::string& out, std::string_view key,
                   const std::vector<BackupPriority>& entries) {
  // Neither a comma nor a line break follows the closing bracket: journalText adds them once it
  // knows whether another member comes.
  out += "  \"";
  out += key;
  out += "\": [\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Plain decimal digits, the one number form readUnsigned accepts.
    out += "    {\n      \"pid\": " + std::to_string(e.PID) +
           ",\n      \"started\": " + std::to_string(e.Started) +
           ",\n      \"priority\": " + std::to_string(e.Priority) + "\n    }";
    out += i + 1 < entries.size() ? ",\n" : "\n";
  }
  out += "  ]";
}

// Each entry: its identity, then the throttling read before the change, or "stateRead": false.
void appendThrottling(std::string& out, const std::vector<BackupThrottling>& entries) {
  out += "  \"fullSpeed\": [\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    out += "    {\n      \"pid\": " + std::to_string(e.PID) +
           ",\n      \"started\": " + std::to_string(e.Started);
    if (e.Before) {
      out += ",\n      \"controlMask\": " + std::to_string(e.Before->ControlMask) +
             ",\n      \"stateMask\": " + std::to_string(e.Before->StateMask);
    } else {
      // Written for whoever opens the file; readThrottling does not look it up and takes the
      // missing masks as the sign.
      out += ",\n      \"stateRead\": false";
    }
    out += "\n    }";
    out += i + 1 < entries.size() ? ",\n" : "\n";
  }
  out += "  ]";
}

// The key is copied unescaped, so it must be a plain name; appendJsonString supplies the quotes
// and escapes of the text.
void appendText(std::string& out, std::string_view key, const std::string& text) {
  out += "  \"";
  out += key;
  out += "\": ";
  appendJsonString(out, text);
}

// ---- reading ----

// Collects the first value that does not fit its field; reading goes on past it.
struct Problems {
  std::optional<std::string> first;
  void add(const std::string& where, const json& v, const char* want) {
    // Gives, for instance, "priorities[0].pid: cannot take the number -5 as an unsigned 32-bit
    // integer".
    if (!first) first = where + ": cannot take " + kind(v) + " as " + want;
  }
  // Only whole numbers are quoted by value; the content of strings, lists and objects stays out of
  // the log.
  static std::string kind(const json& v) {
    switch (v.type()) {
      case json::value_t::string:
        return "a string";
      case json::value_t::boolean:
        return "a boolean";
      case json::value_t::array:
        return "an array";
      case json::value_t::object:
        return "an object";
      case json::value_t::number_integer:
        // The parser stores whole numbers without a minus sign as unsigned, so parsed text reaches
        // this case with negative ones.
        return "the number " + std::to_string(v.get<int64_t>());
      case json::value_t::number_unsigned:
        return "the number " + std::to_string(v.get<uint64_t>());
      // A whole number beyond 64 bits is also held as a float by the parser and is described this
      // way.
      case json::value_t::number_float:
        return "a number with a fraction or an exponent";
      default:
        return "a value";
    }
  }
};

// Folds only A to Z; other bytes, those of accented letters included, must be equal.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member named `key`: spelled exactly, else in any letter case. Null counts as absent.
const json* member(const json& object, std::string_view key) {
  const json* found = nullptr;
  // The exact spelling wins even when its value is null, in which case a variant such as "PID"
  // beside "pid" is not tried.
  if (auto it = object.find(std::string(key)); it != object.end()) {
    found = &*it;
  } else {
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (sameIgnoringCase(it.key(), key)) {
        found = &it.value();
        break;
      }
    }
  }
  return found && !found->is_null() ? found : nullptr;
}

// An absent or misfitting value leaves `out` as the caller had it.
void readText(const json& object, std::string_view key, std::string& out, Problems& p) {
  const json* v = member(object, key);
  if (!v) return;
  if (!v->is_string()) return p.add(std::string(key), *v, "a text");
  out = v->get<std::string>();
}

// Exact unsigned integers only: no sign, fraction or exponent, nothing beyond T's range; large
// creation times never pass through a double.
template <class T>
void readUnsigned(const json& object, std::string_view key, const std::string& where, T& out,
                  Problems& p) {
  const json* v = member(object, key);
  if (!v) return;
  const char* want = sizeof(T) == 8 ? "an unsigned 64-bit integer" : "an unsigned 32-bit integer";
  // The type is tested first because get would convert a negative number or a fraction instead of
  // refusing it. For 32 bits, 4294967295 is taken and 4294967296 refused.
  if (!v->is_number_unsigned() || v->get<uint64_t>() > std::numeric_limits<T>::max()) {
    return p.add(where + "." + std::string(key), *v, want);
  }
  out = static_cast<T>(v->get<uint64_t>());
}

void readEntries(const json& object, std::string_view key, std::vector<BackupPriority>& out,
                 Problems& p) {
  const json* list = member(object, key);
  if (!list) return;
  if (!list->is_array()) return p.add(std::string(key), *list, "a list");
  // Cleared only once a list is known to be there, so an absent or misfitting member keeps what
  // `out` held.
  out.clear();
  for (size_t i = 0; i < list->size(); ++i) {
    const json& element = (*list)[i];
    const std::string where = std::string(key) + "[" + std::to_string(i) + "]";
    BackupPriority entry;  // a misfitting element stays in place with zero values
    if (element.is_object()) {
      readUnsigned(element, "pid", where, entry.PID, p);
      readUnsigned(element, "started", where, entry.Started, p);
      readUnsigned(element, "priority", where, entry.Priority, p);
    } else if (!element.is_null()) {
      // A null element is not reported, yet it still adds an entry of zeros below.
      p.add(where, element, "a recorded process");
    }
    out.push_back(entry);
  }
}

// An entry whose state is not there whole counts as unread: restoring it hands the process back
// to the system, never a guessed state.
void readThrottling(const json& object, std::vector<BackupThrottling>& out, Problems& p) {
  constexpr std::string_view key = "fullSpeed";
  const json* list = member(object, key);
  if (!list) return;
  if (!list->is_array()) return p.add(std::string(key), *list, "a list");
  out.clear();
  for (size_t i = 0; i < list->size(); ++i) {
    const json& element = (*list)[i];
    const std::string where = std::string(key) + "[" + std::to_string(i) + "]";
    BackupThrottling entry;
    if (element.is_object()) {
      readUnsigned(element, "pid", where, entry.PID, p);
      readUnsigned(element, "started", where, entry.Started, p);
      // One mask without the other is not a whole state, so Before stays empty and nothing is
      // reported for the missing one.
      if (member(element, "controlMask") && member(element, "stateMask")) {
        PowerThrottling before;
        // The masks get their own Problems because `p` may already hold an earlier one, and could
        // not tell whether these two fitted.
        Problems masks;
        readUnsigned(element, "controlMask", where, before.ControlMask, masks);
        readUnsigned(element, "stateMask", where, before.StateMask, masks);
        if (!masks.first) {
          entry.Before = before;
        } else if (!p.first) {
          // Handed on only when nothing was found before, which keeps the first problem first.
          p.first = masks.first;
        }
      }
    } else if (!element.is_null()) {
      p.add(where, element, "a recorded process");
    }
    out.push_back(entry);
  }
}

}  // namespace

std::string journalText(const Journal& journal) {
  // Members are gathered before they are joined, since any of them may be left out and only the
  // count tells where the last comma goes.
  std::vector<std::string> members;
  if (!journal.OriginalPower.empty()) {
    appendText(members.emplace_back(), "originalPower", journal.OriginalPower);
  }
  if (!journal.Priorities.empty()) {
    appendEntries(members.emplace_back(), "priorities", journal.Priorities);
  }
  if (!journal.DiscordPriorities.empty()) {
    appendEntries(members.emplace_back(), "discordPriorities", journal.DiscordPriorities);
  }
  if (!journal.FullSpeed.empty()) appendThrottling(members.emplace_back(), journal.FullSpeed);
  if (!journal.AppliedAt.empty())
    appendText(members.emplace_back(), "appliedAt", journal.AppliedAt);
  if (members.empty()) return "{}";
  std::string out = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    out += members[i];
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

std::optional<std::string> parseJournal(std::string_view text, Journal& out) {
  json doc;
  try {
    // Parsed as a whole before `out` is touched, so broken text cannot leave a half-filled
    // journal.
    doc = json::parse(text);
  } catch (const json::exception& e) {
    // The library puts its own tag in brackets before the description.
    std::string message = e.what();
    if (auto close = message.find("] "); message.starts_with('[') && close != std::string::npos) {
      // "[json.exception.parse_error.101] parse error ..." is logged from "parse error" on; the 2
      // covers the bracket and the space.
      message.erase(0, close + 2);
    }
    return message;
  }
  if (doc.is_null()) return std::nullopt;  // "null" holds nothing to take
  Problems p;
  if (!doc.is_object()) {
    p.add("journal", doc, "an object");
    return p.first;
  }
  // The order of these calls, not the order in the file, decides which problem counts as the
  // first.
  readText(doc, "originalPower", out.OriginalPower, p);
  readEntries(doc, "priorities", out.Priorities, p);
  readEntries(doc, "discordPriorities", out.DiscordPriorities, p);
  readThrottling(doc, out.FullSpeed, p);
  readText(doc, "appliedAt", out.AppliedAt, p);
  return p.first;
}

std::string journalPath(const Controller& c) {
  return c.state.folder + c.os.pathSeparator() + "state.json";
}

void loadJournal(Controller& c) {
  // Stands ahead of the early return, so it runs even when there is no state.json.
  adoptRecordedCreationBase(c);
  const auto text = c.os.readFile(journalPath(c));
  if (!text) return;  // no file yet is the normal first start
  // After a problem the journal keeps whatever was taken, so those settings can still be restored.
  if (auto problem = parseJournal(*text, c.state.journal)) {
    c.log.log("state read error: " + *problem);
  }
}

std::expected<void, Error> saveJournal(Controller& c) {
  // Flushed before the rename: the journal exists to survive crashes and power loss, and a
  // renamed but unwritten file would lose the settings it records.
  return writeFileWhole(c.os, journalPath(c), journalText(c.state.journal));
}

std::expected<void, Error> clearJournal(Controller& c) {
  c.state.journal = Journal{};
  // On failure the journal in memory is already empty while the file remains, and the companion
  // file is left alone.
  if (auto removed = c.os.removeFile(journalPath(c)); !removed) return removed;
  (void)c.os.removeFile(threadRecordsPath(c));  // its companion; a stale one is never used
  return {};
}

}  // namespace pavenor
