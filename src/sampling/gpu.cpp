/*
 * Turns GPU engine loads into one record by two routes that both end in gpuRecord, so they are
 * capped and rounded alike. collectGPU runs the command, parses its JSON and gives a record with a
 * message when either step fails. sumGpuEngines adds up instances read in-process, in total and
 * per PID, and shareOf picks a set of processes out of that per-PID list, relying on its ascending
 * order. Nothing is kept between calls.
 */
#include "sampling/gpu.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/timefmt.h"
#include "sampling/counters.h"

namespace pavenor {

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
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

// Where `needle` (lower case) first occurs in `text`, letter case ignored.
size_t findIgnoringCase(std::string_view text, std::string_view needle) {
  const auto it = std::ranges::search(text, needle, {}, lower).begin();
  // An empty needle matches at 0 even in an empty text, where begin and end coincide, so reaching
  // the end means absence only for a non-empty needle.
  return it == text.end() && !needle.empty() ? std::string_view::npos
                                             : static_cast<size_t>(it - text.begin());
}

double finite(double v) {
  return std::isfinite(v) ? v : 0;
}

GPUData failed(const char* message) {
  GPUData d;
  d.Enabled = true;
  d.Message = message;
  return d;
}

}  // namespace

std::optional<GpuFigures> parseGpuOutput(std::string_view output) {
  // With exceptions turned off by the last argument, malformed text comes back as a discarded
  // value.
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
  // The command throws when it finds no engine of either kind, which gives a non-zero exit status,
  // so that case ends here too.
  if (!run || run->TimedOut || run->ExitStatus != 0) return failed(kGpuUnavailableMessage);
  const auto figures = parseGpuOutput(run->Output);
  if (!figures) return failed(kGpuUnreadableMessage);
  return gpuRecord(GpuShare{figures->Usage3D, figures->Encode}, os.localNow());
}

GPUData gpuRecord(const GpuShare& total, const LocalTime& now) {
  GPUData d;
  d.Enabled = true;
  d.Available = true;
  d.Usage3D = clamp(total.Usage3D);
  d.VideoEncode = clamp(total.VideoEncode);
  d.Message = kGpuReadMessage;
  d.Timestamp = rfc3339(now);
  return d;
}

std::optional<uint32_t> enginePid(std::string_view instance) {
  const size_t at = findIgnoringCase(instance, "pid_");
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + 4;
  uint64_t pid = 0;
  const size_t first = i;
  for (; i < instance.size() && instance[i] >= '0' && instance[i] <= '9'; ++i) {
    pid = pid * 10 + static_cast<uint64_t>(instance[i] - '0');
    // Tested after every digit, so the 64-bit value cannot wrap however long the run of digits is.
    if (pid > UINT32_MAX) return std::nullopt;
  }
  // At least one digit and a closing underscore are required: "pid_1234_luid" gives 1234, while
  // "pid__" and a name ending in "pid_12" give nothing.
  if (i == first || i == instance.size() || instance[i] != '_') return std::nullopt;
  return static_cast<uint32_t>(pid);
}

GpuEngineSums sumGpuEngines(const std::vector<CounterSample>& instances) {
  GpuEngineSums sums;
  for (const CounterSample& s : instances) {
    const bool is3D = findIgnoringCase(s.Instance, "engtype_3d") != std::string_view::npos;
    const bool isEncode =
        findIgnoringCase(s.Instance, "engtype_videoencode") != std::string_view::npos;
    if (!is3D && !isEncode) continue;
    sums.Found = true;
    const double v = finite(s.Value);
    if (is3D) sums.Total.Usage3D += v;
    if (isEncode) sums.Total.VideoEncode += v;
    const auto pid = enginePid(s.Instance);
    // An instance without a usable PID still counts in the totals above.
    if (!pid) continue;
    // Inserting at the lower bound keeps the list sorted with one entry per PID, which the binary
    // search in shareOf needs.
    auto it = std::ranges::lower_bound(sums.Processes, *pid, {}, &GpuProcessLoad::PID);
    if (it == sums.Processes.end() || it->PID != *pid) {
      it = sums.Processes.insert(it, GpuProcessLoad{*pid, {}});
    }
    if (is3D) it->Load.Usage3D += v;
    if (isEncode) it->Load.VideoEncode += v;
  }
  return sums;
}

GpuShare shareOf(const std::vector<GpuProcessLoad>& loads, const std::vector<uint32_t>& pids) {
  GpuShare sum;
  for (const uint32_t pid : pids) {
    const auto it = std::ranges::lower_bound(loads, pid, {}, &GpuProcessLoad::PID);
    if (it == loads.end() || it->PID != pid) continue;
    sum.Usage3D += it->Load.Usage3D;
    sum.VideoEncode += it->Load.VideoEncode;
  }
  // Capped only after adding up: loads of 70 and 60 make 130 and give 100.
  return GpuShare{clamp(sum.Usage3D), clamp(sum.VideoEncode)};
}

}  // namespace pavenor
