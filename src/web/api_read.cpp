/*
 * Serves the panel's status and diagnostics and stores its process selection and GPU switch, with
 * the shared State behind one lock. Each handler checks authorisation before anything else, and
 * the two that post read the body before taking the lock. Status goes through StatusCache, which
 * serialises the state again only when something may have changed; diagnostics copies the state
 * under the lock and serialises the copy afterwards.
 */
#include "web/api_read.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/state.h"
#include "core/timefmt.h"
#include "sampling/recognition.h"
#include "web/exchange.h"
#include "web/replies.h"

namespace pavenor {

JsonFields jsonFields(selectRequest& r) {
  return JsonFields().member("pid", r.PID);
}
JsonFields jsonFields(gpuRequest& r) {
  return JsonFields().member("enabled", r.Enabled);
}

void writeJson(JsonWriter& w, const statusReply& v) {
  w.beginObject()
      .member("version", v.Version)
      .member("os", v.OS)
      .member("cores", v.Cores)
      .member("elevated", v.Elevated)
      .key("metrics");
  // key() has written only the name, so its value must be the next thing written.
  writeJson(w, v.Metrics);
  w.key("profile");
  writeJson(w, v.Profile);
  w.member("hasBackup", v.HasBackup).key("discordProfile");
  writeJson(w, v.DiscordProfile);
  w.member("hasDiscordBackup", v.HasDiscordBackup).member("selected", v.Selected).endObject();
}

void writeJson(JsonWriter& w, const diagnosticsReport& v) {
  w.beginObject()
      .member("appVersion", v.AppVersion)
      .member("generatedAt", v.GeneratedAt)
      .member("system", v.System)
      .member("logicalProcessors", v.LogicalProcessors)
      .member("elevated", v.Elevated)
      .key("snapshot");
  writeJson(w, v.Snapshot);
  w.key("activeProfile");
  writeJson(w, v.ActiveProfile);
  w.member("backupPending", v.BackupPending).key("discordProfile");
  writeJson(w, v.DiscordProfile);
  w.member("note", v.Note).endObject();
}

const std::string& StatusCache::body(Controller& c, bool elevated) {
  const State& s = c.state;
  // generation_ is empty before the first build and so equals no number, which forces that build.
  if (generation_ == s.mu.generation() && elevated_ == elevated) return body_;
  const statusReply reply{
      .Version = kVersion,
      .OS = c.os.systemName(),
      .Cores = c.cores,
      .Elevated = elevated,
      .Metrics = s.latest,
      .Profile = s.profile,
      .HasBackup = s.journal.pending(),
      .DiscordProfile = s.discordProfile,
      .HasDiscordBackup = !s.journal.DiscordPriorities.empty(),
      .Selected = s.selected,
  };
  JsonWriter w;
  writeJson(w, reply);
  body_ = w.take();
  body_ += '\n';
  // The caller holds the lock from the comparison to here, so this number belongs to the very
  // state just serialised.
  generation_ = s.mu.generation();
  elevated_ = elevated;
  return body_;
}

void apiStatus(Controller& c, StatusCache& cache, const HttpRequest& req, HttpResponse& res) {
  if (!authorized(c.state, res, req, "GET")) return;
  // Asked anew: the user may have restarted elevated.
  const bool elevated = c.os.elevated();
  // Held to the end of the call, because body() returns a reference to the cache's own string,
  // which another request could rebuild.
  StateReadLock lock(c.state.mu);
  sendJSONBody(res, cache.body(c, elevated));
}

void apiSelect(Controller& c, const HttpRequest& req, HttpResponse& res) {
  if (!authorized(c.state, res, req, "POST")) return;
  // "pid" is not marked required, so a body of {} or null keeps PID at 0 and clears the selection.
  selectRequest body;
  if (auto read = readJSON(req, body); !read) return plainError(res, 400, read.error().Message);

  std::lock_guard lock(c.state.mu);
  if (body.PID != 0) {  // 0 clears the choice and is not looked up
    const auto live = findLiveProcesses(c.os);
    if (std::ranges::none_of(live, [&](const ProcessInfo& p) { return p.PID == body.PID; })) {
      // The earlier selection stays in force, as the store below is not reached.
      return sendJSON(
          res,
          jsonReply{false, "Processo não encontrado ou não identificado como LIVE Studio", ""});
    }
  }
  c.state.selected = body.PID;
  sendJSON(res, jsonReply{true, "Processo selecionado", ""});
}

void apiGPU(Controller& c, const HttpRequest& req, HttpResponse& res) {
  if (!authorized(c.state, res, req, "POST")) return;
  // A body without "enabled" leaves this at false, and so switches the reading off.
  gpuRequest body;
  if (auto read = readJSON(req, body); !read) return plainError(res, 400, read.error().Message);
  GpuCounterState previous;  // its counters are closed once the lock is released
  {
    std::lock_guard lock(c.state.mu);
    c.state.gpuEnabled = body.Enabled;
    // A fresh record, so no figure of an earlier reading lingers; gpuRunning belongs to the
    // monitor loop and its reading task.
    GPUData fresh;
    fresh.Enabled = body.Enabled;
    fresh.Message = body.Enabled ? kGpuWaitingMessage : kGpuOffMessage;
    c.state.gpu = std::move(fresh);
    // Each switching starts a new period: the counters are opened again once it is on.
    previous = std::exchange(c.state.gpuCounters, GpuCounterState{});
  }
  sendJSON(res, jsonReply{true, "Monitoramento GPU atualizado", ""});
}

void apiDiagnostics(Controller& c, const HttpRequest& req, HttpResponse& res) {
  if (!authorized(c.state, res, req, "GET")) return;
  diagnosticsReport report;
  {
    State& s = c.state;
    std::lock_guard lock(s.mu);
    // One hold of the lock covers the snapshot, profiles and journal, so the report's parts agree
    // with each other.
    report = diagnosticsReport{
        .AppVersion = kVersion,
        .GeneratedAt = rfc3339(c.os.localNow()),
        .System = c.os.systemName(),
        .LogicalProcessors = c.cores,
        .Elevated = c.os.elevated(),
        .Snapshot = s.latest,
        .ActiveProfile = s.profile,
        .BackupPending = s.journal.pending(),
        .DiscordProfile = s.discordProfile,
        .Note = kDiagnosticsNote,
    };
  }
  res.set("Content-Disposition", "attachment; filename=\"diagnostico_pavenor.json\"");
  sendJSON(res, report);
}

}  // namespace pavenor
