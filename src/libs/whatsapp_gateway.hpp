#pragma once
// Plugs the inbound handler and the outbox dispatcher into the WhatsApp
// client, and stops the dispatcher at shutdown.
#include <functional>
#include <memory>
#include <string>

#include "database/db.hpp"
#include "models/config.hpp"
#include "tessera/client.hpp"

namespace lintas {

// Builds the WhatsAppHandler from copies of db, config and jalurharga, with
// the current time as its start, and registers it on client. onLoggedOut is
// called after a logout (the outbox poller is told to end first). Called
// before the client connects, so that no message delivered right after the
// login finds the client without its handler.
void RegisterHandler(tessera::Client& client, std::function<void()> onLoggedOut, std::shared_ptr<DB> db,
                     Config config, std::string jalurharga);

// Starts the outbox poller for client (once per process) and returns at once.
// sendRate: outbox texts per second at most; 0 for no pace.
void ReadMessages(tessera::Client& client, std::shared_ptr<DB> db, const std::string& userTerminal,
                  double sendRate = 0);

// Lets the inbound handler's insert worker write the rows still queued,
// then ends its reply sender. Called at shutdown after the client is
// disconnected and before the database is closed; safe when none runs.
void StopInbound();

// Stops the outbox poller and waits for its sends to end; safe when none
// runs. Called first at shutdown, before the client is disconnected.
void StopGateway();

}  // namespace lintas
