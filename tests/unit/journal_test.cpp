/*
 * Checks the journal's JSON text, its loading and its saving against an in-memory system. Text and
 * record are first converted into each other directly, with parseJournal() and journalText(). The
 * later tests go through a controller, whose state holds the journal and whose folder decides the
 * file's path, and they make single file operations fail to see what is left in memory and on
 * disk. Loading keeps the usable parts of a faulty file and logs one line for it, however many
 * faults it has.
 */
#include "core/journal.h"

#include <gtest/gtest.h>

#include "core/controller.h"
#include "fakes/fake_os.h"

namespace pavenor {
namespace {

using testing::FakeOs;

// The exact layout the writer produces: two spaces per level, keys in this order and no line end
// after the last brace. Tests compare it byte for byte, so a change of spacing here breaks them.
constexpr const char* kExample = R"({
  "originalPower": "381b4222-f694-41f0-9685-ff5bb260df2e",
  "priorities": [
    {
      "pid": 9412,
      "started": 134180052723456789,
      "priority": 32
    }
  ],
  "discordPriorities": [
    {
      "pid": 7304,
      "started": 134180061031204413,
      "priority": 32
    }
  ],
  "appliedAt": "2026-03-14T21:07:45-03:00"
})";

// The same content as kExample; both have to be changed together.
Journal exampleJournal() {
  return Journal{"381b4222-f694-41f0-9685-ff5bb260df2e",
                 {{9412, 134180052723456789ULL, 32}},
                 {{7304, 134180061031204413ULL, 32}},
                 "2026-03-14T21:07:45-03:00"};
}

// A controller over a fake system whose data folder exists, with the log lines collected.
struct Fixture {
  FakeOs os;
  State state{"token", "/data/PavenorOptimizer"};
  Logger log{os};
  Controller c{state, os, log, 4};
  std::vector<std::string> lines;
  Fixture() {
    // Without this entry the fake system refuses to write into the folder, which one test below
    // makes use of.
    os.directories.insert(state.folder);
    log.attach([this](const std::string& line) { lines.push_back(line); });
  }
  // Looking a file up this way creates it empty when it is absent. To ask whether it exists, use
  // hasFile() instead.
  std::string& file() { return os.files["/data/PavenorOptimizer/state.json"]; }
  bool hasFile(const std::string& name) {
    return os.files.contains("/data/PavenorOptimizer/" + name);
  }
};

TEST(Journal, ExampleRoundTripsByteForByte) {
  Journal parsed;
  EXPECT_EQ(parseJournal(kExample, parsed), std::nullopt);
  EXPECT_EQ(parsed, exampleJournal());
  EXPECT_EQ(journalText(parsed), kExample);
}

TEST(Journal, CreationTimesBeyondDoublePrecisionStayExact) {
  // The last value is 2^53 + 1, the first whole number a double cannot hold: it would come back as
  // 9007199254740992. The middle one is 2^64 - 1, the largest a uint64_t can hold.
  for (uint64_t started : {134180052723456789ULL, 18446744073709551615ULL, 9007199254740993ULL}) {
    Journal j;
    j.Priorities.push_back({1, started, 32});
    Journal back;
    EXPECT_EQ(parseJournal(journalText(j), back), std::nullopt);
    ASSERT_EQ(back.Priorities.size(), 1u);
    EXPECT_EQ(back.Priorities[0].Started, started);
    // The comma is part of the search, so a number with extra digits or a fraction would not
    // match.
    EXPECT_NE(journalText(j).find("\"started\": " + std::to_string(started) + ","),
              std::string::npos);
  }
}

