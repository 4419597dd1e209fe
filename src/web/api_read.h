#pragma once
// The panel's reading endpoints and its two settings: status, LIVE Studio selection, GPU
// reading switch and the diagnostics report.

#include <cstdint>
#include <optional>
#include <string>

#include "core/controller.h"
#include "core/json_writer.h"
#include "core/records.h"
#include "web/http.h"
#include "web/json_reader.h"

namespace pavenor {

inline constexpr const char* kGpuWaitingMessage =
    "Aguardando a próxima leitura WDDM (até 12 segundos).";
inline constexpr const char* kDiagnosticsNote =
    "Leitura de processo e sistema; não realiza engenharia reversa do LIVE Studio nem mede FPS "
    "de jogo.";

struct selectRequest {
  uint32_t PID = 0;
};

struct gpuRequest {
  bool Enabled = false;
};

JsonFields jsonFields(selectRequest& r);
JsonFields jsonFields(gpuRequest& r);

struct statusReply {
  std::string Version;
  std::string OS;
  int64_t Cores = 0;
  bool Elevated = false;
  ::pavenor::Metrics Metrics;
  AppliedProfile Profile;
  bool HasBackup = false;
  ::pavenor::DiscordProfile DiscordProfile;
  bool HasDiscordBackup = false;
  uint32_t Selected = 0;
};

struct diagnosticsReport {
  std::string AppVersion;
  std::string GeneratedAt;
  std::string System;
  int64_t LogicalProcessors = 0;
  bool Elevated = false;
  Metrics Snapshot;
  AppliedProfile ActiveProfile;
  bool BackupPending = false;
  ::pavenor::DiscordProfile DiscordProfile;
  std::string Note;
};

void writeJson(JsonWriter& w, const statusReply& v);
void writeJson(JsonWriter& w, const diagnosticsReport& v);

// The status reply's body, built again only when the state lock counted a possible change since
// the last one or the elevation (asked of the system, not kept in the state) differs. Guarded by
// the state lock.
class StatusCache {
 public:
  // The body, line end included, for the state as it is now and `elevated`.
  const std::string& body(Controller& c, bool elevated);

 private:
  std::optional<uint64_t> generation_;
  bool elevated_ = false;
  std::string body_;
};

// Each takes the state lock itself; the caller must not hold it.
void apiStatus(Controller& c, StatusCache& cache, const HttpRequest& req, HttpResponse& res);
void apiSelect(Controller& c, const HttpRequest& req, HttpResponse& res);
void apiGPU(Controller& c, const HttpRequest& req, HttpResponse& res);
void apiDiagnostics(Controller& c, const HttpRequest& req, HttpResponse& res);

}  // namespace pavenor
