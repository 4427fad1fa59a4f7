#include "app_console/whatsapp_step.hpp"

#include <cstdio>
#include <cstdlib>

#include "app_console/app.hpp"
#include "libs/console.hpp"
#include "libs/whatsapp.hpp"
#include "libs/whatsapp_gateway.hpp"
#include "libs/whatsapp_stop.hpp"

namespace lintas {

namespace {
WhatsappSession session;
}  // namespace

void startWhatsapp() {
  WhatsappHooks hooks;
  hooks.registerHandler = [](tessera::Client& c, std::function<void()> onLoggedOut) {
    RegisterHandler(c, std::move(onLoggedOut), db, config, jalurharga);
  };
  hooks.startDispatcher = [](tessera::Client& c) { ReadMessages(c, db, config.UserTerminal); };
  session.deviceStore = config.DeviceStore;
  session.logLevel = config.LogLevel;
  session.waVersion = config.WAVersion;
  auto r = StartWhatsapp(session, hooks, StopRequested());
  if (!r.ok()) {
    {
      auto l = LockConsole();
      std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    }
    LeavePrompt();
    StopInbound();  // its threads must not be left to the static destructors
    std::fflush(stdout);
    std::exit(1);
  }
}

void stopWhatsapp() {
  LeavePrompt();
  StopGateway();  // the poller ends before the client is disconnected
  // No new messages arrive once disconnected; those already accepted are
  // written while the database is still open (it is closed after this).
  if (session.client && session.client->IsConnected()) session.client->Disconnect();
  StopInbound();
  StopWhatsapp(session);
}

}  // namespace lintas
