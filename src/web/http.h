#pragma once
// Transport-free request and reply, so that routing and endpoints are testable without sockets.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pavenor {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool equalsIgnoreCase(std::string_view a, std::string_view b);

inline constexpr size_t kBodyKeepLimit = 4096;  // the most of a body any endpoint reads

struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // decoded path of the target, without the query
  std::string host;    // the Host header, or the authority of an absolute-form target
  HeaderList headers;  // in arrival order
  std::string body;    // the first kBodyKeepLimit bytes of the body at most

  // First value of a header, name matched without regard to letter case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;
  std::string body;

  // Sets a header, replacing every earlier value of it.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  std::optional<std::string_view> header(std::string_view name) const;
};

using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

// Splits a request target into host (absolute form only), decoded path and query.
// Returns false for a target that is not a valid origin- or absolute-form address.
bool parseTarget(std::string_view target, std::string& host, std::string& path);

}  // namespace pavenor
