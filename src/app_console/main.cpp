// lintas: joins a WhatsApp account to the database of an IRS top-up server.
// Started without arguments in its working directory (.env, wa.db, media).
#include <malloc.h>

#include <unistd.h>

#include "app_console/app.hpp"
#include "app_console/status.hpp"
#include "libs/whatsapp_stop.hpp"

int main() {
  // Buffers of a megabyte or more (a frame at its size limit, an inflated
  // frame) are mapped on their own and go back to the system as soon as
  // they are freed. Left alone, the allocator raises this threshold after
  // the first such buffer is freed and keeps the later ones in its heap,
  // where a long-running program holds on to them.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Before any thread starts, so that every thread inherits the blocked
  // SIGINT/SIGTERM/SIGUSR1 and only the watcher receives them.
  lintas::InstallStopSignals(lintas::printStatus);
  lintas::startApp();
  if (lintas::EnterPrompt()) {
    const int status = lintas::ShutdownStatus();
    lintas::shutdown(status);
    return status;
  }
  return lintas::waitforExit(STDIN_FILENO);
}
