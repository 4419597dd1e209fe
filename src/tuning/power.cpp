/*
 * Drives powercfg.exe and reads plans out of its text. Every call goes through commandPower, which
 * turns a timeout, a failed start or a non-zero exit into an error. Plans are recognised by the
 * shape of their GUID, so the words printed around it do not matter.
 */
#include "tuning/power.h"

#include <cstdint>

namespace pavenor {

namespace {

constexpr std::string_view kGUIDShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";

bool isHex(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// The caller must leave at least 36 characters from pos on, as the index is not checked here.
bool guidAt(std::string_view text, size_t pos) {
  for (size_t i = 0; i < kGUIDShape.size(); ++i) {
    const char ch = text[pos + i];
    if (kGUIDShape[i] == '-' ? ch != '-' : !isHex(ch)) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace

size_t findPowerGUID(std::string_view text) {
  if (text.size() < kGUIDShape.size()) return std::string_view::npos;
  // The last start tried is size minus 36: a text of 40 characters is tested at offsets 0 to 4.
  for (size_t pos = 0; pos + kGUIDShape.size() <= text.size(); ++pos) {
    if (guidAt(text, pos)) return pos;
  }
  return std::string_view::npos;
}

std::expected<std::string, Error> commandPower(Os& os, const std::vector<std::string>& args) {
  // Timed here as well as by runChild, so a run that returns late without its TimedOut flag is
  // still refused.
  const auto began = os.monotonicNow();
  auto run = os.runChild("powercfg.exe", args, kPowerLimit);
  // The limit is checked first: a run that outlived it counts as timed out whatever it gave.
  if ((run && run->TimedOut) || os.monotonicNow() - began >= kPowerLimit) {
    return std::unexpected(Error::text("context deadline exceeded"));
  }
  if (!run) return std::unexpected(run.error().wrap("powercfg: "));
  if (run->ExitStatus != 0) {
    // Windows exit codes are unsigned 32-bit values (0xC0000005 and the like).
    return std::unexpected(Error::text("powercfg: exit status " +
                                       std::to_string(static_cast<uint32_t>(run->ExitStatus))));
  }
  return std::move(run->Output);
}

std::expected<std::string, Error> currentPowerGUID(Os& os) {
  auto output = commandPower(os, {"/getactivescheme"});
  if (!output) return std::unexpected(output.error());
  const size_t pos = findPowerGUID(*output);
  if (pos == std::string::npos) {
    return std::unexpected(Error::text("plano de energia ativo não encontrado"));
  }
  // Lower case gives one spelling for comparisons, such as with kHighPerformanceGUID, which is
  // written that way.
  return lower(std::string_view(*output).substr(pos, kGUIDShape.size()));
}

bool highPlanAvailable(Os& os) {
  const auto output = commandPower(os, {"/list"});
  return output && lower(*output).find(kHighPerformanceGUID) != std::string::npos;
}

// With the length fixed at 36, a match can only start at offset 0, so the two tests together mean
// that the whole string is one GUID.
std::expected<void, Error> setPowerGUID(Os& os, const std::string& guid) {
  // Keeps anything but a single GUID (say, an edited journal file) off the command line.
  if (guid.size() != kGUIDShape.size() || findPowerGUID(guid) == std::string::npos) {
    return std::unexpected(Error::text("identificador de plano inválido"));
  }
  auto output = commandPower(os, {"/setactive", guid});
  if (!output) return std::unexpected(output.error());
  return {};
}

}  // namespace pavenor
