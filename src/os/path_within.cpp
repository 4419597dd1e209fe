/*
 * Compares the prefix case-sensitively, then requires a separator at its end: /a/b is within /a,
 * /ab is not.
 */
#include <string_view>

#include "os/os.h"

namespace pavenor {

bool Os::pathWithin(const std::string& path, const std::string& folder) const {
  const char sep = pathSeparator();
  std::string_view f = folder;
  while (f.size() > 1 && f.back() == sep) f.remove_suffix(1);
  if (f.empty() || !std::string_view(path).starts_with(f)) return false;
  return path.size() == f.size() || f.back() == sep || path[f.size()] == sep;
}

}  // namespace pavenor
