#pragma once
// The two reply forms of the panel's API: a plain-text refusal and a JSON reply.

#include <string>
#include <string_view>

#include "core/json_writer.h"
#include "web/http.h"

namespace pavenor {

// Status `status` with `text` and one line end as a plain-text body.
void plainError(HttpResponse& res, int status, std::string_view text);

// Status 200 with `json` (compact JSON text) and one line end.
void sendJSONText(HttpResponse& res, std::string json);

// The same with `body`, JSON text already ending in its line end.
void sendJSONBody(HttpResponse& res, std::string body);

// Writes any record that has a writeJson overload.
template <class T>
void sendJSON(HttpResponse& res, const T& value) {
  JsonWriter w;
  writeJson(w, value);
  sendJSONText(res, w.take());
}

}  // namespace pavenor
