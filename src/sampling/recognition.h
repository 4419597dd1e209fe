#pragma once
// Which running processes are TikTok LIVE Studio instances and which are Discord.

#include <optional>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "os/os.h"

namespace pavenor {

// One snapshot of every process; empty when none could be taken.
std::vector<snapProc> getAllProcesses(Os& os);
// The same, telling a snapshot that could not be taken (nullopt) from an empty one: restoration
// may forget a recorded process only when it is known to have ended.
std::optional<std::vector<snapProc>> takeSnapshot(Os& os);
// The same into `rows`, whose storage the next call reuses; false when none could be taken.
bool getAllProcesses(Os& os, std::vector<snapProc>& rows);

bool isLiveStudio(std::string_view name);
// LIVE Studio instances, one per PID, ascending by PID.
std::vector<ProcessInfo> liveEntries(const std::vector<snapProc>& rows);
// liveEntries of a fresh snapshot.
std::vector<ProcessInfo> findLiveProcesses(Os& os);

bool isDiscordProcess(std::string_view name);
// Discord processes, ascending by PID (no de-duplication).
std::vector<ProcessInfo> discordEntries(const std::vector<snapProc>& rows);

}  // namespace pavenor
