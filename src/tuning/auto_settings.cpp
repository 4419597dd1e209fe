#include "tuning/auto_settings.h"

#include <initializer_list>
#include <nlohmann/json.hpp>

#include "tuning/rules.h"

namespace pavenor {

namespace {

using nlohmann::json;

// `object` holds exactly `keys`, each with a value for which `fits` holds.
std::optional<std::string> checkMembers(
    const json& object, const std::string& where,
    std::initializer_list<std::pair<const char*, bool (*)(const json&)>> keys) {
  if (!object.is_object()) return where + " is not an object";
  for (const auto& [key, fits] : keys) {
    const auto it = object.find(key);
    if (it == object.end()) return where + " lacks \"" + key + "\"";
    if (!fits(*it)) return where + "." + key + " has the wrong type";
  }
  if (object.size() != keys.size()) return where + " has an unknown member";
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

// No such file or folder: Windows reports 2 or 3, the Linux layer maps ENOENT to 87.
bool missingFile(const Error& e) {
  return e.Code == 2u || e.Code == 3u || e.Code == kErrorInvalidParameter;
}

}  // namespace

std::string settingsPath(const Controller& c) {
  return c.state.folder + c.os.pathSeparator() + "settings.json";
}

std::expected<AutoSettings, std::string> parseSettings(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(e.what());
  }
  if (auto p = checkMembers(doc, "settings",
                            {{"enabled", isBool}, {"profile", isObject}, {"discord", isObject}})) {
    return std::unexpected(*p);
  }
  const json& profile = doc["profile"];
  const json& discord = doc["discord"];
  if (auto p = checkMembers(profile, "profile",
                            {{"name", isText}, {"boost", isBool}, {"power", isBool}})) {
    return std::unexpected(*p);
  }
  if (auto p = checkMembers(discord, "discord", {{"name", isText}, {"lowPriority", isBool}})) {
    return std::unexpected(*p);
  }
  AutoSettings out{
      doc["enabled"].get<bool>(),
      AppliedProfile{profile["name"].get<std::string>(), profile["boost"].get<bool>(),
                     profile["power"].get<bool>()},
      DiscordProfile{discord["name"].get<std::string>(), discord["lowPriority"].get<bool>()}};
  if (auto refused = profileRefusal(out.Profile.Name, out.Profile.Boost, out.Profile.Power)) {
    return std::unexpected("profile: " + *refused);
  }
  if (auto refused = modeRefusal(out.Discord.Name, out.Discord.LowPriority)) {
    return std::unexpected("discord: " + *refused);
  }
  return out;
}

void loadSettings(Controller& c) {
  c.state.autoSettings = AutoSettings{};
  const auto text = c.os.readFile(settingsPath(c));
  if (!text) {
    if (!missingFile(text.error())) c.log.log("settings read error: " + text.error().Message);
    return;
  }
  if (auto settings = parseSettings(*text)) {
    c.state.autoSettings = std::move(*settings);
  } else {
    c.log.log("settings read error: " + settings.error());
  }
}

std::expected<void, Error> saveSettings(Controller& c, const AutoSettings& settings) {
  return writeFileWhole(c.os, settingsPath(c), toJson(settings));
}

}  // namespace pavenor
