#pragma once
// The automatic mode's setting on disk: settings.json in the data folder, apart from the
// restoration journal, written the same careful way. The file also keeps the settings that are
// written only once changed (OptionalSettings), after the automatic mode's members.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/controller.h"
#include "core/records.h"
#include "os/error.h"

namespace pavenor {

// settings.json in the data folder; the save goes through this name with ".tmp" appended.
std::string settingsPath(const Controller& c);

// Everything settings.json holds.
struct StoredSettings {
  AutoSettings Auto;
  OptionalSettings Optional;
  bool operator==(const StoredSettings&) const = default;
};

// The file's text: the automatic mode's members, then each optional setting that is set.
std::string settingsText(const StoredSettings& settings);

// Reads a file's text: every member of the automatic mode present with its type, optional ones
// with theirs, no other member, and a profile and Discord mode that exist. The first problem
// found otherwise.
std::expected<StoredSettings, std::string> parseSettings(std::string_view text);

// At start-up: a missing file means the defaults; an unreadable or invalid one means the
// defaults and one log line, "settings read error: ...".
void loadSettings(Controller& c);

// Writes `settings` with the optional settings in force to the temporary file, flushed to
// stable storage, then renames it over settings.json. Caller holds the state lock; the state
// itself is not changed here.
std::expected<void, Error> saveSettings(Controller& c, const AutoSettings& settings);
// The same with optional settings of the caller's.
std::expected<void, Error> saveSettings(Controller& c, const AutoSettings& settings,
                                        const OptionalSettings& optional);

}  // namespace pavenor
