#pragma once
// A fresh folder under the system's temporary directory, removed with everything in it.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace pavenor::testing {

class TempFolder {
 public:
  TempFolder() {
    static std::atomic<unsigned> counter{0};
    const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            ("pavenor-test-" + std::to_string(tick) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // UTF-8, as the OS layer takes paths.
  static std::string utf8(const std::filesystem::path& p) {
    const auto u = p.u8string();
    return std::string(u.begin(), u.end());
  }
  std::string utf8() const { return utf8(path_); }

 private:
  std::filesystem::path path_;
};

}  // namespace pavenor::testing