TEST(Journal, EmptyFieldsAreLeftOut) {
  struct Case {
    Journal journal;
    std::string want;
  };
  // An empty text or list has no key at all, so an empty journal is just "{}".
  const Case cases[] = {
      {Journal{}, "{}"},
      {Journal{"", {}, {}, "2026-03-14T21:07:45Z"},
       "{\n  \"appliedAt\": \"2026-03-14T21:07:45Z\"\n}"},
      {Journal{"", {}, {{7, 8, 32}, {9, 10, 16384}}, ""},
       "{\n  \"discordPriorities\": [\n    {\n      \"pid\": 7,\n      \"started\": 8,\n      "
       "\"priority\": 32\n    },\n    {\n      \"pid\": 9,\n      \"started\": 10,\n      "
       "\"priority\": 16384\n    }\n  ]\n}"},
      {Journal{"8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c", {}, {}, ""},
       "{\n  \"originalPower\": \"8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c\"\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(journalText(c.journal), c.want);
}

TEST(Journal, LoadTakesWhatFitsAndLogsTheFirstProblemOnce) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    Journal want;
    bool logged;
  };
  // A value that does not fit leaves its own field at zero while its neighbours are kept: a PID
  // sent as text gives {0, 5, 32}. A number with a fraction or an exponent does not count as an
  // integer, even 1.0. A null element still takes its place in the list as an empty entry, without
  // a log line. Text that is not one complete JSON object yields nothing at all, not even the
  // members before the fault.
  const Case cases[] = {
      {"no file", nullptr, {}, false},
      {"empty object", "{}", {}, false},
      {"only appliedAt", R"({"appliedAt": "2026-03-14T21:07:45-03:00"})",
       Journal{"", {}, {}, "2026-03-14T21:07:45-03:00"}, false},
      {"null values", R"({"originalPower": null, "priorities": [null]})", Journal{"", {{}}, {}, ""},
       false},
      {"unknown keys and other letter case",
       R"({"x": 1, "PRIORITIES": [{"PID": 3, "started": 4, "priority": 5, "y": "z"}]})",
       Journal{"", {{3, 4, 5}}, {}, ""}, false},
      {"not JSON", "garbage", {}, true},
      {"empty file", "", {}, true},
      {"truncated", R"({"originalPower": "381b4222-f694-41f0-9685-ff5bb260df2e",)", {}, true},
      {"text after the value", R"({"appliedAt": "x"} {})", {}, true},
      {"not an object", R"([1, 2])", {}, true},
      {"text where a number belongs",
       R"({"originalPower": "abc", "priorities": [{"pid": "9412", "started": 5, "priority": 32},
          {"pid": 2, "started": 6, "priority": 64}], "discordPriorities": [{"pid": 1}],
          "appliedAt": "t"})",
       Journal{"abc", {{0, 5, 32}, {2, 6, 64}}, {{1, 0, 0}}, "t"}, true},
      {"numbers out of range",
       R"({"priorities": [{"pid": 4294967296, "started": 18446744073709551616, "priority": -1},
          {"pid": 1.0, "started": 1e3, "priority": 32}], "appliedAt": "t"})",
       Journal{"", {{0, 0, 0}, {0, 0, 32}}, {}, "t"}, true},
      {"list of the wrong kind", R"({"priorities": {"pid": 1}, "discordPriorities": [7, {"pid": 2}],
          "originalPower": 5, "appliedAt": "t"})",
       Journal{"", {}, {{0, 0, 0}, {2, 0, 0}}, "t"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Must stay conditional: calling file() would create an empty file, which is the separate
    // "empty file" case and is logged.
    if (c.text) f.file() = c.text;
    loadJournal(f.c);
    EXPECT_EQ(f.state.journal, c.want);
    if (c.logged) {
      // One line even for the case with five numbers out of range. The check is fatal because the
      // next line reads the first entry.
      ASSERT_EQ(f.lines.size(), 1u);
      EXPECT_TRUE(f.lines[0].starts_with("2026/03/14 21:07:45 state read error: ")) << f.lines[0];
    } else {
      // The streamed text is evaluated only when the check fails, and then there is a first line
      // to show.
      EXPECT_TRUE(f.lines.empty()) << f.lines[0];
    }
  }
}

// Processes taken out of power throttling: after the Discord entries, before "appliedAt", each
// with the state read before the change or that none could be read; absent while there are none.
TEST(Journal, FullSpeedEntriesKeepTheStateReadOrSayThatNoneWas) {
  constexpr const char* kText = R"({
  "discordPriorities": [
    {
      "pid": 7304,
      "started": 134180061031204413,
      "priority": 32
    }
  ],
  "fullSpeed": [
    {
      "pid": 9412,
      "started": 134180052723456789,
      "controlMask": 1,
      "stateMask": 1
    },
    {
      "pid": 9420,
      "started": 134180052723456999,
      "stateRead": false
    }
  ],
  "appliedAt": "2026-03-14T21:07:45-03:00"
})";
  // The braces stop at the fields known to every journal here; the list of full-speed entries
  // starts empty and is set next.
  Journal j{"", {}, {{7304, 134180061031204413ULL, 32}}, "2026-03-14T21:07:45-03:00"};
  // An entry without a state is written as "stateRead": false and has no masks; one with a state
  // has both masks and no such key.
  j.FullSpeed = {{9412, 134180052723456789ULL, PowerThrottling{1, 1}},
                 {9420, 134180052723456999ULL, std::nullopt}};
  EXPECT_TRUE(j.pending());
  EXPECT_EQ(journalText(j), kText);
  Journal back;
  EXPECT_EQ(parseJournal(kText, back), std::nullopt);
  EXPECT_EQ(back, j);

  Journal only;
  // Two zero masks are a state that was read, so they are written out and not treated as absent.
  // This list alone is also enough to make the journal pending.
  only.FullSpeed = {{1, 2, PowerThrottling{0, 0}}};
  EXPECT_TRUE(only.pending());
  EXPECT_EQ(journalText(only),
            "{\n  \"fullSpeed\": [\n    {\n      \"pid\": 1,\n      \"started\": 2,\n"
            "      \"controlMask\": 0,\n      \"stateMask\": 0\n    }\n  ]\n}");
}

