/*
 * Turns the sample and settings records into JSON through writeJson overloads that append to one
 * shared JsonWriter. Plain fields go through member(), while a nested record needs key() first and
 * then its own overload, so that its value directly follows its name. The order of the calls is
 * the order of the members in the output.
 */
#include "core/records.h"

namespace pavenor {

void writeJson(JsonWriter& w, const ProcessInfo& v) {
  w.beginObject().member("pid", v.PID).member("name", v.Name).endObject();
}

void writeJson(JsonWriter& w, const std::optional<std::vector<ProcessInfo>>& v) {
  // An unset list gives null and an empty one gives [], which keeps "not sampled yet" apart from
  // "no processes".
  if (!v) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& p : *v) writeJson(w, p);
  w.endArray();
}

void writeJson(JsonWriter& w, const GPUData& v) {
  w.beginObject()
      .member("enabled", v.Enabled)
      .member("available", v.Available)
      .member("usage3d", v.Usage3D)
      .member("videoEncode", v.VideoEncode)
      .member("message", v.Message);
  if (!v.Timestamp.empty()) w.member("timestamp", v.Timestamp);
  w.endObject();
}

void writeJson(JsonWriter& w, const DiscordMetrics& v) {
  w.beginObject()
      .member("running", v.Running)
      .member("cpu", v.CPU)
      .member("ramMB", v.RAMMB)
      .member("count", v.Count)
      .key("processes");
  writeJson(w, v.Processes);
  w.endObject();
}

void writeJson(JsonWriter& w, const Metrics& v) {
  w.beginObject()
      .member("cpu", v.CPU)
      .member("ram", v.RAM)
      .member("ramUsedGB", v.RAMUsedGB)
      .member("ramTotalGB", v.RAMTotalGB)
      .member("liveCPU", v.LiveCPU)
      .member("liveRAMMB", v.LiveRAMMB)
      .member("livePID", v.LivePID)
      .member("liveCount", v.LiveCount)
      .key("processes");
  writeJson(w, v.Processes);
  w.key("discord");
  writeJson(w, v.Discord);
  w.key("gpu");
  writeJson(w, v.GPU);
  // The key is written inside the test, so an unset share leaves no liveGPU member at all, not
  // even a null.
  if (v.LiveGPU) {
    w.key("liveGPU")
        .beginObject()
        .member("usage3d", v.LiveGPU->Usage3D)
        .member("videoEncode", v.LiveGPU->VideoEncode)
        .endObject();
  }
  w.member("sampleTime", v.SampleTime).endObject();
}

void writeJson(JsonWriter& w, const AppliedProfile& v) {
  w.beginObject()
      .member("name", v.Name)
      .member("boost", v.Boost)
      .member("power", v.Power)
      .endObject();
}

void writeJson(JsonWriter& w, const DiscordProfile& v) {
  w.beginObject().member("name", v.Name).member("lowPriority", v.LowPriority).endObject();
}

// Opens no object of its own: the caller must already be inside one, and closes it.
void writeMembers(JsonWriter& w, const AutoSettings& v) {
  w.member("enabled", v.Enabled).key("profile");
  writeJson(w, v.Profile);
  w.key("discord");
  writeJson(w, v.Discord);
}

void writeJson(JsonWriter& w, const AutoSettings& v) {
  w.beginObject();
  writeMembers(w, v);
  w.endObject();
}

}  // namespace pavenor
