#include "sampling/gpu.h"

#include <nlohmann/json.hpp>

#include "core/timefmt.h"
#include "sampling/counters.h"

namespace pavenor {

namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member for `key`: matched exactly, else without regard to letter case.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (const auto it = object.find(key); it != object.end()) return &*it;
  for (const auto& [k, v] : object.items()) {
    if (sameIgnoringCase(k, key)) return &v;
  }
  return nullptr;
}

// A number, or null (which leaves 0); anything else makes the output unreadable.
bool readNumber(const nlohmann::json& object, std::string_view key, double& out) {
  const nlohmann::json* v = member(object, key);
  if (!v || v->is_null()) return true;
  if (!v->is_number()) return false;
  out = v->get<double>();
  return true;
}

GPUData failed(const char* message) {
  GPUData d;
  d.Enabled = true;
  d.Message = message;
  return d;
}

}  // namespace

std::optional<GpuFigures> parseGpuOutput(std::string_view output) {
  const auto doc = nlohmann::json::parse(output.begin(), output.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  GpuFigures f;
  if (!readNumber(doc, "usage3d", f.Usage3D) || !readNumber(doc, "encode", f.Encode)) {
    return std::nullopt;
  }
  return f;
}

GPUData collectGPU(Os& os) {
  const auto run = os.runChild(
      kGpuProgram, {"-NoProfile", "-NonInteractive", "-Command", kGpuCommand}, kGpuTimeLimit);
  if (!run || run->TimedOut || run->ExitStatus != 0) return failed(kGpuUnavailableMessage);
  const auto figures = parseGpuOutput(run->Output);
  if (!figures) return failed(kGpuUnreadableMessage);
  GPUData d;
  d.Enabled = true;
  d.Available = true;
  d.Usage3D = clamp(figures->Usage3D);
  d.VideoEncode = clamp(figures->Encode);
  d.Message = kGpuReadMessage;
  d.Timestamp = rfc3339(os.localNow());
  return d;
}

}  // namespace pavenor
