/*
 * Writes text by its length, so embedded NULs pass, and flushes at once.
 */
#include <cstdio>

#include "os/os.h"

namespace pavenor {

void Os::writeStandard(const std::string& text, bool toError) {
  std::FILE* stream = toError ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace pavenor
