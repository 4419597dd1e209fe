#include <filesystem>
#include <system_error>

#include "os/os.h"

namespace pavenor {

std::expected<std::vector<std::string>, Error> Os::listFiles(const std::string& path) {
  namespace fs = std::filesystem;
  // Paths are UTF-8 throughout the program; on Windows the library converts from UTF-8 only
  // when told the text is UTF-8.
  const fs::path dir(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(Error::text("list " + path + ": " + ec.message()));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::u8string name = it->path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  if (ec) return std::unexpected(Error::text("list " + path + ": " + ec.message()));
  return names;
}

}  // namespace pavenor
