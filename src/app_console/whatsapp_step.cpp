#include "app_console/whatsapp_step.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app_console/app.hpp"
#include "app_console/service_notify.hpp"
#include "app_console/status.hpp"
#include "libs/console.hpp"
#include "libs/gateway_stats.hpp"
#include "libs/qr.hpp"
#include "libs/send_pace.hpp"
#include "libs/whatsapp.hpp"
#include "libs/whatsapp_gateway.hpp"
#include "libs/whatsapp_stop.hpp"
#include "tessera/store/sqlstore/postgres_database.hpp"

namespace lintas {

namespace {
WhatsappSession session;
}  // namespace

void startWhatsapp() {
  WhatsappHooks hooks;
  hooks.registerHandler = [](tessera::Client& c, std::function<void()> onLoggedOut) {
    RegisterHandler(c, std::move(onLoggedOut), db, config, jalurharga);
    trackClient(c);
    ServiceNotifier::Get().Watch(&c);
  };
  hooks.startDispatcher = [](tessera::Client& c) {
    // Checked when the settings were read: a value here parses.
    auto rate = config.SendRate.empty() ? tessera::Result<double>(0.0) : ParseSendRate(config.SendRate);
    ReadMessages(c, db, config.UserTerminal, rate.ok() ? *rate : 0.0);
  };
  session.deviceStore = config.DeviceStore;
  session.logLevel = config.LogLevel;
  session.waVersion = config.WAVersion;
  session.tick = [] { ServiceNotifier::Get().Tick(); };
  GatewayStats::Get().SetDeviceStore(
      config.DeviceStore.empty()
          ? std::filesystem::absolute("wa.db").string() + " (SQLite)"
          : tessera::store::sqlstore::MaskPassword(config.DeviceStore) + " (PostgreSQL)");
  GatewayStats::Get().SetWhatsApp(WaState::Connecting);
  RemoveQRImage(kQRImageFile);  // left by a run that was killed
  auto r = StartWhatsapp(session, hooks, StopRequested());
  if (!r.ok()) {
    {
      auto l = LockConsole();
      std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    }
    LeavePrompt();
    ServiceNotifier::Get().Watch(nullptr);
    untrackClient();
    RemoveQRImage(kQRImageFile);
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
  ServiceNotifier::Get().Watch(nullptr);
  untrackClient();
  RemoveQRImage(kQRImageFile);
  StopWhatsapp(session);
}

}  // namespace lintas
