#include "app/panel_browser.h"

#include <cstdio>

namespace pavenor {

std::string panelNotOpenedNotice(const std::string& url) {
  return "Não foi possível abrir o navegador. Abra o painel em " + url;
}

void showPanel(Os& os, const std::shared_ptr<Logger>& log, const std::string& url,
               bool background) {
  std::printf("Pavenor Optimizer: painel em %s\n", url.c_str());
  std::fflush(stdout);
  if (background) return;
  auto onFailure = [&os, log, url](int code) {
    log->log("failed to launch browser, ShellExecute code=" + std::to_string(code));
    // That line stays as it is; the address goes on a line of its own.
    log->log("browser not opened; panel at " + url);
    os.trayNotify(panelNotOpenedNotice(url));
  };
  if (!os.elevatedAboveDesktop()) {
    os.openBrowser(url, std::move(onFailure));
    return;
  }
  // An elevated launch would start an elevated browser, in which every site visited runs with
  // administrator rights.
  if (auto opened = os.openBrowserAsDesktop(url, std::move(onFailure)); !opened) {
    log->log("running elevated, browser not opened (" + opened.error().Message + "); panel at " +
             url);
    os.trayNotify(panelNotOpenedNotice(url));
  }
}

}  // namespace pavenor
