#pragma once
// Process environment for tests that start real children: set a variable for the length of a
// scope, and find the fake system tools built for this target.

#include <cstdlib>
#include <optional>
#include <string>

namespace pavenor::testing {

inline void setVariable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // Through the C runtime, which also updates the process environment children inherit.
  _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

inline std::optional<std::string> variable(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Sets `name` to `value` until destroyed, then puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), old_(variable(name_)) {
    setVariable(name_, value);
  }
  ~ScopedVariable() { setVariable(name_, old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline constexpr char kPathListSeparator =
#ifdef _WIN32
    ';';
#else
    ':';
#endif

// A path of the build machine as this program sees it: under Wine, Unix paths live on Z:.
inline std::string hostPath(std::string path) {
#ifdef _WIN32
  if (path.starts_with('/')) {
    for (char& ch : path) {
      if (ch == '/') ch = '\\';
    }
    path = "Z:" + path;
  }
#endif
  return path;
}

// The folder holding the fake powercfg.exe and friends, or empty when they were not built.
inline std::string fakesDir() {
#ifdef PAVENOR_FAKES_DIR
  return hostPath(PAVENOR_FAKES_DIR);
#else
  return "";
#endif
}

}  // namespace pavenor::testing
