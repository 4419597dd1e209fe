// Pavenor Optimizer: no window, no console; the panel runs in the browser.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/startup.h"

#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // Every DLL loaded from here on (the delay-loaded mswsock.dll included) comes from System32,
  // never from the executable's folder, often Downloads, where a file of that name may wait.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
#endif
  const pavenor::Command command =
      pavenor::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  auto os = pavenor::makeSystemOs();
  // Help, version or an argument not understood: answered, and nothing starts.
  const auto answered = pavenor::answerCommand(*os, command);
  const int status = answered ? *answered : pavenor::run(*os, command.Options);
  std::fflush(nullptr);
  // Threads still running (sampling, abandoned connections) end with the process; nothing is
  // torn down under them.
  std::_Exit(status);
}
