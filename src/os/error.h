#pragma once
// The program's error value: a user-facing text and, when it stems from a system call, the
// system's error code beneath it (Windows numbering on both systems), so that callers can test
// for access denied by code instead of by text.

#include <cstdint>
#include <optional>
#include <string>

namespace pavenor {

inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorWriteProtect = 19;
inline constexpr uint32_t kErrorHandleDiskFull = 39;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorDirectory = 267;

struct Error {
  std::string Message;
  std::optional<uint32_t> Code;  // the system error this one stems from, if any

  static Error text(std::string message) { return Error{std::move(message), std::nullopt}; }
  static Error system(uint32_t code, std::string message) {
    return Error{std::move(message), code};
  }
  // A new error whose text puts `prefix` before this one's; the system code stays beneath.
  Error wrap(const std::string& prefix) const { return Error{prefix + Message, Code}; }
  bool isAccessDenied() const { return Code == kErrorAccessDenied; }
};

}  // namespace pavenor
