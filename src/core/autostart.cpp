#include "core/autostart.h"

#include <string_view>

namespace pavenor {

namespace {

bool onWindows(const Os& os) {
  return os.systemName() == "windows";
}

// One Exec argument in double quotes: inside them `"`, `` ` ``, `$` and `\` take a backslash;
// then the value's own escaping doubles every backslash, and `%` is doubled as field codes
// demand.
std::expected<std::string, Error> quotedExecArgument(std::string_view arg) {
  std::string out = "\"";
  for (const char ch : arg) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7f) {
      return std::unexpected(Error::text("the program's path holds a control character"));
    }
    if (ch == '"' || ch == '`' || ch == '$') {
      out += "\\\\";
    } else if (ch == '\\') {
      out += "\\\\\\";
    } else if (ch == '%') {
      out += '%';
    }
    out += ch;
  }
  return out + "\"";
}

std::expected<std::string, Error> execLine(const std::string& exe) {
  const auto quoted = quotedExecArgument(exe);
  if (!quoted) return std::unexpected(quoted.error());
  return "Exec=" + *quoted + " " + kBackgroundArgument;
}

std::expected<std::string, Error> desktopPath(const Os& os) {
  const auto folder = autostartFolder(os);
  if (!folder) return std::unexpected(folder.error());
  return *folder + "/" + kDesktopFileName;
}

// The file's lines hold exactly `exec`, and no line hides the entry.
bool entryRuns(std::string_view text, std::string_view exec) {
  bool found = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == exec) found = true;
    if (line == "Hidden=true") return false;
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return found;
}

}  // namespace

std::string runCommand(const std::string& exe) {
  return "\"" + exe + "\" " + kBackgroundArgument;
}

std::expected<std::string, Error> desktopEntry(const std::string& exe) {
  const auto exec = execLine(exe);
  if (!exec) return std::unexpected(exec.error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Pavenor Optimizer\n"
         "Comment=Inicia com a sessão, sem abrir o navegador\n" +
         *exec +
         "\n"
         "Terminal=false\n";
}

std::expected<std::string, Error> autostartFolder(const Os& os) {
  const std::string config = os.env("XDG_CONFIG_HOME");
  if (config.starts_with('/')) return config + "/autostart";
  const std::string home = os.env("HOME");
  if (!home.starts_with('/')) {
    return std::unexpected(Error::text("neither XDG_CONFIG_HOME nor HOME is an absolute path"));
  }
  return home + "/.config/autostart";
}

std::expected<bool, Error> startsWithSession(Os& os) {
  const auto exe = os.executablePath();
  if (!exe) return std::unexpected(exe.error());
  if (onWindows(os)) {
    const auto value = os.readRunValue(kRunValueName);
    if (!value) return std::unexpected(value.error());
    return *value && **value == runCommand(*exe);
  }
  const auto path = desktopPath(os);
  if (!path) return std::unexpected(path.error());
  const auto exec = execLine(*exe);
  const auto text = os.readFile(*path);
  return exec && text && entryRuns(*text, *exec);
}

std::expected<void, Error> setStartWithSession(Os& os, bool enabled) {
  if (onWindows(os)) {
    if (!enabled) return os.removeRunValue(kRunValueName);
    const auto exe = os.executablePath();
    if (!exe) return std::unexpected(exe.error());
    return os.writeRunValue(kRunValueName, runCommand(*exe));
  }
  const auto path = desktopPath(os);
  if (!path) return std::unexpected(path.error());
  if (!enabled) return os.removeFile(*path);
  const auto exe = os.executablePath();
  if (!exe) return std::unexpected(exe.error());
  const auto entry = desktopEntry(*exe);
  if (!entry) return std::unexpected(entry.error());
  if (auto made = os.createDirectories(*autostartFolder(os)); !made) return made;
  return writeFileWhole(os, *path, *entry);
}

}  // namespace pavenor
