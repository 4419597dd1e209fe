#pragma once
// The panel files, compiled into the executable; the program never reads them from disk.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pavenor {

struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};

// Generated at build time from web/.
std::span<const EmbeddedFile> embeddedWebFiles();

// A read-only tree of named files.
class FileTree {
 public:
  explicit FileTree(std::span<const EmbeddedFile> files) : files_(files) {}
  std::optional<std::string_view> read(std::string_view name) const {
    for (const auto& f : files_) {
      if (f.name == name) return f.bytes;
    }
    return std::nullopt;
  }

 private:
  std::span<const EmbeddedFile> files_;
};

}  // namespace pavenor
