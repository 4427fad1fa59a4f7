// The node handler table. Protocol files add their entries here.
#include "tessera/client.hpp"
#include "tessera/pair.hpp"

namespace tessera {

void Client::installNodeHandlers() {
  auto bind = [this](void (Client::*fn)(const binary::Node&)) {
    return [this, fn](const binary::Node& n, uint64_t) { (this->*fn)(n); };
  };
  nodeHandlers["success"] = bind(&Client::handleConnectSuccess);
  nodeHandlers["failure"] = [this](const binary::Node& n, uint64_t epoch) { handleConnectFailure(n, epoch); };
  nodeHandlers["stream:error"] = [this](const binary::Node& n, uint64_t epoch) { handleStreamError(n, epoch); };
  nodeHandlers["iq"] = bind(&Client::handleIQ);
  nodeHandlers["ib"] = bind(&Client::handleIB);
  installMessagingHandlers();
  installPairHandlers(*this);
  // "message", "appdata", "receipt", "notification", "call", "chatstate" and
  // "presence" are added by the messaging files; "pair-device" and
  // "pair-success" (iqHandlers) by pairing.
}

}  // namespace tessera
