/*
 * Chooses a short Portuguese phrase from the system error code, with a general phrase when the
 * error carries none.
 */
#include "core/write_reason.h"

namespace pavenor {

namespace {

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorDiskQuotaExceeded = 1295;

}  // namespace

std::string plainWriteReason(const Error& e) {
  if (!e.Code) return "falha desconhecida ao gravar o arquivo";
  switch (*e.Code) {
    case kErrorDiskFull:
    case kErrorHandleDiskFull:
    case kErrorDiskQuotaExceeded:
      return "o disco está cheio";
    case kErrorWriteProtect:
      return "o disco ou a pasta só permite leitura";
    case kErrorAccessDenied:
      return "o sistema negou acesso ao arquivo";
    case kErrorFileNotFound:
    case kErrorPathNotFound:
    // The Linux layer reports a missing file or folder with this code.
    case kErrorInvalidParameter:
      return "a pasta do arquivo não existe";
    default:
      // An unlisted code keeps its number, so 32 ends in "nº 32".
      return "erro do sistema nº " + std::to_string(*e.Code);
  }
}

}  // namespace pavenor
