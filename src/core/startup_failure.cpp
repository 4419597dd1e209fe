/*
 * Builds the StartupFailure shown when the automatic start cannot be changed. startupFailure()
 * keeps the system's error and lets reasonFor() choose a sentence from its code, with the system
 * name deciding some wordings; temporaryFolderRefusal() supplies both the error and the sentence
 * itself.
 */
#include "core/startup_failure.h"

namespace pavenor {

namespace {

bool onWindows(const Os& os) {
  return os.systemName() == "windows";
}

// Windows error codes; the Linux layer gives the same ones for the same situations.
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kPathNotFound = 3;

std::string reasonFor(const Os& os, const Error& e) {
  // Without a system code there is nothing to choose from, so the text sends the user to the log.
  if (!e.Code) return "o sistema recusou a operação (detalhes em pavenor.log).";
  switch (*e.Code) {
    case kErrorAccessDenied:
      return onWindows(os) ? "o Windows negou a permissão." : "o sistema negou a permissão.";
    case kErrorDiskFull:
    case kErrorHandleDiskFull:
      return "o disco está cheio.";
    case kErrorWriteProtect:
      return "o disco está protegido contra gravação (somente leitura).";
    case kErrorDirectory:  // a name in the path is not a folder
      return "um item no caminho da pasta de início automático é um arquivo, não uma pasta.";
    case kFileNotFound:
    case kPathNotFound:
    case kErrorInvalidParameter:  // the Linux layer's "no such file or folder"
      // On Windows these three codes leave the switch and get the general sentence: code 3 reads
      // as a missing folder only on the other systems.
      if (!onWindows(os)) return "a pasta de início automático não foi encontrada.";
      break;
    default:
      break;
  }
  return "o sistema recusou a operação (detalhes em pavenor.log).";
}

}  // namespace

StartupFailure startupFailure(const Os& os, Error cause) {
  // Worked out before the return statement moves `cause` away; afterwards its code would be read
  // from a moved-from error.
  std::string reason = reasonFor(os, cause);
  return StartupFailure{std::move(cause), std::move(reason)};
}

StartupFailure temporaryFolderRefusal(const Os& os, const std::string& folder) {
  return StartupFailure{
      Error::text("refused: the program runs from the temporary folder " + folder),
      onWindows(os)
          ? "O programa está numa pasta temporária, que o Windows apaga (foi aberto de "
            "dentro do .zip?). Extraia o pavenor.exe para uma pasta sua e ative de lá."
          : "O programa está numa pasta temporária, que o sistema apaga (foi aberto de "
            "dentro de um arquivo compactado?). Copie-o para uma pasta sua e ative de lá.",
      true};
}

}  // namespace pavenor
