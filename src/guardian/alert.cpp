/*
 * Writes alerts as JSON: one object per alert, its kind as a lower-case word, and a list as an
 * array of those objects in the order given.
 */
#include "guardian/alert.h"

namespace pavenor {

std::string_view kindName(AlertKind kind) {
  switch (kind) {
    case AlertKind::Cpu:
      return "cpu";
    case AlertKind::Memory:
      return "memory";
    case AlertKind::Encoder:
      return "encoder";
    case AlertKind::Upload:
      return "upload";
    case AlertKind::Retransmit:
      return "retransmit";
    case AlertKind::Wifi:
      return "wifi";
  }
  return "";
}

void writeJson(JsonWriter& w, const Alert& v) {
  w.beginObject()
      .member("kind", kindName(v.Kind))
      .member("t", v.T)
      .member("text", v.Text)
      .member("active", v.Active)
      .key("cleared");
  // The key is already written, so exactly one value must follow it; an alert not yet cleared gets
  // null.
  if (v.Cleared) {
    w.value(*v.Cleared);
  } else {
    w.null();
  }
  w.endObject();
}

void writeJson(JsonWriter& w, const std::vector<Alert>& v) {
  w.beginArray();
  for (const Alert& a : v) writeJson(w, a);
  w.endArray();
}

}  // namespace pavenor
