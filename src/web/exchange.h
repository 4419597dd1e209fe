#pragma once
// The request guard every API endpoint begins with, strict reading of request bodies, and the
// reply record of the selection, GPU and action endpoints.

#include <expected>
#include <string>
#include <string_view>

#include "core/json_writer.h"
#include "core/records.h"
#include "core/state.h"
#include "os/error.h"
#include "web/http.h"
#include "web/json_reader.h"
#include "web/replies.h"

namespace pavenor {

inline constexpr const char* kTokenHeader = "X-Pavenor-Token";

struct jsonReply {
  bool OK = false;
  std::string Message;
  std::string Warning;  // left out of the JSON when empty
  bool operator==(const jsonReply&) const = default;
};

void writeJson(JsonWriter& w, const jsonReply& v);

// A tuning operation's result, member for member.
inline jsonReply toReply(const Outcome& o) {
  return {o.OK, o.Message, o.Warning};
}

// Checks method, session token and, for "POST", origin and content type, in that order.
// When it returns false the refusal has been written to `res` and the endpoint stops.
bool authorized(const State& state, HttpResponse& res, const HttpRequest& req,
                std::string_view method);

// Decodes the request body, as if it ended after its first kBodyKeepLimit bytes, into the
// members `fields` binds. The error's text is what the caller answers with status 400.
std::expected<void, Error> readJSON(const HttpRequest& req, const JsonFields& fields);

// The same, for any record that offers `JsonFields jsonFields(Record&)`.
template <class T>
std::expected<void, Error> readJSON(const HttpRequest& req, T& target) {
  return readJSON(req, jsonFields(target));
}

// A setting is kept on disk before it takes effect, so that the one in force is always the one
// the next start reads. When `saved` failed, answers {"ok": false} with `failure` followed by
// the reason, and gives true.
bool refuseUnsaved(HttpResponse& res, const std::expected<void, Error>& saved,
                   std::string_view failure);

}  // namespace pavenor
