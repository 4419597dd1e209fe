#pragma once
// Which LIVE Studio profiles and Discord modes exist, and which flags each one allows. Every
// place that takes a profile or a mode from outside checks it here.

#include <optional>
#include <string>

namespace pavenor {

// The refusal text for a profile whose name is unknown or whose flags contradict it.
std::optional<std::string> profileRefusal(const std::string& name, bool boost, bool power);

// The same for a Discord mode.
std::optional<std::string> modeRefusal(const std::string& name, bool lowPriority);

}  // namespace pavenor
