/*
 * Converts the automatic mode's settings and the optional ones to and from JSON, and carries that
 * text between the controller's state and a file in the data folder. parseSettings checks the
 * shape first, then the values against the tuning rules, and gives either a complete result or the
 * first problem, so loadSettings never puts a half-read file into the state. The optional settings
 * are driven by one table, kOptionalMembers, which serves recognition, reading and writing alike.
 */
#include "tuning/auto_settings.h"

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "tuning/rules.h"

namespace pavenor {

namespace {

using nlohmann::json;

// `object` holds exactly `keys`, each with a value for which `fits` holds, and beside them only
// members that `optional` accepts.
std::optional<std::string> checkMembers(
    const json& object, const std::string& where,
    std::initializer_list<std::pair<const char*, bool (*)(const json&)>> keys,
    bool (*optional)(const std::string& key) = nullptr) {
  if (!object.is_object()) return where + " is not an object";
  for (const auto& [key, fits] : keys) {
    const auto it = object.find(key);
    if (it == object.end()) return where + " lacks \"" + key + "\"";
    if (!fits(*it)) return where + "." + key + " has the wrong type";
  }
  // Every required key has been found by now, so any surplus in the object's size is an unknown
  // member. Example: three required keys plus "alerts" make 4 = 3 + 1, while one more unlisted key
  // makes 5 and is refused.
  size_t extra = 0;
  // The null test comes first because nested objects are checked without an `optional` function.
  for (const auto& item : object.items()) extra += optional && optional(item.key());
  if (object.size() != keys.size() + extra) return where + " has an unknown member";
  return std::nullopt;
}

bool isBool(const json& v) {
  return v.is_boolean();
}
bool isText(const json& v) {
  return v.is_string();
}
bool isObject(const json& v) {
  return v.is_object();
}

// One optional setting: its key in the file, and how its value is read and written.
struct OptionalMember {
  // The pointer is kept as given, so the key must outlive the table; string literals do.
  const char* Key;
  bool (*Read)(const json& value, OptionalSettings& into);  // false: the wrong type
  void (*Write)(JsonWriter& w, const char* key, const OptionalSettings& from);
};

// The member and its type check are template arguments, not captures, because only lambdas without
// captures convert to the plain function pointers of OptionalMember.
template <auto Member, bool (*Fits)(const json&)>
OptionalMember optionalMember(const char* key) {
  return {key,
          [](const json& value, OptionalSettings& into) {
            if (!Fits(value)) return false;
            // The member is a std::optional, and its value_type names the type to read from the
            // JSON value.
            into.*Member =
                value.get<typename std::remove_reference_t<decltype(into.*Member)>::value_type>();
            return true;
          },
          [](JsonWriter& w, const char* k, const OptionalSettings& from) {
            // An unset option writes nothing, which keeps "never changed" distinct from a stored
            // false.
            if (from.*Member) w.member(k, *(from.*Member));
          }};
}

// Every optional setting, in the order they are written.
const OptionalMember kOptionalMembers[] = {
    optionalMember<&OptionalSettings::Alerts, isBool>("alerts"),
    optionalMember<&OptionalSettings::FullSpeed, isBool>("fullSpeed"),
};

// Goes by name only; the type of the value is checked later, by the member's Read.
bool isOptionalMember(const std::string& key) {
  return std::ranges::any_of(kOptionalMembers,
                             [&](const OptionalMember& m) { return key == m.Key; });
}

// No such file or folder: Windows reports 2 or 3, the Linux layer maps ENOENT to 87.
bool missingFile(const Error& e) {
  return e.Code == 2u || e.Code == 3u || e.Code == kErrorInvalidParameter;
}

}  // namespace

std::string settingsPath(const Controller& c) {
  return c.state.folder + c.os.pathSeparator() + "settings.json";
}

std::string settingsText(const StoredSettings& settings) {
  JsonWriter w;
  w.beginObject();
  writeMembers(w, settings.Auto);
  // An option missing from the table would be dropped at the next save, since the whole text is
  // produced anew.
  for (const OptionalMember& m : kOptionalMembers) m.Write(w, m.Key, settings.Optional);
  w.endObject();
  return w.take();
}

std::expected<StoredSettings, std::string> parseSettings(std::string_view text) {
  json doc;
  try {
    // Malformed text throws, and the exception's own message becomes the reported problem.
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(e.what());
  }
  // Has to come before the lookups below: operator[] on a non-const json object inserts a null for
  // an absent key, and get throws on a wrong type.
  if (auto p = checkMembers(doc, "settings",
                            {{"enabled", isBool}, {"profile", isObject}, {"discord", isObject}},
                            isOptionalMember)) {
    return std::unexpected(*p);
  }
  // References into doc, which must therefore stay alive and unchanged until the values are copied
  // out.
  const json& profile = doc["profile"];
  const json& discord = doc["discord"];
  if (auto p = checkMembers(profile, "profile",
                            {{"name", isText}, {"boost", isBool}, {"power", isBool}})) {
    return std::unexpected(*p);
  }
  if (auto p = checkMembers(discord, "discord", {{"name", isText}, {"lowPriority", isBool}})) {
    return std::unexpected(*p);
  }
  StoredSettings out;
  out.Auto = AutoSettings{
      doc["enabled"].get<bool>(),
      AppliedProfile{profile["name"].get<std::string>(), profile["boost"].get<bool>(),
                     profile["power"].get<bool>()},
      DiscordProfile{discord["name"].get<std::string>(), discord["lowPriority"].get<bool>()}};
  for (const OptionalMember& m : kOptionalMembers) {
    // Absence is fine and leaves the option unset; a member that is present must have the right
    // type.
    const auto it = doc.find(m.Key);
    if (it != doc.end() && !m.Read(*it, out.Optional)) {
      return std::unexpected(std::string("settings.") + m.Key + " has the wrong type");
    }
  }
  // The types are right by now, but the name may still be unknown or not go with its flags. The
  // rules decide, and their reason is passed on with a prefix telling which part was refused.
  if (auto refused =
          profileRefusal(out.Auto.Profile.Name, out.Auto.Profile.Boost, out.Auto.Profile.Power)) {
    return std::unexpected("profile: " + *refused);
  }
  if (auto refused = modeRefusal(out.Auto.Discord.Name, out.Auto.Discord.LowPriority)) {
    return std::unexpected("discord: " + *refused);
  }
  return out;
}

void loadSettings(Controller& c) {
  // Defaults go in first, so each failure path below can simply leave them in place.
  c.state.autoSettings = AutoSettings{};
  c.state.optionalSettings = OptionalSettings{};
  const auto text = c.os.readFile(settingsPath(c));
  if (!text) {
    // A missing file is the normal first start and is not logged.
    if (!missingFile(text.error())) c.log.log("settings read error: " + text.error().Message);
    return;
  }
  // Both parts are taken from the same successful parse; on failure neither is touched.
  if (auto settings = parseSettings(*text)) {
    c.state.autoSettings = std::move(settings->Auto);
    c.state.optionalSettings = std::move(settings->Optional);
  } else {
    c.log.log("settings read error: " + settings.error());
  }
}

std::expected<void, Error> saveSettings(Controller& c, const AutoSettings& settings) {
  // The file is rewritten as a whole, so the optional settings in force are passed along;
  // otherwise saving the automatic mode would erase them.
  return saveSettings(c, settings, c.state.optionalSettings);
}

std::expected<void, Error> saveSettings(Controller& c, const AutoSettings& settings,
                                        const OptionalSettings& optional) {
  return writeFileWhole(c.os, settingsPath(c), settingsText({settings, optional}));
}

}  // namespace pavenor
