#include "sampling/recognition.h"

#include <algorithm>
#include <unordered_set>

namespace pavenor {

namespace {

// Length of the Unicode white-space character starting at `i`, 0 when there is none.
size_t spaceAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (left >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // NEL, NBSP
  if (left < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends just before `end`, 0 when there is none.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(s.substr(0, end), end - len) == len) return len;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const size_t n = spaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    const size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

// Lower case as far as it can matter for matching ASCII words: ASCII letters, and the two
// characters whose lower case is ASCII (U+0130 to "i", the Kelvin sign U+212A to "k"). Other
// characters are kept as they are; their lower case could never match.
// Written into `out`, a buffer kept by the caller so that matching a snapshot allocates nothing
// per row.
void lowerForMatch(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == 0xC4 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xB0) {
      out += 'i';
      i += 1;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
               static_cast<unsigned char>(s[i + 2]) == 0xAA) {
      out += 'k';
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Every name matched below holds a "d" once lowered, and only 'd' and 'D' lower to one: a name
// without either (common: "sleep", "bash", "kworker/0:1") is turned away before any lowering.
bool mayBeMatched(std::string_view name) {
  return std::ranges::any_of(name, [](char c) { return (c | 0x20) == 'd'; });
}

void sortByPid(std::vector<ProcessInfo>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const ProcessInfo& a, const ProcessInfo& b) { return a.PID < b.PID; });
}

}  // namespace

std::vector<snapProc> getAllProcesses(Os& os) {
  return takeSnapshot(os).value_or(std::vector<snapProc>{});
}

std::optional<std::vector<snapProc>> takeSnapshot(Os& os) {
  return os.snapshot();
}

bool getAllProcesses(Os& os, std::vector<snapProc>& rows) {
  return os.snapshotInto(rows);
}

bool isLiveStudio(std::string_view name) {
  if (!mayBeMatched(name)) return false;
  thread_local std::string s;
  lowerForMatch(trimSpace(name), s);
  std::erase_if(s, [](char c) { return c == ' ' || c == '-' || c == '_'; });
  if (s.find("livestudio") != std::string::npos) return true;
  return s.find("tiktok") != std::string::npos && s.find("studio") != std::string::npos;
}

std::vector<ProcessInfo> liveEntries(const std::vector<snapProc>& rows) {
  std::vector<ProcessInfo> out;
  out.reserve(6);
  std::unordered_set<uint32_t> seen;
  for (const auto& row : rows) {
    if (row.pid == 0 || !isLiveStudio(row.name)) continue;
    if (!seen.insert(row.pid).second) continue;
    out.push_back({row.pid, row.name});
  }
  sortByPid(out);
  return out;
}

std::vector<ProcessInfo> findLiveProcesses(Os& os) {
  return liveEntries(getAllProcesses(os));
}

bool isDiscordProcess(std::string_view name) {
  if (!mayBeMatched(name)) return false;
  thread_local std::string s;
  lowerForMatch(trimSpace(name), s);
  return s == "discord.exe" || s == "discordptb.exe" || s == "discordcanary.exe" ||
         s == "discorddevelopment.exe";
}

std::vector<ProcessInfo> discordEntries(const std::vector<snapProc>& rows) {
  std::vector<ProcessInfo> out;
  out.reserve(12);
  for (const auto& row : rows) {
    if (row.pid != 0 && isDiscordProcess(row.name)) out.push_back({row.pid, row.name});
  }
  sortByPid(out);
  return out;
}

}  // namespace pavenor
