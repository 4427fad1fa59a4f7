// Sending: one message to one chat, encrypted for every device of the
// recipient and every other device of the own account, then the wait for the
// server's acknowledgement.
#include "tessera/send.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>

#include "signal/session.hpp"
#include "tessera/client.hpp"
#include "tessera/message.hpp"
#include "tessera/padding.hpp"
#include "tessera/sendattrs.hpp"

namespace tessera {

using binary::Node;
using types::JID;
using SteadyClock = std::chrono::steady_clock;

libsignal::PreKeyBundle toLibraryBundle(const PreKeyBundle& b) {
  libsignal::PreKeyBundle out;
  out.RegistrationID = b.RegistrationID;
  out.DeviceID = b.DeviceID;
  if (b.PreKeyID && b.PreKeyPublic) out.PreKey = libsignal::PreKeyBundle::OneTimePreKey{*b.PreKeyID, *b.PreKeyPublic};
  out.SignedPreKeyID = b.SignedPreKeyID;
  out.SignedPreKeyPublic = b.SignedPreKeyPublic;
  out.SignedPreKeySignature = b.SignedPreKeySignature;
  out.IdentityKey = b.IdentityKey;
  return out;
}

Result<EncryptedFor> encryptMessageForDevice(Client& cli, const Context& ctx, const std::string& plaintext,
                                             const JID& to, const std::optional<PreKeyBundle>& bundle,
                                             const binary::Attrs& extraAttrs) {
  const auto addr = signalAddressOf(to);
  std::lock_guard<std::recursive_mutex> l(cli.signalLock);
  if (bundle) {
    cli.Log->Debugf("Processing prekey bundle for {}", to.String());
    const auto libBundle = toLibraryBundle(*bundle);
    auto err = libsignal::ProcessBundle(ctx, *cli.Store, addr, libBundle);
    if (err && err.Is(libsignal::ErrUntrustedIdentity) && cli.AutoTrustIdentity.load()) {
      cli.Log->Warnf("Got {} error while trying to process prekey bundle for {}, clearing stored identity and retrying",
                     format_as(err), to.String());
      if (auto cerr = clearUntrustedIdentity(cli, ctx, to)) return Error::Wrap("failed to clear untrusted identity", cerr);
      err = libsignal::ProcessBundle(ctx, *cli.Store, addr, libBundle);
    }
    if (err) return Error::Wrap("failed to process prekey bundle", err);
  }
  auto padded = padMessage(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size()));
  // Encrypt reads the session once and says when there is none; no separate
  // check beforehand (one store read less per copy).
  auto ct = libsignal::Encrypt(ctx, *cli.Store, addr, padded);
  if (!ct && !bundle && ct.error().Is(libsignal::ErrNoSession)) return ErrNoSession;
  if (!ct) return Error::Wrap("cipher encryption failed", ct.error());
  const bool isPreKey = ct->Type == libsignal::MessageType::PreKey;
  binary::Attrs attrs{{"v", "2"}, {"type", isPreKey ? "pkmsg" : "msg"}};
  for (const auto& [k, v] : extraAttrs) attrs[k] = v;
  return EncryptedFor{Node{"enc", std::move(attrs), std::move(ct->Serialized)}, isPreKey};
}

