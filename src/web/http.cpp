/*
 * Holds the request and response helpers that need no socket: header lookup and replacement that
 * ignore letter case, and the splitting of a request target into host and decoded path. Headers
 * stay in a plain list, so a lookup scans it and returns a view that lasts only until the list
 * changes.
 */
#include "web/http.h"

#include <algorithm>

namespace pavenor {

namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string_view> findHeader(const HeaderList& list, std::string_view name) {
  for (const auto& [k, v] : list) {
    if (equalsIgnoreCase(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Two digits must follow: "%4" fails here, since 0 + 2 >= 2, while "%41" passes and gives 4 *
    // 16 + 1 = 65, 'A'.
    if (i + 2 >= in.size()) return false;
    const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  return findHeader(headers, name);
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return findHeader(headers, name);
}

void HttpResponse::set(std::string_view name, std::string value) {
  // Removing first leaves one entry for the name, however many there were and in whatever letter
  // case.
  remove(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void HttpResponse::remove(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

bool parseTarget(std::string_view target, std::string& host, std::string& path) {
  host.clear();
  std::string_view rest = target;
  const auto schemeEnd = target.find("://");
  if (!target.empty() && target[0] != '/') {
    if (schemeEnd == std::string_view::npos) return false;
    const std::string_view scheme = target.substr(0, schemeEnd);
    if (!equalsIgnoreCase(scheme, "http") && !equalsIgnoreCase(scheme, "https")) return false;
    rest = target.substr(schemeEnd + 3);
    const auto authEnd = rest.find_first_of("/?#");
    host = std::string(rest.substr(0, authEnd));
    rest = authEnd == std::string_view::npos ? std::string_view("/") : rest.substr(authEnd);
    if (!rest.empty() && rest[0] != '/') rest = "/";  // "http://h?q" has the path "/"
  }
  if (rest.empty() || rest[0] != '/') return false;
  const auto queryStart = rest.find_first_of("?#");
  // The query is cut off before decoding, so an encoded "%3F" stays part of the path.
  return percentDecode(rest.substr(0, queryStart), path);
}

}  // namespace pavenor