// A state that is not there whole, or does not fit, is taken as unread: restoring then hands the
// process back to the system rather than setting a guessed state.
TEST(Journal, AFullSpeedStateThatDoesNotFitCountsAsUnread) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<BackupThrottling> want;
    bool logged;
  };
  // The two masks stand or fall together: 4294967296 is one more than 32 bits hold, so the valid
  // stateMask beside it is dropped as well. The PID and the creation time survive. A missing mask
  // is not logged, unlike one of the wrong type or range.
  const Case cases[] = {
      {"one mask only",
       R"({"fullSpeed": [{"pid": 3, "started": 4, "controlMask": 1}]})",
       {{3, 4, std::nullopt}},
       false},
      {"a mask out of range",
       R"({"fullSpeed": [{"pid": 3, "started": 4, "controlMask": 4294967296, "stateMask": 0}]})",
       {{3, 4, std::nullopt}},
       true},
      {"a mask as text",
       R"({"fullSpeed": [{"pid": 3, "started": 4, "controlMask": "5", "stateMask": 0}]})",
       {{3, 4, std::nullopt}},
       true},
      {"an element of the wrong kind",
       R"({"fullSpeed": [7, {"pid": 2, "started": 5,
          "controlMask": 5, "stateMask": 4}]})",
       {{0, 0, std::nullopt}, {2, 5, PowerThrottling{5, 4}}},
       true},
      {"not a list", R"({"fullSpeed": {"pid": 1}})", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.file() = c.text;
    loadJournal(f.c);
    EXPECT_EQ(f.state.journal.FullSpeed, c.want);
    EXPECT_EQ(f.lines.size(), c.logged ? 1u : 0u);
  }
}

TEST(Journal, LoadReadsTheDataFolder) {
  Fixture f;
  f.file() = kExample;
  EXPECT_EQ(journalPath(f.c), "/data/PavenorOptimizer/state.json");
  loadJournal(f.c);
  EXPECT_EQ(f.state.journal, exampleJournal());
  EXPECT_TRUE(f.state.journal.pending());
  EXPECT_TRUE(f.lines.empty());
}

TEST(Journal, SaveWritesTheTemporaryFileThenReplaces) {
  Fixture f;
  f.state.journal = exampleJournal();
  ASSERT_TRUE(saveJournal(f.c));
  EXPECT_EQ(f.file(), kExample);
  // The temporary file is renamed into place, not copied, so a successful save leaves nothing
  // beside the state file.
  EXPECT_FALSE(f.hasFile("state.json.tmp"));
  EXPECT_EQ(f.state.journal, exampleJournal());

  // Saving an empty journal writes "{}" over the old content; only clearJournal() removes the
  // file.
  f.state.journal = Journal{};
  ASSERT_TRUE(saveJournal(f.c));
  EXPECT_EQ(f.file(), "{}");
}

TEST(Journal, SaveWithTheFolderMissingCreatesNothing) {
  Fixture f;
  // Undoes what the fixture set up, so the write of the temporary file fails.
  f.os.directories.clear();
  f.state.journal = exampleJournal();
  const auto saved = saveJournal(f.c);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().Message.find("state.json.tmp"), std::string::npos);
  EXPECT_EQ(f.state.journal, exampleJournal());
  EXPECT_TRUE(f.os.files.empty());
}

TEST(Journal, FailedSaveKeepsTheOldFile) {
  // A save has two steps that can fail, the write of the temporary file and the rename. In both
  // cases the old file and the journal in memory must come through unchanged, and the system's
  // error code must reach the caller.
  for (bool failRename : {false, true}) {
    SCOPED_TRACE(failRename ? "rename fails" : "temporary file fails");
    Fixture f;
    f.file() = "{}";
    if (failRename) {
      f.os.replaceError = Error::system(5, "rename: Access is denied.");
    } else {
      f.os.writeError = Error::system(5, "open state.json.tmp: Access is denied.");
    }
    f.state.journal = exampleJournal();
    const auto saved = saveJournal(f.c);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Code, 5u);
    EXPECT_EQ(f.file(), "{}");
    EXPECT_EQ(f.state.journal, exampleJournal());
    // A failed rename leaves the new content behind in the temporary file.
    EXPECT_EQ(f.hasFile("state.json.tmp"), failRename);
    if (failRename) {
      EXPECT_EQ(f.os.files["/data/PavenorOptimizer/state.json.tmp"], kExample);
    }
  }
}

TEST(Journal, ClearEmptiesMemoryFirstWhateverTheFileDoes) {
  // An absent file is a success, since the wanted end is already reached.
  Fixture missing;
  missing.state.journal = exampleJournal();
  EXPECT_TRUE(clearJournal(missing.c));
  EXPECT_EQ(missing.state.journal, Journal{});

  Fixture present;
  present.file() = kExample;
  present.state.journal = exampleJournal();
  EXPECT_TRUE(clearJournal(present.c));
  EXPECT_FALSE(present.hasFile("state.json"));

  Fixture refused;
  refused.file() = kExample;
  refused.state.journal = exampleJournal();
  // The removal fails, yet memory is emptied all the same. The file keeps its content, so a later
  // load would bring the old journal back.
  refused.os.removeError = Error::system(5, "remove state.json: Access is denied.");
  const auto cleared = clearJournal(refused.c);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().Message, "remove state.json: Access is denied.");
  EXPECT_EQ(refused.state.journal, Journal{});
  EXPECT_EQ(refused.file(), kExample);
}

}  // namespace
}  // namespace pavenor
