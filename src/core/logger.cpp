/*
 * Stamps each message and hands it on under one mutex, to the attached sink or else to standard
 * error, so lines from several threads do not mix.
 */
#include "core/logger.h"

#include <cstdio>

#include "core/timefmt.h"

namespace pavenor {

void Logger::attach(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void Logger::log(const std::string& message) {
  std::string line = logStamp(os_.localNow()) + " " + message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  // Once closed, lines are dropped, not sent to standard error.
  if (closed_) return;
  if (sink_) {
    sink_(line);
  } else {
    std::fputs(line.c_str(), stderr);
  }
}

void Logger::close() {
  std::lock_guard lock(mu_);
  sink_ = nullptr;
  closed_ = true;
}

}  // namespace pavenor
