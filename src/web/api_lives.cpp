/*
 * Answers requests for recorded lives from the LiveRecorder: the list as a JSON array, and one
 * live as JSON or, when the path ends in ".csv", as a download. Each handler passes the
 * authorisation guard first, reads the recorder under the state lock, and sends its reply after
 * that lock is released.
 */
#include "web/api_lives.h"

#include <mutex>
#include <string_view>

#include "record/live_csv.h"
#include "web/exchange.h"
#include "web/replies.h"

namespace pavenor {

namespace {

constexpr const char* kNotFound = "404 page not found";
constexpr std::string_view kCsv = ".csv";

}  // namespace

void apiLives(Controller& c, LiveRecorder& lives, const HttpRequest& req, HttpResponse& res) {
  if (!authorized(c.state, res, req, "GET")) return;
  JsonWriter w;
  w.beginArray();
  {
    std::lock_guard lock(c.state.mu);
    for (const LiveSummary& s : lives.list()) writeJson(w, s);
  }
  w.endArray();
  sendJSONText(res, w.take());
}

void apiLive(Controller& c, LiveRecorder& lives, const HttpRequest& req, HttpResponse& res) {
  if (!authorized(c.state, res, req, "GET")) return;
  std::string_view id = req.path;
  // Cuts kLivesPath and the slash after it, so "/api/lives/7.csv" leaves "7.csv" and then "7"; the
  // path must be at least that long.
  id.remove_prefix(std::string_view(kLivesPath).size() + 1);
  const bool csv = id.ends_with(kCsv);
  if (csv) id.remove_suffix(kCsv.size());
  // The recorder checks the id's form before it looks at any file, and only ever builds a path
  // from an id of that form.
  std::optional<LiveRecord> record;
  {
    std::lock_guard lock(c.state.mu);
    record = lives.find(id);
  }
  if (!record) return plainError(res, 404, kNotFound);
  if (!csv) {
    JsonWriter w;
    writeLiveDetail(w, *record, false);
    return sendJSONText(res, w.take());
  }
  res.status = 200;
  res.set("Content-Type", "text/csv; charset=utf-8");
  res.set("Cache-Control", "no-store");
  res.set("Content-Disposition", "attachment; filename=\"live_" + std::string(id) + ".csv\"");
  res.body = liveCsv(*record);
}

}  // namespace pavenor