namespace {

Result<EncryptedFor> encryptMessageForDeviceAndWrap(Client& cli, const Context& ctx, const std::string& plaintext,
                                                    const JID& wireJID, const JID& encJID,
                                                    const std::optional<PreKeyBundle>& bundle,
                                                    const binary::Attrs& encAttrs) {
  TRY_ASSIGN(auto enc, encryptMessageForDevice(cli, ctx, plaintext, encJID, bundle, encAttrs));
  return EncryptedFor{Node{"to", {{"jid", wireJID}}, binary::Value::Nodes{std::move(enc.enc)}}, enc.includeIdentity};
}

bool isOwnUser(const Client& cli, const JID& jid) {
  const auto ownID = cli.Store->GetID();
  if (ownID && jid.User == ownID->User && jid.Server == ownID->Server) return true;
  const JID ownLID = cli.Store->GetLID();
  return !ownLID.User.empty() && jid.User == ownLID.User && jid.Server == types::LIDServer;
}

// The address a device's session lives under: its "lid" address once one
// is known for a phone-number device (its state is moved there first), else
// the device itself.
JID encryptionIdentity(Client& cli, const Context& ctx, const JID& device) {
  if (device.Server != types::DefaultUserServer || !cli.Store->LIDs) return device;
  auto lid = cli.Store->LIDs->GetLIDForPN(ctx, device);
  if (!lid) {
    cli.Log->Warnf("Failed to get LID for {}: {}", device.String(), format_as(lid.error()));
    return device;
  }
  if (lid->IsEmpty()) return device;
  migrateSessionStore(cli, ctx, device, *lid);
  return *lid;
}

struct DeviceNodes {
  binary::Value::Nodes toNodes;
  bool includeIdentity = false;
};

// Runs fn inside one store transaction when the store offers one, so the
// session and identity writes of every copy of a message cost one commit
// and become durable together. Without one, fn runs on its own.
Error inStoreTxn(Client& cli, const Context& ctx, const std::function<Error(const Context&)>& fn) {
  if (cli.Store->EventBuffer) return cli.Store->EventBuffer->DoDecryptionTxn(ctx, fn);
  return fn(ctx);
}

// Encrypts one copy per device. Devices without a session get their prekey
// bundles fetched first, outside any lock or transaction (that is a round
// trip to the server); then every copy is encrypted under the Signal lock in
// one store transaction. An error is returned only when that transaction
// cannot be committed: the new session states are then not stored, so
// nothing may be sent.
Result<DeviceNodes> encryptMessageForDevices(Client& cli, const Context& ctx, const std::vector<JID>& devices,
                                             const std::string& id, const binary::Attrs& encAttrs,
                                             const std::string& plaintext, const std::string& dsmPlaintext) {
  struct Target {
    JID wire;
    JID enc;
    const std::string* plaintext;
    std::optional<PreKeyBundle> bundle;
  };
  std::vector<Target> withSession;
  std::vector<Target> withoutSession;
  const auto ownID = cli.Store->GetID();
  for (const auto& device : devices) {
    const std::string* pt = &plaintext;
    if (!dsmPlaintext.empty() && isOwnUser(cli, device)) {
      if (ownID && device == *ownID) continue;  // this device itself
      pt = &dsmPlaintext;
    }
    const JID encJID = encryptionIdentity(cli, ctx, device);
    auto has = cli.Store->ContainsSession(ctx, signalAddressOf(encJID));
    if (!has) {
      cli.Log->Warnf("Failed to encrypt {} for {}: {}", id, device.String(), format_as(has.error()));
      continue;
    }
    (*has ? withSession : withoutSession).push_back({device, encJID, pt, std::nullopt});
  }

  if (!withoutSession.empty()) {
    std::vector<JID> wanted;
    for (const auto& t : withoutSession) wanted.push_back(t.wire);
    auto bundles = cli.fetchPreKeys(ctx, wanted);
    if (!bundles) {
      std::string list;
      for (const auto& j : wanted) list += (list.empty() ? "" : " ") + j.String();
      cli.Log->Warnf("Failed to fetch prekeys for [{}] to retry encryption: {}", list, format_as(bundles.error()));
      withoutSession.clear();
    } else {
      std::vector<Target> fetched;
      for (auto& t : withoutSession) {
        if (auto it = bundles->find(t.wire); it != bundles->end()) {
          if (it->second.err) {
            cli.Log->Warnf("Failed to fetch prekey for {}: {}", t.wire.String(), format_as(it->second.err));
            continue;
          }
          t.bundle = it->second.bundle;
        }
        fetched.push_back(std::move(t));
      }
      withoutSession = std::move(fetched);
    }
  }

  DeviceNodes out;
  // The Signal lock comes before the store transaction, in the order the
  // receive side takes them.
  std::lock_guard<std::recursive_mutex> l(cli.signalLock);
  auto encryptAll = [&](const Context& tx) -> Error {
    for (const auto* group : {&withSession, &withoutSession}) {
      const bool retry = group == &withoutSession;
      for (const auto& t : *group) {
        auto r = encryptMessageForDeviceAndWrap(cli, tx, *t.plaintext, t.wire, t.enc, t.bundle, encAttrs);
        if (!r) {
          cli.Log->Warnf("Failed to encrypt {} for {}{}: {}", id, t.wire.String(), retry ? " (retry)" : "",
                         format_as(r.error()));
          continue;
        }
        out.includeIdentity = out.includeIdentity || r->includeIdentity;
        out.toNodes.push_back(std::move(r->enc));
      }
    }
    return {};
  };
  if (auto err = inStoreTxn(cli, ctx, encryptAll)) return Error::Wrap("failed to store session states", err);
  return out;
}

Node makeDeviceIdentityNode(const Client& cli) {
  std::string account = cli.Store->Account ? cli.Store->Account->SerializeAsString() : std::string();
  return Node{"device-identity", {}, binary::Bytes::Copy(account)};
}

Result<Node> prepareMessageNode(Client& cli, const Context& ctx, const JID& to, const std::string& id,
                                const proto::Message& message, const std::vector<JID>& participants,
                                const std::string& plaintext, const std::string& dsmPlaintext,
                                MessageDebugTimings& timings, const std::string& addressingMode) {
  auto start = SteadyClock::now();
  auto devices = cli.GetUserDevicesContext(ctx, participants);
  timings.GetDevices = SteadyClock::now() - start;
  if (!devices) return Error::Wrap("failed to get device list", devices.error());

  const std::string msgType = getTypeFromMessage(message);
  const std::string mediaType = getMediaTypeFromMessage(message);
  const std::string edit = getEditAttribute(message);
  binary::Attrs encAttrs;
  if (!mediaType.empty() && !dsmPlaintext.empty()) encAttrs["mediatype"] = mediaType;
  if (!edit.empty() || msgType == "reaction" || message.has_pollupdatemessage()) encAttrs["decrypt-fail"] = "hide";

  binary::Attrs attrs{{"id", id}, {"type", msgType}, {"to", to}};
  if (!addressingMode.empty()) attrs["addressing_mode"] = addressingMode;
  if (!edit.empty()) attrs["edit"] = edit;

  start = SteadyClock::now();
  auto enc = encryptMessageForDevices(cli, ctx, *devices, id, encAttrs, plaintext, dsmPlaintext);
  timings.PeerEncrypt = SteadyClock::now() - start;
  if (!enc) return enc.error();

  // A send that reaches no device of the recipient would be reported as
  // delivered by the server's ack; refuse it instead.
  bool reachesRecipient = false;
  for (const auto& n : enc->toNodes) {
    const auto* jid = n.Attrs.at("jid").AsJID();
    if (jid && jid->User == to.User && jid->Server == to.Server) reachesRecipient = true;
  }
  if (!reachesRecipient) return Error::Format("no device of {} could be encrypted for", to.String());

  binary::Value::Nodes children{Node{"participants", {}, std::move(enc->toNodes)}};
  if (enc->includeIdentity) children.push_back(makeDeviceIdentityNode(cli));
  if (msgType == "poll") {
    children.push_back(Node{"meta", {{"polltype", message.has_pollupdatemessage() ? "vote" : "creation"}}, {}});
  }
  if (auto buttonType = getButtonTypeFromMessage(message); !buttonType.empty()) {
    binary::Attrs battrs;
    for (const auto& [k, v] : getButtonAttributes(message)) battrs[k] = v;
    children.push_back(Node{"biz", {}, binary::Value::Nodes{Node{buttonType, std::move(battrs), {}}}});
  }
  return Node{"message", std::move(attrs), std::move(children)};
}

// The node of a one-to-one message, encrypted for every device and ready to
// be written.
Result<Node> prepareDM(Client& cli, const Context& ctx, const JID& ownID, const JID& to, const std::string& id,
                       const proto::Message& message, MessageDebugTimings& timings,
                       const std::string& addressingMode) {
  auto start = SteadyClock::now();
  std::string plaintext;
  if (!message.SerializeToString(&plaintext)) return Error::New("failed to marshal message: encoding failed");
  proto::Message dsm;
  dsm.mutable_devicesentmessage()->set_destinationjid(to.String());
  *dsm.mutable_devicesentmessage()->mutable_message() = message;
  if (message.has_messagecontextinfo()) *dsm.mutable_messagecontextinfo() = message.messagecontextinfo();
  std::string dsmPlaintext;
  if (!dsm.SerializeToString(&dsmPlaintext)) {
    return Error::New("failed to marshal message (for own devices): encoding failed");
  }
  timings.Marshal = SteadyClock::now() - start;
  return prepareMessageNode(cli, ctx, to, id, message, {to, ownID.ToNonAD()}, plaintext, dsmPlaintext, timings,
                            addressingMode);
}

// A peer message is encrypted like any copy of a send: under the address
// where the session with the device lives, and over a session built from a
// fetched prekey bundle when there is none yet.
Result<EncryptedFor> encryptPeerMessage(Client& cli, const Context& ctx, const std::string& plaintext, const JID& to) {
  const JID encJID = encryptionIdentity(cli, ctx, to);
  auto enc = encryptMessageForDevice(cli, ctx, plaintext, encJID, std::nullopt, {});
  if (enc || !enc.error().Is(ErrNoSession)) return enc;
  auto bundles = cli.fetchPreKeys(ctx, {to});
  if (!bundles) return Error::Wrap("failed to fetch prekeys", bundles.error());
  auto it = bundles->find(to);
  if (it == bundles->end()) return ErrNoSession;
  if (it->second.err) return Error::Wrap("failed to fetch prekeys", it->second.err);
  return encryptMessageForDevice(cli, ctx, plaintext, encJID, it->second.bundle, {});
}

// The node of a peer message to another device of the own account.
Result<Node> preparePeerMessageNode(Client& cli, const Context& ctx, const JID& to, const std::string& id,
                                    const proto::Message& message, MessageDebugTimings& timings) {
  auto start = SteadyClock::now();
  std::string plaintext;
  if (!message.SerializeToString(&plaintext)) return Error::New("failed to marshal message: encoding failed");
  timings.Marshal = SteadyClock::now() - start;
  start = SteadyClock::now();
  auto enc = encryptPeerMessage(cli, ctx, plaintext, to);
  timings.PeerEncrypt = SteadyClock::now() - start;
  if (!enc) return Error::Format("failed to encrypt peer message for {}: {}", to.String(), format_as(enc.error()));
  binary::Attrs attrs{{"id", id}, {"type", "text"}, {"category", "peer"}, {"to", to}};
  if (message.has_protocolmessage() &&
      message.protocolmessage().type() == proto::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST) {
    attrs["push_priority"] = "high";
  }
  binary::Value::Nodes children{std::move(enc->enc)};
  if (enc->includeIdentity) children.push_back(makeDeviceIdentityNode(cli));
  return Node{"message", std::move(attrs), std::move(children)};
}

}  // namespace

