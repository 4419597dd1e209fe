#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "os/os.h"

namespace pavenor {

// The program's log: one line per event, prefixed with the local date and time. Lines go to
// the attached file, or to standard error when none could be opened.
class Logger {
 public:
  explicit Logger(Os& os) : os_(os) {}
  void attach(std::function<void(const std::string&)> sink);
  void log(const std::string& message);
  void close();

 private:
  Os& os_;
  std::mutex mu_;
  std::function<void(const std::string&)> sink_;
  bool closed_ = false;
};

}  // namespace pavenor
