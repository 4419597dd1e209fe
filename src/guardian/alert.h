#pragma once
// One alert of the guardian: what was raised, when, what it says, and whether and when it was
// cleared.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"

namespace pavenor {

enum class AlertKind { Cpu, Memory, Encoder, Upload, Retransmit, Wifi };
inline constexpr std::array kAlertKinds{AlertKind::Cpu,        AlertKind::Memory,
                                        AlertKind::Encoder,    AlertKind::Upload,
                                        AlertKind::Retransmit, AlertKind::Wifi};

// "cpu", "memory", "encoder", "upload", "retransmit", "wifi".
std::string_view kindName(AlertKind kind);

struct Alert {
  uint64_t Id = 0;  // the raise's number in this run; never sent
  AlertKind Kind = AlertKind::Cpu;
  std::string T;  // RFC 3339, when it was raised
  std::string Text;
  bool Active = true;
  std::optional<std::string> Cleared;  // RFC 3339, when it was cleared
  bool operator==(const Alert&) const = default;
};

void writeJson(JsonWriter& w, const Alert& v);
void writeJson(JsonWriter& w, const std::vector<Alert>& v);

}  // namespace pavenor