Error Client::SendMessageAsync(const Context& ctx, const JID& to, const proto::Message& message, SendCallback done,
                               const std::vector<SendRequestExtra>& extra) {
  SendResponse resp;
  // Every end of a send, this one too, is reported on the pipeline's thread.
  auto fail = [&](Error err) {
    sendPipeline().Refused(std::move(resp), err, std::move(done));
    return err;
  };
  if (extra.size() > 1) return fail(Error::New("only one extra parameter may be provided to SendMessage"));
  SendRequestExtra req = extra.empty() ? SendRequestExtra{} : extra.front();
  if (to.Device > 0 && !req.Peer) return fail(ErrRecipientADJID);
  const auto ownID = Store->GetID();
  if (!ownID) return fail(ErrNotLoggedIn);
  Duration timeout = req.Timeout;
  if (timeout == Duration::zero()) timeout = DefaultSendTimeout;
  if (req.ID.empty()) req.ID = GenerateMessageID(ownID);
  resp.ID = req.ID;

  JID ownIdentity = *ownID;
  std::string addressingMode;
  if (to.Server == types::LIDServer) {
    // Recipients addressed by LID go the one-to-one road with the own LID.
    const JID ownLID = Store->GetLID();
    ownIdentity = ownLID.IsEmpty() ? *ownID : ownLID;
    addressingMode = "lid";
  } else if (to.Server == types::GroupServer || to.Server == types::BroadcastServer) {
    return fail(Error::Format("sending to {} chats is not supported", to.Server));
  } else if (to.Server != types::DefaultUserServer && to.Server != types::BotServer) {
    return fail(errorWithSuffix(ErrUnknownServer, to.Server));
  }
  resp.Sender = ownIdentity;

  // Room among the sends waiting for their acks first, outside the send
  // lock: the lock is never held while waiting for the server.
  auto start = SteadyClock::now();
  SendPipeline& pipe = sendPipeline();
  if (auto err = pipe.Reserve(ctx)) return fail(err);
  std::unique_lock<std::timed_mutex> sendLock(messageSendLock);
  resp.DebugTimings.Queue = SteadyClock::now() - start;
  // Sends cut off by a broken connection go out again before this one.
  pipe.FlushResends();

  if (!req.Peer) recentMessages.Add(to, req.ID, std::make_shared<proto::Message>(message));
  if (message.has_messagecontextinfo() && !message.messagecontextinfo().messagesecret().empty() && Store->MsgSecrets) {
    const auto& secret = message.messagecontextinfo().messagesecret();
    if (auto err = Store->MsgSecrets->PutMessageSecret(
            ctx, to, ownIdentity, req.ID,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()))) {
      Log->Warnf("Failed to store message secret key for outgoing message {}: {}", req.ID, format_as(err));
    } else {
      Log->Debugf("Stored message secret key for outgoing message {}", req.ID);
    }
  }

  auto node = req.Peer ? preparePeerMessageNode(*this, ctx, to, req.ID, message, resp.DebugTimings)
                       : prepareDM(*this, ctx, ownIdentity, to, req.ID, message, resp.DebugTimings, addressingMode);
  if (!node) {
    pipe.Release();
    sendLock.unlock();
    return fail(node.error());
  }
  // Registered before the node is written: the ack may come at once.
  auto seq = pipe.Begin(SendPipeline::Send{req.ID, to, resp, ctx, timeout, done});
  if (!seq) {
    pipe.Release();
    sendLock.unlock();
    return fail(seq.error());
  }
  start = SteadyClock::now();
  uint64_t epoch = 0;
  auto data = sendNodeAndGetData(*node, &epoch);
  resp.DebugTimings.Send = SteadyClock::now() - start;
  if (!data) {
    const bool mine = pipe.Abort(req.ID, *seq);
    sendLock.unlock();
    Error err = Error::Wrap("failed to send message node", data.error());
    if (mine) return fail(err);
    return err;  // the send ended meanwhile (cancelled, stopped) and said so
  }
  pipe.Written(req.ID, *seq, epoch, std::move(data).value(), resp.DebugTimings);
  return {};
}

std::pair<SendResponse, Error> Client::SendMessage(const Context& ctx, const JID& to, const proto::Message& message,
                                                   const std::vector<SendRequestExtra>& extra) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool over = false;
    SendResponse resp;
    Error err;
  };
  auto slot = std::make_shared<Slot>();
  SendMessageAsync(
      ctx, to, message,
      [slot](SendResponse resp, Error err) {
        std::lock_guard<std::mutex> l(slot->mu);
        slot->resp = std::move(resp);
        slot->err = std::move(err);
        slot->over = true;
        slot->cv.notify_all();
      },
      extra);
  std::unique_lock<std::mutex> l(slot->mu);
  slot->cv.wait(l, [&] { return slot->over; });
  return {std::move(slot->resp), std::move(slot->err)};
}

}  // namespace tessera
