/*
 * Builds the text that starts the program with the session, and later reads that text back to tell
 * whether the registration still holds. Each system has a writer and a matcher that must agree:
 * runCommand with runsProgram for the Run value, execLine with entryRuns for the desktop file.
 * Nothing is cached, so both public operations ask the system on every call. Most errors leave
 * through startupFailure; the home folder and the control characters bring their own fixed
 * reasons.
 */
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
    // A line break in the path would end the Exec line early and start another key. Bytes from
    // 0x80 up pass, so UTF-8 paths are kept as they are.
    if (byte < 0x20 || byte == 0x7f) {
      return std::unexpected(Error::text("the program's path holds a control character"));
    }
    if (ch == '"' || ch == '`' || ch == '$') {
      // Two backslashes here and the character itself below: `/a$b` becomes `"/a\\$b"`.
      out += "\\\\";
    } else if (ch == '\\') {
      // Three here plus the one appended below make four: one doubling for the quotes, another for
      // the value's escaping.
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

std::expected<std::string, StartupFailure> desktopPath(const Os& os) {
  const auto folder = autostartFolder(os);
  if (!folder) return std::unexpected(StartupFailure{folder.error(), kNoHomeReason});
  return *folder + "/" + kDesktopFileName;
}

// The Run value runs `exe` with the argument: the path in double quotes, compared as the system
// compares file names, then the argument exactly as the program reads it.
bool runsProgram(const Os& os, std::string_view value, const std::string& exe) {
  // For `"C:\a.exe" --background` the tail is 14 characters and the value 23, which leaves 8 for
  // the path. The length test asks for one character more than the tail, so that the opening quote
  // cannot also be the closing one.
  const std::string tail = std::string("\" ") + kBackgroundArgument;
  if (value.size() < 1 + tail.size() || !value.starts_with('"') || !value.ends_with(tail)) {
    return false;
  }
  const std::string_view path = value.substr(1, value.size() - 1 - tail.size());
  // A further quote means the value holds more than one quoted part, so it is not the command
  // runCommand writes.
  return path.find('"') == std::string_view::npos && os.samePath(std::string(path), exe);
}

// Disabled in Task Manager or Settings: the low bit of the first byte.
bool disabled(const std::vector<uint8_t>& approval) {
  // A first byte of 2 reads as enabled and 3 as disabled; an empty value counts as enabled.
  return !approval.empty() && (approval[0] & 1) != 0;
}

// The file's lines hold exactly `exec`, and no line hides the entry.
bool entryRuns(std::string_view text, std::string_view exec) {
  bool found = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The search goes on after a match, because a later Hidden=true still turns the answer to
    // false.
    if (line == exec) found = true;
    if (line == "Hidden=true") return false;
    // The last line may lack its line break. Without the test, npos + 1 would wrap to 0 and the
    // loop would read the same text for ever.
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

std::expected<bool, StartupFailure> startsWithSession(Os& os) {
  const auto exe = os.executablePath();
  if (!exe) return std::unexpected(startupFailure(os, exe.error()));
  if (onWindows(os)) {
    const auto value = os.readRunValue(kRunValueName);
    if (!value) return std::unexpected(startupFailure(os, value.error()));
    // An entry that runs another program gives false before the approval is read, since approval
    // matters only for our own command.
    if (!*value || !runsProgram(os, **value, *exe)) return false;
    const auto approval = os.readRunApproval(kRunValueName);
    if (!approval) return std::unexpected(startupFailure(os, approval.error()));
    return !(*approval && disabled(**approval));
  }
  const auto path = desktopPath(os);
  if (!path) return std::unexpected(path.error());
  const auto exec = execLine(*exe);
  const auto text = os.readFile(*path);
  // A missing or unreadable file, or a path no Exec line can hold, means not registered rather
  // than an error.
  return exec && text && entryRuns(*text, *exec);
}

std::expected<void, StartupFailure> setStartWithSession(Os& os, bool enabled) {
  const auto fail = [&os](const Error& e) { return std::unexpected(startupFailure(os, e)); };
  std::string exe;
  // Only registering needs the executable's path. Removal skips the lookup and the temporary
  // folder test, so it works wherever the program lies.
  if (enabled) {
    const auto path = os.executablePath();
    if (!path) return fail(path.error());
    for (const std::string& folder : os.temporaryFolders()) {
      if (os.pathWithin(*path, folder)) return std::unexpected(temporaryFolderRefusal(os, folder));
    }
    exe = *path;
  }
  if (onWindows(os)) {
    if (!enabled) {
      if (auto removed = os.removeRunValue(kRunValueName); !removed) return fail(removed.error());
      return {};
    }
    if (auto written = os.writeRunValue(kRunValueName, runCommand(exe)); !written) {
      return fail(written.error());
    }
    const auto approval = os.readRunApproval(kRunValueName);
    if (!approval) return fail(approval.error());
    // An absent approval, or one with its low bit clear, is left as the system wrote it.
    if (*approval && disabled(**approval)) {
      if (auto approved = os.writeRunApproval(kRunValueName, kRunApprovalEnabled); !approved) {
        return fail(approved.error());
      }
    }
    return {};
  }
  const auto path = desktopPath(os);
  if (!path) return std::unexpected(path.error());
  if (!enabled) {
    if (auto removed = os.removeFile(*path); !removed) return fail(removed.error());
    return {};
  }
  const auto entry = desktopEntry(exe);
  // A control character is the only thing desktopEntry refuses, hence the fixed reason.
  if (!entry) return std::unexpected(StartupFailure{entry.error(), kControlCharacterReason});
  // desktopPath has just succeeded through this same function, which is why the result is
  // dereferenced untested. The folder must exist before the file is written into it.
  if (auto made = os.createDirectories(*autostartFolder(os)); !made) return fail(made.error());
  if (auto written = writeFileWhole(os, *path, *entry); !written) return fail(written.error());
  return {};
}

}  // namespace pavenor
