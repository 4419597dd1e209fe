// Pavenor Optimizer: no window, no console; the panel runs in the browser.
#include <cstdio>
#include <cstdlib>
#include <string_view>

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
  pavenor::RunOptions options;
  // The one argument the program knows; any other is ignored.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == pavenor::kBackgroundArgument) options.Background = true;
  }
  auto os = pavenor::makeSystemOs();
  const int status = pavenor::run(*os, options);
  std::fflush(nullptr);
  // Threads still running (sampling, abandoned connections) end with the process; nothing is
  // torn down under them.
  std::_Exit(status);
}
