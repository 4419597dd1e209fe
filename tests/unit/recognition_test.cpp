/*
 * Checks how process names are recognised and how snapshot rows become process lists. Name tests
 * run first on single strings, then hand-made rows go through the two list builders, and last a
 * fake system supplies the rows through its own snapshot. The live list holds each PID once, while
 * the Discord list keeps repeated rows; both drop PID 0 and come out in ascending PID order.
 */
#include "sampling/recognition.h"

#include <gtest/gtest.h>

#include "fakes/fake_os.h"

namespace pavenor {
namespace {

using testing::FakeOs;

// Keeps order and repeats, so comparing its result also checks sorting and duplicate handling.
std::vector<uint32_t> pids(const std::vector<ProcessInfo>& list) {
  std::vector<uint32_t> out;
  for (const auto& p : list) out.push_back(p.PID);
  return out;
}

TEST(Recognition, LiveStudioNames) {
  const std::pair<const char*, bool> cases[] = {
      {"TikTok LIVE Studio.exe", true},
      {"Live_Studio.exe", true},
      {"TikTokStudioLauncher.exe", true},
      {"StudioForTikTok.exe", true},  // both words, either order
      {" TikTok-LIVE_Studio.EXE", true},
      {"Some LiveStudio Helper.exe", true},
      {"tik tok studio.exe", true},                          // blanks go before matching
      {"\xC2\xA0TikTok LIVE Studio.exe\xE3\x80\x80", true},  // NBSP and ideographic space trimmed
      {"T\xC4\xB0KTOK STUD\xC4\xB0O.EXE", true},             // dotted capital I lowers to i
      {"Ti\xE2\x84\xAAT\x6Fk Studio.exe", true},             // the Kelvin sign lowers to k
      {"TikTok.exe", false},
      {"Studio One.exe", false},
      {"Live.Studio.exe", false},   // dots stay
      {"Live\tStudio.exe", false},  // only blanks inside are removed
      {"", false},
      {"   ", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(isLiveStudio(name), want) << name;
}

TEST(Recognition, DiscordNames) {
  const std::pair<const char*, bool> cases[] = {
      {"Discord.exe", true},
      {"  DISCORD.EXE ", true},
      {"DiscordPTB.exe", true},
      {"discordcanary.exe", true},
      {"DiscordDevelopment.exe", true},
      {"\tdiscord.exe\r\n", true},
      {"\xC2\xA0"
       "Discord.exe",
       true},
      {"DiscordSetup.exe", false},
      {"discord", false},
      {"discord-ptb.exe", false},
      {"Discord .exe", false},
      {"Discord.exe.bak", false},
      {"Update Discord.exe", false},
      {"", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(isDiscordProcess(name), want) << name;
}

TEST(Recognition, EmptySnapshotGivesEmptyLists) {
  EXPECT_TRUE(liveEntries({}).empty());
  EXPECT_TRUE(discordEntries({}).empty());
}

TEST(Recognition, LiveEntriesSkipPidZeroKeepFirstNameAndSortNumerically) {
  const std::vector<snapProc> rows = {
      {0, 0, "TikTok LIVE Studio.exe"},
      {900, 1, "TikTok LIVE Studio.exe"},
      {524, 1, "TikTok LIVE Studio.exe"},
      {5, 1, "explorer.exe"},  // same PID as a later LIVE row: the name test comes first
      {96, 1, "TikTok LIVE Studio.exe"},
      {5, 1, "Live Studio Helper.exe"},
      {524, 1, "livestudio-second-row.exe"},
      {700, 1, "Discord.exe"},
  };
  const auto got = liveEntries(rows);
  // PID 0 is dropped and the two rows for 524 become one. The order is numeric: as text, "524"
  // would come before "96".
  EXPECT_EQ(pids(got), (std::vector<uint32_t>{5, 96, 524, 900}));
  EXPECT_EQ(got[0].Name, "Live Studio Helper.exe");
  // Index 2 is PID 524, whose name comes from the first of its two rows.
  EXPECT_EQ(got[2].Name, "TikTok LIVE Studio.exe");
}

TEST(Recognition, DiscordEntriesKeepDuplicatesSorted) {
  const std::vector<snapProc> rows = {
      {0, 0, "Discord.exe"},     {800, 1, "Discord.exe"}, {300, 800, "Discord.exe"},
      {300, 800, "Discord.exe"}, {50, 1, "chrome.exe"},   {9, 1, "DiscordCanary.exe"},
  };
  // PID 300 stays twice here, unlike in the live list, because repeated rows are not merged.
  EXPECT_EQ(pids(discordEntries(rows)), (std::vector<uint32_t>{9, 300, 300, 800}));
}

TEST(Recognition, FindLiveProcessesTakesAFreshSnapshot) {
  FakeOs os;
  for (const uint32_t pid : {900, 400, 700}) {
    os.processes.emplace_back();
    os.processes.back().pid = pid;
    os.processes.back().name = "TikTok LIVE Studio.exe";
  }
  EXPECT_EQ(pids(findLiveProcesses(os)), (std::vector<uint32_t>{400, 700, 900}));
  // Removes PID 400, the second one added. The next call must miss it, which a list kept from the
  // call before would not.
  os.processes.erase(os.processes.begin() + 1);
  EXPECT_EQ(pids(findLiveProcesses(os)), (std::vector<uint32_t>{700, 900}));
  // A failed snapshot shows up as an empty list, so callers cannot tell it from a system without
  // matches.
  os.snapshotFails = true;
  EXPECT_TRUE(findLiveProcesses(os).empty());
  EXPECT_TRUE(getAllProcesses(os).empty());
}

}  // namespace
}  // namespace pavenor
