#pragma once
// The automatic mode's setting on disk: settings.json in the data folder, apart from the
// restoration journal, written the same careful way.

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

// Reads a file's text: every member present with its type, no other member, and a profile and
// Discord mode that exist. The first problem found otherwise.
std::expected<AutoSettings, std::string> parseSettings(std::string_view text);

// At start-up: a missing file means the defaults; an unreadable or invalid one means the
// defaults and one log line, "settings read error: ...".
void loadSettings(Controller& c);

// Writes `settings` to the temporary file, flushed to stable storage, then renames it over
// settings.json. Caller holds the state lock; the state itself is not changed here.
std::expected<void, Error> saveSettings(Controller& c, const AutoSettings& settings);

}  // namespace pavenor
