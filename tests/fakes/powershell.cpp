// A stand-in for Windows's powershell.exe (the GPU reading), built for both systems and put
// first on PATH by tests (WINEPATH under Wine, where it also hides Wine's own stub).
//
// PAVENOR_FAKE_POWERSHELL names a JSON scenario file, read at every run so a test can change it
// between readings:
//   {"output": "{\"usage3d\":42.46,\"encode\":150}\n", "exit": 0, "delayMs": 0,
//    "log": "path"}                          log default: the scenario path + ".log"
// Every invocation is appended to the log, before any delay, as one JSON object per line,
// {"pid": 1234, "args": ["-NoProfile", ...]}. Unset, or a missing file: no output, status 1.
// Unix paths ("/tmp/...") are accepted on Windows too, through Wine's Z: drive.
#include <chrono>
#include <cstdio>
#include <fstream>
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

int run(const std::vector<std::string>& args) {
  const char* env = std::getenv("PAVENOR_FAKE_POWERSHELL");
  if (!env || !*env) return 1;
  const std::string scenarioPath = localPath(env);
  std::ifstream in(scenarioPath, std::ios::binary);
  if (!in) return 1;
  std::stringstream text;
  text << in.rdbuf();
  const ordered_json scenario = ordered_json::parse(text.str());

  const std::string logPath = scenario.contains("log")
                                  ? localPath(scenario["log"].get<std::string>())
                                  : scenarioPath + ".log";
  const ordered_json line = {{"pid", currentPid()}, {"args", args}};
  std::ofstream(logPath, std::ios::binary | std::ios::app) << line.dump() << "\n";

  const int delayMs = scenario.value("delayMs", 0);
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  const std::string output = scenario.value("output", "");
  std::fwrite(output.data(), 1, output.size(), stdout);
  return scenario.value("exit", 0);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake powershell: bad scenario: %s\n", e.what());
    return 99;
  }
}
