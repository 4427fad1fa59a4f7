// Acknowledgements of received nodes, delivery receipts for handled
// messages, and receipts arriving from peers.
#include "tessera/client.hpp"
#include "tessera/receiptnodes.hpp"

namespace tessera {

namespace {

OwnIdentity ownIdentity(const store::Device& dev) { return OwnIdentity{dev.GetID(), dev.GetLID()}; }

}  // namespace

void Client::installMessagingHandlers() {
  // Adapts a member function to the handler signature and drops the number that comes with the
  // node. The lambda holds a bare this, so a handler must not be called once the client is gone.
  auto bind = [this](void (Client::*fn)(const binary::Node&)) {
    return [this, fn](const binary::Node& n, uint64_t) { (this->*fn)(n); };
  };
  nodeHandlers["message"] = bind(&Client::handleEncryptedMessage);
  nodeHandlers["appdata"] = bind(&Client::handleEncryptedMessage);
  nodeHandlers["receipt"] = bind(&Client::handleReceipt);
  nodeHandlers["notification"] = bind(&Client::handleNotification);
}

void Client::sendAck(const binary::Node& node) {
  if (auto err = sendNode(buildAck(node))) {
    std::string id;
    if (auto it = node.Attrs.find("id"); it != node.Attrs.end()) id = it->second.DefaultText();
    Log->Warnf("Failed to send acknowledgement for {} {}: {}", node.Tag, id, format_as(err));
  }
}

// The caller must call the returned function when its work is done. With SynchronousAck that call
// sends the ack, from a copy of the node; otherwise the ack is already on its way and the call
// does nothing.
std::function<void()> Client::maybeDeferredAck(const binary::Node& node) {
  if (SynchronousAck.load()) {
    return [this, node] { sendAck(node); };
  }
  // The task carries the small ack node only, not a copy of the whole
  // (possibly large) node it answers.
  std::string id;
  if (auto it = node.Attrs.find("id"); it != node.Attrs.end()) id = it->second.DefaultText();
  auto send = [this, ack = buildAck(node), tag = node.Tag, id = std::move(id)] {
    if (auto err = sendNode(ack)) Log->Warnf("Failed to send acknowledgement for {} {}: {}", tag, id, format_as(err));
  };
  // If the task is not accepted, the ack is sent right here. That is why send is not moved into
  // goShort.
  if (!goShort(send)) send();
  return [] {};
}

void Client::sendMessageReceipt(const events::MessageInfo& info) {
  if (auto err = sendNode(buildMessageReceipt(info, sendActiveReceipts.load()))) {
    Log->Warnf("Failed to send receipt for {}: {}", info.ID, format_as(err));
  }
}

void Client::handleReceipt(const binary::Node& node) {
  auto ack = maybeDeferredAck(node);
  auto parsed = parseReceipt(node, ownIdentity(*Store), *Log);
  // A receipt that cannot be parsed is logged and still acknowledged below, since both results are
  // then empty and control runs on to ack().
  if (parsed.err) Log->Warnf("Failed to parse receipt: {}", format_as(parsed.err));
  for (auto& grouped : parsed.grouped) {
    events::EventPtr evt = grouped;
    dispatchEventAsync(std::move(evt));
  }
  if (parsed.receipt) {
    if (parsed.receipt->Type == "retry") {
      auto receipt = parsed.receipt;
      // The task may outlive this call, so it holds the receipt by shared pointer and its own copy
      // of the node. MessageIDs.front() exists because parseReceipt puts the node's own id there
      // first.
      goShort([this, receipt, node] {
        if (auto err = handleRetryReceipt(Context::Background(), *receipt, node)) {
          Log->Errorf("Failed to handle retry receipt for {}/{} from {}: {}", receipt->Chat.String(),
                      receipt->MessageIDs.front(), receipt->Sender.String(), format_as(err));
        }
      });
    }
    dispatchEvent(parsed.receipt);
  }
  // Comes last so that a synchronous ack goes out after dispatchEvent has returned. A retry task
  // may still be running by then.
  ack();
}

}  // namespace tessera
