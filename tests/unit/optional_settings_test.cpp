// Settings kept in settings.json only once changed (the alerts' switch, the full-speed switch):
// absent, the file is the automatic mode's alone, byte for byte; present, each is read and
// written after the automatic mode's members.
#include <gtest/gtest.h>

#include "core/state.h"
#include "fakes/fake_os.h"
#include "tuning/auto_settings.h"

namespace pavenor {
namespace {

// Left without its closing brace on purpose: each test appends the optional members it wants and
// then the brace, so the text is not valid JSON by itself.
constexpr const char* kAuto =
    R"({"enabled":true,"profile":{"name":"Personalizado","boost":false,"power":true},)"
    R"("discord":{"name":"Streaming","lowPriority":false})";

TEST(OptionalSettings, UnsetTheyLeaveTheFileAsTheAutomaticModeWritesIt) {
  // Holds the same values as kAuto, so the expected texts below can be built from that constant.
  const AutoSettings a{true, {"Personalizado", false, true}, {"Streaming", false}};
  EXPECT_EQ(settingsText({a, {}}), toJson(a));
  // A switch that is set is written whatever its value. True is also what an unset alerts switch
  // means, yet it appears in the file once chosen.
  EXPECT_EQ(settingsText({a, {.FullSpeed = {}, .Alerts = false}}),
            kAuto + std::string(R"(,"alerts":false})"));
  EXPECT_EQ(settingsText({a, {.FullSpeed = {}, .Alerts = true}}),
            kAuto + std::string(R"(,"alerts":true})"));
  // Unset alerts count as on, so only an explicit false turns them off.
  EXPECT_TRUE(OptionalSettings{}.alertsOn());
  EXPECT_FALSE((OptionalSettings{.FullSpeed = {}, .Alerts = false}.alertsOn()));
}

TEST(OptionalSettings, ReadBackWhenPresentAndTheirDefaultsWhenAbsent) {
  // The last case puts alerts first and discord before profile: members are written in a fixed
  // order but accepted in another one when read.
  const struct {
    std::string text;
    OptionalSettings optional;
  } cases[] = {
      {kAuto + std::string("}"), {}},
      {kAuto + std::string(R"(,"alerts":false})"), {.FullSpeed = {}, .Alerts = false}},
      {kAuto + std::string(R"(,"alerts":true})"), {.FullSpeed = {}, .Alerts = true}},
      {R"({"alerts":false,"enabled":true,"discord":{"name":"Streaming","lowPriority":false},)"
       R"("profile":{"name":"Personalizado","boost":false,"power":true}})",
       {.FullSpeed = {}, .Alerts = false}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    const auto read = parseSettings(k.text);
    ASSERT_TRUE(read) << read.error();
    // Compares the optional values themselves, so an absent switch and one set to its default stay
    // distinct.
    EXPECT_EQ(read->Optional, k.optional);
    EXPECT_TRUE(read->Auto.Enabled);
    EXPECT_EQ(read->Auto.Discord.Name, "Streaming");
  }
}

TEST(OptionalSettings, AWrongTypeOrAnUnknownMemberIsRefused) {
  // A null is a wrong type and not another way to leave the member out. Names are case-sensitive,
  // so Alerts is an unknown member, and one unknown member refuses the text even when alerts
  // itself is valid.
  const struct {
    std::string text;
    const char* problem;
  } cases[] = {
      {kAuto + std::string(R"(,"alerts":"no"})"), "settings.alerts has the wrong type"},
      {kAuto + std::string(R"(,"alerts":0})"), "settings.alerts has the wrong type"},
      {kAuto + std::string(R"(,"alerts":null})"), "settings.alerts has the wrong type"},
      {kAuto + std::string(R"(,"alerts":false,"other":1})"), "settings has an unknown member"},
      {kAuto + std::string(R"(,"Alerts":false})"), "settings has an unknown member"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    const auto read = parseSettings(k.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), k.problem);
  }
}

TEST(OptionalSettings, LoadedAtStartAndResetWhenTheFileCannotBeRead) {
  testing::FakeOs os;
  os.directories.insert("/data");
  Logger log{os};
  State state{"t", "/data"};
  Controller c{state, os, log, 4};
  os.files["/data/settings.json"] = kAuto + std::string(R"(,"alerts":false})");
  loadSettings(c);
  // An unset optional does not equal false, so this also shows that the switch was really read
  // from the file.
  EXPECT_EQ(state.optionalSettings.Alerts, false);
  EXPECT_TRUE(state.autoSettings.Enabled);
  // Saved by the automatic mode, the switch stays.
  ASSERT_TRUE(saveSettings(c, AutoSettings{}));
  // saveSettings is handed only the automatic mode's settings, so the switch has to come from what
  // was loaded earlier. Writing the argument alone would lose the user's choice at the next save.
  EXPECT_TRUE(os.files.at("/data/settings.json").ends_with(R"(,"alerts":false})"));

  // The automatic part of this text is valid, but the wrong type of alerts refuses the file as a
  // whole. The state still holds alerts as false from the first load, so the unset value expected
  // next shows a reset and not merely that nothing new was taken over.
  os.files["/data/settings.json"] = kAuto + std::string(R"(,"alerts":1})");
  loadSettings(c);
  EXPECT_EQ(state.optionalSettings, OptionalSettings{});
  EXPECT_EQ(state.autoSettings, AutoSettings{});
}

TEST(FullSpeedSetting, WrittenOnlyOnceSet) {
  const AutoSettings a{true, {"Personalizado", false, true}, {"Streaming", false}};
  EXPECT_EQ(settingsText({a, {}}), toJson(a));
  EXPECT_EQ(settingsText({a, {.FullSpeed = true, .Alerts = {}}}),
            kAuto + std::string(R"(,"fullSpeed":true})"));
  // False is written out as well, although an unset switch already means off.
  EXPECT_EQ(settingsText({a, {.FullSpeed = false, .Alerts = {}}}),
            kAuto + std::string(R"(,"fullSpeed":false})"));
  // The default is the opposite of that of the alerts: full speed is on only when it is set to
  // true.
  EXPECT_FALSE(OptionalSettings{}.fullSpeedOn());
  EXPECT_FALSE((OptionalSettings{.FullSpeed = false, .Alerts = {}}.fullSpeedOn()));
  EXPECT_TRUE((OptionalSettings{.FullSpeed = true, .Alerts = {}}.fullSpeedOn()));
}

TEST(FullSpeedSetting, ReadBackOrRefused) {
  const struct {
    std::string text;
    // nullopt also stands for a file that is accepted without the member; problem tells the two
    // apart, being null when the text must parse.
    std::optional<bool> read;  // none: the file is refused with `problem`
    const char* problem;
  } cases[] = {
      {kAuto + std::string("}"), std::nullopt, nullptr},
      {kAuto + std::string(R"(,"fullSpeed":true})"), true, nullptr},
      {kAuto + std::string(R"(,"fullSpeed":false})"), false, nullptr},
      {R"({"fullSpeed":true,"enabled":true,"discord":{"name":"Streaming","lowPriority":false},)"
       R"("profile":{"name":"Personalizado","boost":false,"power":true}})",
       true, nullptr},
      {kAuto + std::string(R"(,"fullSpeed":1})"), std::nullopt,
       "settings.fullSpeed has the wrong type"},
      {kAuto + std::string(R"(,"fullSpeed":null})"), std::nullopt,
       "settings.fullSpeed has the wrong type"},
      {kAuto + std::string(R"(,"fullspeed":true})"), std::nullopt,
       "settings has an unknown member"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    const auto read = parseSettings(k.text);
    // A refused text has no settings to look at, so the loop moves on before the value checks
    // below.
    if (k.problem) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), k.problem);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    // Compared as optionals: a stored false must not pass for a missing member, or the next save
    // would drop it.
    EXPECT_EQ(read->Optional.FullSpeed, k.read);
    EXPECT_EQ(read->Auto.Discord.Name, "Streaming");
  }
}

TEST(FullSpeedSetting, LoadedAtStartAndKeptWhenTheAutomaticModeSaves) {
  testing::FakeOs os;
  os.directories.insert("/data");
  Logger log{os};
  State state{"t", "/data"};
  Controller c{state, os, log, 4};
  os.files["/data/settings.json"] = kAuto + std::string(R"(,"fullSpeed":true})");
  loadSettings(c);
  EXPECT_TRUE(state.optionalSettings.fullSpeedOn());
  ASSERT_TRUE(saveSettings(c, AutoSettings{}));
  // The automatic settings were replaced by defaults in this save, and the switch must still
  // follow them at the end of the file.
  EXPECT_TRUE(os.files.at("/data/settings.json").ends_with(R"(,"fullSpeed":true})"));

  // Unreadable: the defaults, the switch off among them.
  os.files["/data/settings.json"] = kAuto + std::string(R"(,"fullSpeed":"yes"})");
  loadSettings(c);
  // Comparing the whole struct covers the alerts switch too: one bad member sets both back to
  // unset.
  EXPECT_EQ(state.optionalSettings, OptionalSettings{});
}

}  // namespace
}  // namespace pavenor
