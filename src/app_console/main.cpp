// lintas: joins a WhatsApp account to the database of an IRS top-up server.
// Started without arguments in its working directory (.env, wa.db, media).
#include <iostream>

#include "app_console/app.hpp"
#include "libs/whatsapp_stop.hpp"

int main() {
  // Before any thread starts, so that every thread inherits the blocked
  // SIGINT/SIGTERM and only the watcher receives them.
  lintas::InstallStopSignals(lintas::shutdown);
  lintas::startApp();
  if (lintas::EnterPrompt()) {
    lintas::shutdown();
    return 0;
  }
  return lintas::waitforExit(std::cin);
}
