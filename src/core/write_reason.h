#pragma once
// Why a file could not be written, in plain Portuguese words for the panel. The system's own
// text (often in English, with the path) is for the log.

#include <string>

#include "os/error.h"

namespace pavenor {

std::string plainWriteReason(const Error& e);

}  // namespace pavenor
