#pragma once
// What each alert says: what happened, with its figures in the Brazilian way (decimal comma),
// and what to do.

#include <string>

#include "guardian/alert.h"

namespace pavenor {

// `value` with `decimals` decimals and a decimal comma: 6.14 → "6,1".
std::string decimalComma(double value, int decimals);

std::string cpuAlertText(double percent);
std::string memoryAlertText(double percent);
std::string encoderAlertText(double percent);
std::string uploadAlertText(double mbps, double median);
std::string retransmitAlertText(double percent);
std::string wifiAlertText();

// A raise or a clear as a live's record tells it: the alert's text, or that it ended.
std::string alertEventText(const Alert& a);

}  // namespace pavenor
