#pragma once
// Showing the panel: its address printed, and the user's browser opened on it, never with the
// program's administrator rights.

#include <memory>
#include <string>

#include "core/logger.h"
#include "os/os.h"

namespace pavenor {

// What the notification icon says when the browser could not be opened on the panel.
std::string panelNotOpenedNotice(const std::string& url);

// Prints the address and opens the browser on it. Elevated above the user's desktop, the
// program hands the address to the desktop's own shell, so that the browser runs with the
// user's ordinary rights; when that shell cannot be reached it opens no browser and logs the
// address instead. Whenever the browser cannot be opened, the log and the icon show the address.
// The browser launcher may report a failure after the caller is gone, so the report keeps the log
// alive. Started with the session (`background`), the address is only printed.
void showPanel(Os& os, const std::shared_ptr<Logger>& log, const std::string& url,
               bool background = false);

}  // namespace pavenor
