// Pavenor Optimizer: no window, no console, no command line; the panel runs in the browser.
#include <cstdio>
#include <cstdlib>

#include "app/startup.h"

int main() {
  auto os = pavenor::makeSystemOs();
  const int status = pavenor::run(*os);
  std::fflush(nullptr);
  // Threads still running (sampling, abandoned connections) end with the process; nothing is
  // torn down under them.
  std::_Exit(status);
}
