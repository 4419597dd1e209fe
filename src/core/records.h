#pragma once
// The records one sample is made of, and what the user last applied; each is written to JSON
// with its members in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "os/net_stats.h"

namespace pavenor {

struct ProcessInfo {
  uint32_t PID = 0;
  std::string Name;
  bool operator==(const ProcessInfo&) const = default;
};

// GPU utilisation (percent) of a group of processes: 3D and video encoding.
struct GpuShare {
  double Usage3D = 0;
  double VideoEncode = 0;
  bool operator==(const GpuShare&) const = default;
};

// One process's GPU utilisation in the in-process counters' reading, summed over its engines.
struct GpuProcessLoad {
  uint32_t PID = 0;
  GpuShare Load;
  bool operator==(const GpuProcessLoad&) const = default;
};

struct GPUData {
  bool Enabled = false;
  bool Available = false;
  double Usage3D = 0;
  double VideoEncode = 0;
  std::string Message;
  std::string Timestamp;  // left out of the JSON when empty
  bool operator==(const GPUData&) const = default;
};

struct DiscordMetrics {
  bool Running = false;
  double CPU = 0;
  double RAMMB = 0;
  int64_t Count = 0;
  std::optional<std::vector<ProcessInfo>> Processes;  // null until the first sample
  bool operator==(const DiscordMetrics&) const = default;
};

// The network figures of one sample: upload and download summed over the interfaces, in megabits
// per second (0 until two readings); the share of TCP segments sent over the last 30 s that were
// retransmissions, unknown while fewer than 1,000 were sent; the kind of link of the default route.
struct NetworkFigures {
  double UpMbps = 0;
  double DownMbps = 0;
  std::optional<double> RetransmitPercent;
  LinkKind Link = LinkKind::None;
  bool operator==(const NetworkFigures&) const = default;
};

struct Metrics {
  double CPU = 0;
  double RAM = 0;
  double RAMUsedGB = 0;
  double RAMTotalGB = 0;
  double LiveCPU = 0;
  double LiveRAMMB = 0;
  uint32_t LivePID = 0;
  int64_t LiveCount = 0;
  std::optional<std::vector<ProcessInfo>> Processes;
  DiscordMetrics Discord;
  GPUData GPU;
  // The followed LIVE Studio tree's own share of the GPU; known only from the in-process
  // counters' reading, and left out of the JSON otherwise.
  std::optional<GpuShare> LiveGPU;
  std::string SampleTime;
  // False when no process snapshot could be taken for this sample: its process figures say
  // nothing about what runs. Never sent.
  bool Listed = true;
  // Not part of the status reply (the health reply carries it).
  NetworkFigures Network;
  bool operator==(const Metrics&) const = default;
};

struct AppliedProfile {
  std::string Name;
  bool Boost = false;
  bool Power = false;
  bool operator==(const AppliedProfile&) const = default;
};

struct DiscordProfile {
  std::string Name;
  bool LowPriority = false;
  bool operator==(const DiscordProfile&) const = default;
};

// The automatic mode's setting: while it is on, this profile and this Discord mode are applied
// whenever LIVE Studio starts, and everything is restored when it ends.
struct AutoSettings {
  bool Enabled = false;
  AppliedProfile Profile{"Live estável", true, true};
  DiscordProfile Discord{"Monitoramento", false};
  bool operator==(const AutoSettings&) const = default;
};

// Settings kept in settings.json beside the automatic mode's, each only once the user has changed
// it: unset, it has its default and is not written, so the file of a user who never changed it
// stays as it was. A new one is a member here and an entry in the file's table of them
// (tuning/auto_settings.cpp).
struct OptionalSettings {
  std::optional<bool> FullSpeed;  // the LIVE Studio tree kept at full speed; off by default
  bool fullSpeedOn() const { return FullSpeed.value_or(false); }
  std::optional<bool> Alerts;  // alerts during a live; on by default
  bool alertsOn() const { return Alerts.value_or(true); }
  bool operator==(const OptionalSettings&) const = default;
};

// What the automatic mode does next: queued by the monitor, run by the mode's own worker.
enum class AutoAction { None, Apply, Restore };

// The automatic mode's view of the samples, guarded by the state lock.
struct AutoTrack {
  uint32_t LivePID = 0;  // instance followed at the last sample while on; 0 for none
  bool Held = false;     // restored by hand during this live: apply nothing new
  AutoAction Pending = AutoAction::None;
  bool Running = false;  // a worker is taking the pending actions
};

// Result of a tuning operation; the action endpoints send it as their reply.
struct Outcome {
  bool OK = false;
  std::string Message;
  std::string Warning;
  int FullSpeed = 0;  // LIVE Studio processes held at full speed by the operation; never sent
  bool operator==(const Outcome&) const = default;
};

void writeJson(JsonWriter& w, const ProcessInfo& v);
void writeJson(JsonWriter& w, const std::optional<std::vector<ProcessInfo>>& v);
void writeJson(JsonWriter& w, const GPUData& v);
void writeJson(JsonWriter& w, const DiscordMetrics& v);
void writeJson(JsonWriter& w, const Metrics& v);
void writeJson(JsonWriter& w, const AppliedProfile& v);
void writeJson(JsonWriter& w, const DiscordProfile& v);
void writeJson(JsonWriter& w, const AutoSettings& v);
// The members alone, for a record that holds them among its own (settings.json).
void writeMembers(JsonWriter& w, const AutoSettings& v);

// The compact JSON text of one record.
template <class T>
std::string toJson(const T& v) {
  JsonWriter w;
  writeJson(w, v);
  return w.take();
}

}  // namespace pavenor
