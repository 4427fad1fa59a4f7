/*
 * Feeds GatewayStats from a WhatsApp client and prints its snapshot. Changes of state arrive as
 * events and are stored by the handler, while the account, push name and sends in flight are read
 * on demand through a callback holding a raw pointer to the client.
 */
#include "app_console/status.hpp"

#include <cstdio>

#include "libs/console.hpp"
#include "libs/gateway_stats.hpp"
#include "libs/whatsapp_handler.hpp"

namespace lintas {

void printStatus() {
  PrintBlock(FormatStatus(GatewayStats::Get().Snapshot()));
}

void trackClient(tessera::Client& client) {
  namespace ev = tessera::events;
  tessera::Client* c = &client;
  GatewayStats::Get().SetLiveSource([c] {
    GatewayStats::Live live;
    if (c->Store) {
      // Without a store or a stored ID the account keeps its default value.
      if (auto id = c->Store->GetID()) live.account = id->User;
      live.pushName = c->Store->GetPushName();
    }
    live.sendsAwaitingAck = static_cast<int64_t>(c->SendsInFlight());
    // Atomics only: the block never waits for a connect under way.
    live.connected = c->ConnectionUp() && c->IsLoggedIn();
    return live;
  });
  client.AddEventHandler([](const ev::EventPtr& evt) {
    if (!evt) return;
    auto& stats = GatewayStats::Get();
    if (ev::As<ev::Connected>(evt)) {
      stats.SetWhatsApp(WaState::Connected);
    } else if (ev::As<ev::Disconnected>(evt)) {
      stats.Disconnected();
    } else if (ev::As<ev::LoggedOut>(evt)) {
      stats.SetWhatsApp(WaState::LoggedOut);
      stats.RecordError("WhatsApp: logout");
    } else if (std::string why = QuietReason(*evt); !why.empty()) {
      stats.RecordError("WhatsApp: " + why);
    }
  });
  // Logged in before the handler was there: no Connected event follows.
  if (client.IsConnected() && client.IsLoggedIn()) GatewayStats::Get().SetWhatsApp(WaState::Connected);
}

// Replaces the callback that holds the raw client pointer. The event handler stays registered, but
// it captures nothing and touches only GatewayStats.
void untrackClient() { GatewayStats::Get().SetLiveSource(nullptr); }

}  // namespace lintas
