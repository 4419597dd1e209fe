/*
 * Runs the program's start-up against a fake OS and checks what is left behind. The helpers that
 * choose the data folder, format the token and check a recorded panel address are called directly
 * with tables of inputs, while the other tests call run() as a whole. These set up the fake first,
 * since run() finds its environment, folders, lock and random source there. run() is expected to
 * return 0 in each of them, so log text, files and opened URLs tell the outcomes apart.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <set>

#include "fakes/fake_os.h"

namespace pavenor {
namespace {

using testing::FakeOs;

TEST(Startup, DataFolderComesFromTheFirstSetVariable) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> fallbacks;
    std::string want;  // empty: no folder
  };
  // In order: LOCALAPPDATA wins over AppData and the fallbacks; an empty variable counts as unset,
  // and the trailing slash of "/r/" is not doubled; with no variables the first fallback is taken;
  // with nothing at all there is no folder.
  const Case cases[] = {
      {{{"LOCALAPPDATA", "/l"}, {"AppData", "/r"}}, {"/x"}, "/l/PavenorOptimizer"},
      {{{"LOCALAPPDATA", ""}, {"AppData", "/r/"}}, {"/x"}, "/r/PavenorOptimizer"},
      {{}, {"/xdg", "/home/u/.local/share"}, "/xdg/PavenorOptimizer"},
      {{}, {}, ""},
  };
  for (const auto& c : cases) {
    FakeOs os;
    os.environment = c.env;
    os.fallbackRoots = c.fallbacks;
    const auto got = configDirectory(os);
    EXPECT_EQ(got.value_or(""), c.want);
  }
}

TEST(Startup, TokenIsLowerHexHighHalfFirst) {
  // Each byte gives two digits with leading zeros kept, so 0x0f must read "0f"; swapped halves
  // would give "f0".
  EXPECT_EQ(hexToken({0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
}

TEST(Startup, NoDataFolderEndsAtOnceLeavingNothing) {
  FakeOs os;
  EXPECT_EQ(run(os), 0);
  EXPECT_TRUE(os.directories.empty());
  EXPECT_TRUE(os.files.empty());
  EXPECT_TRUE(os.browserUrls.empty());
}

TEST(Startup, RandomFailureIsLoggedAndEnds) {
  FakeOs os;
  os.environment["LOCALAPPDATA"] = "/data";
  os.directories.insert("/data");
  os.randomError = Error::text("entropy unavailable");
  EXPECT_EQ(run(os), 0);
  EXPECT_EQ(os.files["/data/PavenorOptimizer/pavenor.log"],
            "2026/03/14 21:07:45 unable to get random token: entropy unavailable\n");
  EXPECT_TRUE(os.browserUrls.empty());
}

TEST(Startup, ALockThatCannotBeTakenIsLogged) {
  const std::string random =
      "2026/03/14 21:07:45 unable to get random token: entropy unavailable\n";
  // A lock error does not stop the start: the second case expects its line first and then the same
  // random failure as the first case.
  const std::pair<std::optional<Error>, std::string> cases[] = {
      {std::nullopt, random},
      {Error::system(5, "permission denied"),
       "2026/03/14 21:07:45 instance lock not held, a second instance would go unnoticed: "
       "permission denied\n" +
           random},
  };
  for (const auto& [lockError, want] : cases) {
    FakeOs os;
    os.environment["LOCALAPPDATA"] = "/data";
    os.directories.insert("/data");
    os.randomError = Error::text("entropy unavailable");  // ends the start right after the lock
    os.lockError = lockError;
    EXPECT_EQ(run(os), 0);
    EXPECT_EQ(os.files["/data/PavenorOptimizer/pavenor.log"], want);
  }
}

TEST(Startup, PanelAddressIsOnlyOneTheProgramCouldHaveWritten) {
  // A line ending after the final slash is accepted, but a second line is not. The port must lie
  // in 1 to 65535 without a leading zero, so 65536, 0 and 080 all give no address.
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:4242/\n", "http://127.0.0.1:4242/"},
      {"http://127.0.0.1:65535/", "http://127.0.0.1:65535/"},
      {"http://127.0.0.1:1/\r\n", "http://127.0.0.1:1/"},
      {"", ""},
      {"http://127.0.0.1:65536/", ""},
      {"http://127.0.0.1:0/", ""},
      {"http://127.0.0.1:080/", ""},
      {"http://127.0.0.1:/", ""},
      {"http://127.0.0.1:4242", ""},
      {"http://127.0.0.1:4242/x", ""},
      {"http://127.0.0.1:42a2/", ""},
      {"http://evil.example:4242/", ""},
      {"file:///C:/Windows/System32/calc.exe", ""},
      {"http://127.0.0.1:4242/\nhttp://evil.example/", ""},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(panelUrlFrom(text).value_or(""), want) << text;
  }
}

// A second start over a data folder whose lock another process holds: it shows the running
// panel (waiting up to about 3 s for its address) and touches nothing else.
TEST(Startup, SecondStartShowsTheRunningPanelAndTouchesNothingElse) {
  constexpr const char* kLog = "/data/PavenorOptimizer/pavenor.log";
  constexpr const char* kAddress = "/data/PavenorOptimizer/pavenor.url";
  constexpr const char* kUrl = "http://127.0.0.1:4242/";
  struct Case {
    const char* what;
    std::optional<std::string> address;  // recorded from the start
    int appearsAfterSleeps;              // recorded after this many waits (-1: never)
    std::vector<std::string> browser;
    const char* logLine;
    std::chrono::milliseconds slept;
  };
  // Twelve waits adding up to 1200 ms make each 100 ms, so giving up after 3 s means 30 of them. A
  // file with an unacceptable address is waited on just as long as a missing one.
  const Case cases[] = {
      {"recorded", "http://127.0.0.1:4242/\n", -1, {kUrl}, "already running, panel at ", {}},
      {"recorded while waiting",
       std::nullopt,
       12,
       {kUrl},
       "already running, panel at ",
       std::chrono::milliseconds(1200)},
      {"never recorded",
       std::nullopt,
       -1,
       {},
       "already running, panel address not recorded",
       std::chrono::seconds(3)},
      {"not an address of ours",
       "file:///C:/x.exe",
       -1,
       {},
       "already running, panel address not recorded",
       std::chrono::seconds(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOs os;
    os.environment["LOCALAPPDATA"] = "/data";
    os.directories.insert("/data");
    os.directories.insert("/data/PavenorOptimizer");
    os.lockHeldElsewhere = true;
    if (c.address) os.files[kAddress] = *c.address;
    int sleeps = 0;
    os.onSleep = [&] {
      // The count is at least 1 when compared, so -1 never matches and the address never appears.
      if (++sleeps == c.appearsAfterSleeps) os.files[kAddress] = std::string(kUrl) + "\n";
    };
    // Looked up with contains first, because operator[] would insert an empty address file and
    // change what the run sees.
    const auto before = os.files.contains(kAddress) ? os.files[kAddress] : "";

    EXPECT_EQ(run(os), 0);
    EXPECT_EQ(os.locks, std::vector<std::string>{"/data/PavenorOptimizer/pavenor.lock"});
    EXPECT_EQ(os.browserUrls, c.browser);
    std::string line = c.logLine;
    if (!c.browser.empty()) line += kUrl;
    EXPECT_EQ(os.files[kLog], "2026/03/14 21:07:45 " + line + "\n");
    EXPECT_EQ(os.slept, c.slept);
    // No journal, no end-of-session watch, no child: only the log was written.
    std::set<std::string> names;
    for (const auto& [name, bytes] : os.files) names.insert(name);
    std::set<std::string> want{kLog};
    if (os.files.contains(kAddress)) want.insert(kAddress);
    EXPECT_EQ(names, want);
    // Only an address present from the start can be compared; in the waiting case the sleep hook
    // itself writes the file after `before` was taken.
    if (c.address) {
      EXPECT_EQ(os.files[kAddress], before);
    }
    EXPECT_FALSE(os.endRequest);
    EXPECT_TRUE(os.childCalls.empty());
  }
}

}  // namespace
}  // namespace pavenor
