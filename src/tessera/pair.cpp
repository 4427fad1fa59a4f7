/*
 * Links this device to an account, from showing QR codes to confirming the pairing. GetQRChannel
 * registers an event handler that feeds the channel; handlePairDevice later dispatches the QR
 * event with the codes. Once pair-success arrives, handlePairSuccess reads its fields and runs
 * handlePair on a separate task, then dispatches PairSuccess or PairError according to the result.
 * The client's store links the steps: the AdvSecretKey put into the codes is the key that
 * handlePair checks the HMAC with.
 */
#include "tessera/pair.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "tessera/client.hpp"
#include "tessera/pair_adv.hpp"
#include "tessera/store/store.hpp"

namespace tessera {

using binary::Node;

namespace {

// Waits through the client's sleeper, so tests that shorten the client's
// waits shorten the codes' validity too.
class clientQRTimer final : public QRTimer {
 public:
  explicit clientQRTimer(std::function<void(Duration, const Context&)> sleep) : sleep_(std::move(sleep)) {}
  void Sleep(Duration d, const Context& ctx) override { sleep_(d, ctx); }

 private:
  std::function<void(Duration, const Context&)> sleep_;
};

// A failed send is only logged, so the caller can still return the error that made it refuse the
// pairing.
void sendPairError(Client& cli, const std::string& id, int code, const std::string& text) {
  if (auto err = cli.sendNode(pairErrorNode(id, code, text))) {
    cli.Log->Errorf("Failed to send pair error node: {}", err.Message());
  }
}

}  // namespace

Node pairErrorNode(const std::string& reqID, int code, const std::string& text) {
  return Node("iq", {{"to", types::ServerJID}, {"type", "error"}, {"id", reqID}},
              binary::Value::Nodes{Node("error", {{"code", code}, {"text", text}})});
}

Result<QRChannel> GetQRChannel(Client* cli, const Context& ctx) {
  if (!cli) return ErrClientIsNil;
  if (cli->IsConnected()) return ErrQRAlreadyConnected;
  if (cli->Store->ID) return ErrQRStoreContainsID;

  // The handler's id is known only after registering it, and the channel
  // needs it to remove itself.
  auto handlerID = std::make_shared<std::atomic<uint32_t>>(0);
  qrChannel::Host host;
  host.disconnect = [cli] { cli->Disconnect(); };
  // The id is loaded when the handler is removed, not when this lambda is built, since at this
  // point it is still 0.
  host.removeHandler = [cli, handlerID] { cli->RemoveEventHandler(handlerID->load()); };
  host.go = [cli](std::function<void()> fn) { cli->go(std::move(fn)); };
  std::shared_ptr<QRTimer> timer = SystemQRTimer();
  if (cli->Timing.Sleep) timer = std::make_shared<clientQRTimer>(cli->Timing.Sleep);

  auto ch = qrChannel::New(ctx, cli->Log, std::move(host), std::move(timer));
  // The handler holds its own reference to ch, so the channel stays alive while it is registered,
  // even after this function returns.
  handlerID->store(cli->AddEventHandler([ch](const events::EventPtr& evt) {
    if (evt) ch->handleEvent(*evt);
  }));
  return ch->Output();
}

void installPairHandlers(Client& cli) {
  cli.iqHandlers["pair-device"] = [&cli](const Node& n) { handlePairDevice(cli, n); };
  cli.iqHandlers["pair-success"] = [&cli](const Node& n) { handlePairSuccess(cli, n); };
}

// Acknowledges the request before building the codes, copying its from and id into the reply and
// leaving out whichever is absent. A failed acknowledgement is logged and the codes are dispatched
// all the same.
void handlePairDevice(Client& cli, const Node& node) {
  const Node& pairDevice = node.GetChildByTag("pair-device");
  Node ack("iq", {{"type", "result"}});
  if (auto it = node.Attrs.find("from"); it != node.Attrs.end()) ack.Attrs["to"] = it->second;
  if (auto it = node.Attrs.find("id"); it != node.Attrs.end()) ack.Attrs["id"] = it->second;
  if (auto err = cli.sendNode(ack)) {
    cli.Log->Warnf("Failed to send acknowledgement for pair-device request: {}", err.Message());
  }

  auto evt = std::make_shared<events::QR>();
  const auto& children = pairDevice.GetChildren();
  // A child that is not a usable ref is skipped with a warning, so the remaining codes keep their
  // order. The event goes out even if no code is left.
  for (size_t i = 0; i < children.size(); ++i) {
    const Node& child = children[i];
    if (child.Tag != "ref") {
      cli.Log->Warnf("pair-device node contains unexpected child tag {} at index {}", child.Tag, i);
      continue;
    }
    const binary::Bytes* ref = child.Content.AsBytes();
    if (!ref) {
      cli.Log->Warnf("pair-device node contains unexpected child content type {} at index {}",
                     child.Content.TypeName(), i);
      continue;
    }
    // The codes of one request differ only in their ref; the keys and the secret come from the
    // store and are the same for all of them.
    evt->Codes.push_back(
        makeQRData(ref->span(), cli.Store->NoiseKey.Pub, cli.Store->IdentityKey.Pub, cli.Store->AdvSecretKey));
  }
  cli.dispatchEvent(evt);
}

// Missing children or attributes are read as empty values and do not stop anything here. The
// checks are left to handlePair, which can answer the server; an empty jid, for example, is
// refused there.
void handlePairSuccess(Client& cli, const Node& node) {
  std::string id;
  if (auto it = node.Attrs.find("id"); it != node.Attrs.end() && it->second.AsString()) id = *it->second.AsString();
  const Node& pairSuccess = node.GetChildByTag("pair-success");

  std::vector<uint8_t> deviceIdentity;
  if (auto [n, ok] = pairSuccess.GetOptionalChildByTag("device-identity"); ok) {
    if (const auto* b = n.Content.AsBytes()) deviceIdentity = b->ToVector();
  }
  std::string businessName = pairSuccess.GetChildByTag("biz").AttrGetter().OptionalString("name");
  auto deviceAttrs = pairSuccess.GetChildByTag("device").AttrGetter();
  types::JID jid = deviceAttrs.OptionalJIDOrEmpty("jid");
  types::JID lid = deviceAttrs.OptionalJIDOrEmpty("lid");
  std::string platform = pairSuccess.GetChildByTag("platform").AttrGetter().OptionalString("name");

  // A device already linked keeps its link and its connection when a
  // pair-success fails the checks: the server has its error answer, and a
  // manual disconnect would leave the device offline for good.
  const bool paired = cli.Store->GetID().has_value();
  // The check runs on a task of its own so that the node handlers go on.
  cli.go([&cli, id, deviceIdentity = std::move(deviceIdentity), businessName, jid, lid, platform, paired] {
    // paired was read before this call because handlePair sets the store's ID itself; reading it
    // afterwards could mistake a first pairing for an existing link.
    Error err = handlePair(cli, Context::Background(), deviceIdentity, id, businessName, platform, jid, lid);
    if (err) {
      if (paired) {
        cli.Log->Errorf("Refused pair-success on a linked device: {}", err.Message());
      } else {
        cli.Log->Errorf("Failed to pair device: {}", err.Message());
        cli.Disconnect();
      }
      auto evt = std::make_shared<events::PairError>();
      // These are the values as received, not confirmed ones, and the addresses may be empty.
      evt->ID = jid;
      evt->LID = lid;
      evt->BusinessName = businessName;
      evt->Platform = platform;
      evt->Error = err;
      cli.dispatchEvent(evt);
      return;
    }
    cli.Log->Infof("Successfully paired {}", jid.String());
    auto evt = std::make_shared<events::PairSuccess>();
    evt->ID = jid;
    evt->LID = lid;
    evt->BusinessName = businessName;
    evt->Platform = platform;
    cli.dispatchEvent(evt);
  });
}

// Runs in a fixed order: check the HMAC, check the account signature, countersign, save, store the
// main device's key, confirm. Refusals before the save leave the store's account and addresses as
// they were. Mismatches are answered with 401, other refusals with 500.
Error handlePair(Client& cli, const Context& ctx, std::span<const uint8_t> deviceIdentityBytes,
                 const std::string& reqID, const std::string& businessName, const std::string& platform,
                 const types::JID& jid, const types::JID& lid) {
  store::Device& dev = *cli.Store;
  auto protoError = [&](const char* msg, const char* cause) {
    sendPairError(cli, reqID, 500, "internal-error");
    return MakeError<PairProtoError>(msg, Error::New(cause));
  };

  proto::ADVSignedDeviceIdentityHMAC container;
  if (!container.ParseFromArray(deviceIdentityBytes.data(), static_cast<int>(deviceIdentityBytes.size()))) {
    return protoError("failed to parse device identity container in pair success message", "invalid protobuf");
  }
  const bool hosted = isHostedAccount(container);

  // The HMAC is checked before container.details() is parsed, so the inner identity is not read
  // from a container that fails it.
  if (!verifyDeviceIdentityHMAC(container, dev.AdvSecretKey)) {
    cli.Log->Warnf("Invalid HMAC from pair success message");
    sendPairError(cli, reqID, 401, "hmac-mismatch");
    return ErrPairInvalidDeviceIdentityHMAC;
  }

  proto::ADVSignedDeviceIdentity deviceIdentity;
  if (!deviceIdentity.ParseFromString(container.details())) {
    return protoError("failed to parse signed device identity in pair success message", "invalid protobuf");
  }

  if (!verifyAccountSignature(deviceIdentity, dev.IdentityKey.Pub, hosted)) {
    sendPairError(cli, reqID, 401, "signature-mismatch");
    return ErrPairInvalidDeviceSignature;
  }

  // Done before the copy into account and before serialization, so that the saved and the sent
  // identity both come from the countersigned message.
  generateDeviceSignature(deviceIdentity, dev.IdentityKey, hosted);

  proto::ADVDeviceIdentity details;
  if (!details.ParseFromString(deviceIdentity.details())) {
    return protoError("failed to parse device identity details in pair success message", "invalid protobuf");
  }

  // A pairing without a device address cannot be saved or used.
  if (jid.IsEmpty()) {
    return protoError("failed to read device JID in pair success message", "missing or invalid device jid");
  }

  // The application's last say, asked before the store changes. Without a callback the pairing
  // goes on; a false result refuses it.
  if (cli.PrePairCallback && !cli.PrePairCallback(jid, platform, businessName)) {
    sendPairError(cli, reqID, 500, "internal-error");
    return ErrPairRejectedLocally;
  }

  // Two forms are needed: account keeps the account signature key and is saved, while
  // deviceIdentity loses it and is sent back. The key is copied out before the clear because it is
  // stored below as the main device's identity.
  proto::ADVSignedDeviceIdentity account = deviceIdentity;
  const std::string mainDeviceKey = deviceIdentity.accountsignaturekey();
  deviceIdentity.clear_accountsignaturekey();
  std::string selfSigned;
  if (!deviceIdentity.SerializeToString(&selfSigned)) {
    return protoError("failed to marshal self-signed device identity", "serialization failed");
  }

  // Keep what was there, so that a failed save does not leave an identity
  // in memory that the store does not hold.
  auto prevAccount = dev.Account;
  auto prevID = dev.GetID();
  auto prevLID = dev.GetLID();
  auto prevBusinessName = dev.BusinessName;
  auto prevPlatform = dev.Platform;
  dev.Account = account;
  dev.SetID(jid);
  dev.SetLID(lid);
  dev.BusinessName = businessName;
  dev.Platform = platform;
  if (Error err = dev.Save(ctx)) {
    dev.Account = prevAccount;
    dev.SetID(prevID);
    dev.SetLID(prevLID);
    dev.BusinessName = prevBusinessName;
    dev.Platform = prevPlatform;
    sendPairError(cli, reqID, 500, "internal-error");
    return MakeError<PairDatabaseError>("failed to save device store", err);
  }

  cli.StoreLIDPNMapping(ctx, lid, jid);

  types::JID mainDevice = lid;
  // The account signature key belongs to device 0 of the lid user: for a lid with device 7, the
  // identity is stored under the same user with device 0.
  mainDevice.Device = 0;
  keys::Key32 mainKey{};
  Error idErr;
  // The length must match before the copy, as std::copy would write past the 32-byte array if the
  // key were longer.
  if (mainDeviceKey.size() != mainKey.size()) {
    idErr = Error::New("main device identity key is not 32 bytes");
  } else if (!dev.Identities) {
    idErr = Error::New("identity store not available");
  } else {
    std::copy(mainDeviceKey.begin(), mainDeviceKey.end(), mainKey.begin());
    idErr = dev.Identities->PutIdentity(ctx, store::SignalAddressString(mainDevice), mainKey);
  }
  // The new identity is already saved by now, so this failure deletes the device store instead of
  // restoring the previous fields.
  if (idErr) {
    if (Error delErr = dev.Delete(ctx)) {
      cli.Log->Errorf("Failed to delete device store after pairing failure: {}", delErr.Message());
    }
    sendPairError(cli, reqID, 500, "internal-error");
    return MakeError<PairDatabaseError>("failed to store main device identity", idErr);
  }

  // The server ends the stream (515) once it has the confirmation; that
  // end is expected and the client connects again on its own.
  cli.expectedDisconnect.store(true);

  // The reply reuses the request's id and carries the key index from the parsed details with the
  // countersigned identity. The expected-disconnect flag is set before sending, because the stream
  // may end as soon as the server has this node.
  Node confirm("iq", {{"to", types::ServerJID}, {"type", "result"}, {"id", reqID}},
               binary::Value::Nodes{Node("pair-device-sign", {},
                                binary::Value::Nodes{Node("device-identity", {{"key-index", details.keyindex()}},
                                                 binary::Bytes::Copy(selfSigned))})});
  // If the confirmation cannot be sent, the saved device is deleted and the error returned, with
  // no pair error node.
  if (Error err = cli.sendNode(confirm)) {
    if (Error delErr = dev.Delete(ctx)) {
      cli.Log->Errorf("Failed to delete device store after pairing failure: {}", delErr.Message());
    }
    return Error::Wrap("failed to send pairing confirmation", err);
  }
  return {};
}

}  // namespace tessera
