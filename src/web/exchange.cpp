#include "web/exchange.h"

namespace pavenor {

void writeJson(JsonWriter& w, const jsonReply& v) {
  w.beginObject().member("ok", v.OK).member("message", v.Message);
  if (!v.Warning.empty()) w.member("warning", v.Warning);
  w.endObject();
}

bool authorized(const State& state, HttpResponse& res, const HttpRequest& req,
                std::string_view method) {
  if (req.method != method) {
    plainError(res, 405, "Método inválido");
    return false;
  }
  if (req.header(kTokenHeader).value_or("") != state.token) {
    plainError(res, 403, "Não autorizado");
    return false;
  }
  if (method == "GET") return true;

  // Host has already been found equal to the listener address, so a same-origin page can
  // only name "http://" + Host; a browser sends no Origin or an empty one for some requests.
  if (const auto origin = req.header("Origin"); origin && !origin->empty()) {
    if (*origin != "http://" + req.host) {
      plainError(res, 403, "Origem inválida");
      return false;
    }
  }
  // Only the media type's prefix is examined, letter case included; parameters may follow.
  static constexpr std::string_view kJson = "application/json";
  if (!req.header("Content-Type").value_or("").starts_with(kJson)) {
    plainError(res, 415, "JSON obrigatório");
    return false;
  }
  return true;
}

std::expected<void, Error> readJSON(const HttpRequest& req, const JsonFields& fields) {
  return decodeJSON(std::string_view(req.body).substr(0, kBodyKeepLimit), fields);
}

bool refuseUnsaved(HttpResponse& res, const std::expected<void, Error>& saved,
                   std::string_view failure) {
  if (saved) return false;
  sendJSON(res, jsonReply{false, std::string(failure) + saved.error().Message, ""});
  return true;
}

}  // namespace pavenor
