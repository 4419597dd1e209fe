#pragma once
// A scripted powercfg for tests of the power steps: /setactive changes what /getactivescheme
// reports, and any command can be made to fail.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "os/os.h"
#include "support/common_values.h"
#include "tuning/power.h"

namespace pavenor::testing {

struct Powercfg {
  std::string active = kBalanced;
  bool highListed = true;
  std::map<std::string, std::expected<ChildResult, Error>> failures;  // by first argument
  std::vector<std::string> setCalls;
  std::function<void()> onSet;  // runs as /setactive takes effect

  std::expected<ChildResult, Error> run(const std::vector<std::string>& args) {
    if (auto f = failures.find(args.at(0)); f != failures.end()) return f->second;
    if (args[0] == "/getactivescheme") {
      return ChildResult{false, 0, "Power Scheme GUID: " + active + "  (Plan)\r\n"};
    }
    if (args[0] == "/list") {
      std::string out = "Existing Power Schemes\r\nPower Scheme GUID: " + std::string(kBalanced);
      if (highListed)
        out += "\r\nPower Scheme GUID: " + std::string(kHighPerformanceGUID) + " (High)";
      return ChildResult{false, 0, out};
    }
    if (onSet) onSet();
    setCalls.push_back(args.at(1));
    active = args[1];
    return ChildResult{false, 0, ""};
  }
};

}  // namespace pavenor::testing
