// A stand-in for Windows's powercfg.exe, built for both systems and put first on PATH by tests.
//
// PAVENOR_FAKE_POWERCFG names a JSON scenario file (absent or unset: a stock system, no log):
//   {
//     "active": "381b4222-...",              active plan; /setactive rewrites it in the file
//     "plans": [{"guid": "...", "name": "Balanced"}, ...],
//     "exit": 0, "delayMs": 0,               for every command
//     "commands": {"/getactivescheme": {"exit": 1, "delayMs": 7000, "output": "raw text"}},
//     "log": "path"                          default: the scenario path + ".log"
//   }
// Every invocation is appended to the log, before any delay, as one JSON object per line,
// {"pid": 1234, "args": ["/setactive", "..."]}, so tests can tell exactly what ran (and that
// nothing did), and whether a process that outlived its limit is gone.
// Unix paths ("/tmp/...") are accepted on Windows too, through Wine's Z: drive.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture_util.h"

using nlohmann::ordered_json;

namespace {

using fixture::currentPid;
using fixture::localPath;

std::string lower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

ordered_json stockSystem() {
  return ordered_json{
      {"active", "381b4222-f694-41f0-9685-ff5bb260df2e"},
      {"plans",
       ordered_json::array(
           {{{"guid", "381b4222-f694-41f0-9685-ff5bb260df2e"}, {"name", "Balanced"}},
            {{"guid", "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c"}, {"name", "High performance"}},
            {{"guid", "a1841308-3541-4fab-bc81-f71556f20b4a"}, {"name", "Power saver"}}})}};
}

// A member of the command's own settings, else of the scenario, else `fallback`.
template <class T>
T setting(const ordered_json& scenario, const ordered_json& own, const char* key, T fallback) {
  if (own.is_object() && own.contains(key)) return own[key].get<T>();
  if (scenario.contains(key)) return scenario[key].get<T>();
  return fallback;
}

std::string planName(const ordered_json& scenario, const std::string& guid) {
  for (const auto& plan : scenario.value("plans", ordered_json::array())) {
    if (lower(plan.value("guid", "")) == lower(guid)) return plan.value("name", "");
  }
  return "";
}

}  // namespace

int run(const std::vector<std::string>& args) {
  const char* env = std::getenv("PAVENOR_FAKE_POWERCFG");
  const std::string scenarioPath = env && *env ? localPath(env) : "";

  ordered_json scenario = stockSystem();
  if (!scenarioPath.empty()) {
    std::ifstream in(scenarioPath, std::ios::binary);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      scenario = ordered_json::parse(text.str());
      if (!scenario.contains("plans")) scenario["plans"] = stockSystem()["plans"];
      if (!scenario.contains("active")) scenario["active"] = stockSystem()["active"];
    }
    const std::string logPath = scenario.contains("log")
                                    ? localPath(scenario["log"].get<std::string>())
                                    : scenarioPath + ".log";
    const ordered_json line = {{"pid", currentPid()}, {"args", args}};
    std::ofstream(logPath, std::ios::binary | std::ios::app) << line.dump() << "\n";
  }

  const std::string command = args.empty() ? "" : lower(args[0]);
  const ordered_json own =
      scenario.value("commands", ordered_json::object()).value(command, ordered_json());
  const int delayMs = setting(scenario, own, "delayMs", 0);
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));

  int status = setting(scenario, own, "exit", 0);
  std::string output;
  const std::string active = scenario["active"].get<std::string>();
  if (command == "/getactivescheme" && args.size() == 1) {
    output = "Power Scheme GUID: " + active + "  (" + planName(scenario, active) + ")\n";
  } else if (command == "/list" && args.size() == 1) {
    output = "\nExisting Power Schemes (* Active)\n-----------------------------------\n";
    for (const auto& plan : scenario["plans"]) {
      const std::string guid = plan.value("guid", "");
      output += "Power Scheme GUID: " + guid + "  (" + plan.value("name", "") + ")" +
                (lower(guid) == lower(active) ? " *" : "") + "\n";
    }
  } else if (command == "/setactive" && args.size() == 2 && !planName(scenario, args[1]).empty()) {
    if (status == 0 && !scenarioPath.empty()) {
      scenario["active"] = lower(args[1]);
      fixture::replaceWith(scenarioPath, scenario.dump(2));
    }
  } else {
    output = "Invalid Parameters -- try \"/?\" for help\n";
    if (status == 0) status = 1;
  }
  if (own.is_object() && own.contains("output")) output = own["output"].get<std::string>();
  std::fwrite(output.data(), 1, output.size(), stdout);
  return status;
}

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake powercfg: bad scenario: %s\n", e.what());
    return 99;
  }
}
