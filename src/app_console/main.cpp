// lintas: joins a WhatsApp account to the database of an IRS top-up server.
// Started in its working directory (.env, wa.db, media): without options at
// a terminal, with --service under a service manager.
#include <malloc.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "app_console/app.hpp"
#include "app_console/options.hpp"
#include "app_console/service_notify.hpp"
#include "app_console/status.hpp"
#include "libs/console.hpp"
#include "libs/whatsapp_stop.hpp"

int main(int argc, char** argv) {
  // Before anything touches the working directory.
  const lintas::Options opts = lintas::ParseOptions(argc, argv);
  switch (opts.mode) {
    case lintas::RunMode::Version:
      std::fputs(lintas::VersionText().c_str(), stdout);
      return 0;
    case lintas::RunMode::Help:
      std::fputs(lintas::UsageText().c_str(), stdout);
      return 0;
    case lintas::RunMode::Usage:
      std::fprintf(stderr, "lintas: opsi tidak dikenal: %s\n%s", opts.bad.c_str(), lintas::UsageText().c_str());
      return lintas::kExitUsage;
    case lintas::RunMode::Console:
    case lintas::RunMode::Service:
      break;
  }
  // Buffers of a megabyte or more (a frame at its size limit, an inflated
  // frame) are mapped on their own and go back to the system as soon as
  // they are freed. Left alone, the allocator raises this threshold after
  // the first such buffer is freed and keeps the later ones in its heap,
  // where a long-running program holds on to them.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  lintas::InitConsole();
  lintas::SetServiceMode(opts.mode == lintas::RunMode::Service);
  lintas::ServiceNotifier::Get().Init();
  // Before any thread starts, so that every thread inherits the blocked
  // SIGINT/SIGTERM/SIGUSR1 and only the watcher receives them.
  lintas::InstallStopSignals(lintas::printStatus);
  lintas::startApp();
  if (lintas::EnterPrompt()) {
    const int status = lintas::ShutdownStatus();
    lintas::shutdown(status);
    return status;
  }
  // Start-up is over: connected, or stopped early at the settings or the
  // database (at a terminal; a service has ended by then).
  lintas::ServiceNotifier::Get().Started();
  if (lintas::ServiceMode()) return lintas::runService();
  return lintas::waitforExit(STDIN_FILENO);
}
