// Receiving: reading the message node, choosing the Signal address,
// decrypting each payload, unpadding and decoding it, acting on the protocol
// parts and raising the events.
#include "tessera/message.hpp"

#include <openssl/sha.h>

#include <set>
#include <span>

#include "signal/group.hpp"
#include "signal/session.hpp"
#include "tessera/client.hpp"
#include "tessera/messageinfo.hpp"
#include "tessera/padding.hpp"
#include "tessera/receiptnodes.hpp"

namespace tessera {

const Error EventAlreadyProcessed = Error::New("event was already processed");

using binary::Node;
using types::JID;

namespace {

class SuffixedError final : public ErrorDetail {
 public:
  SuffixedError(Error base, std::string suffix) : base_(std::move(base)), suffix_(std::move(suffix)) {}
  std::string Text() const override { return base_.Message() + " " + suffix_; }
  const Error* Cause() const override { return &base_; }

 private:
  Error base_;
  std::string suffix_;
};

}  // namespace

Error errorWithSuffix(const Error& base, const std::string& suffix) { return MakeError<SuffixedError>(base, suffix); }

libsignal::ProtocolAddress signalAddressOf(const JID& jid) { return {jid.SignalAddressUser(), jid.Device}; }

Error clearUntrustedIdentity(Client& cli, const Context& ctx, const JID& target) {
  const std::string addr = store::SignalAddressString(target);
  if (cli.Store->Identities) {
    if (auto err = cli.Store->Identities->DeleteIdentity(ctx, addr)) return Error::Wrap("failed to delete identity", err);
  }
  if (cli.Store->Sessions) {
    if (auto err = cli.Store->Sessions->DeleteSession(ctx, addr)) return Error::Wrap("failed to delete session", err);
  }
  auto evt = std::make_shared<events::IdentityChange>();
  evt->JID = target;
  evt->Timestamp = std::chrono::system_clock::now();
  evt->Implicit = true;
  cli.dispatchEventAsync(std::move(evt));
  return {};
}

void migrateSessionStore(Client& cli, const Context& ctx, const JID& pn, const JID& lid) {
  if (!cli.Store->Sessions) return;
  std::lock_guard<std::recursive_mutex> l(cli.signalLock);
  if (auto err = cli.Store->Sessions->MigratePNToLID(ctx, pn, lid)) {
    cli.Log->Errorf("Failed to migrate signal store from {} to {}: {}", pn.String(), lid.String(), format_as(err));
  }
}


namespace {

constexpr auto kBufferPurgeInterval = std::chrono::hours(12);

struct Decrypted {
  std::vector<uint8_t> plaintext;
  store::CiphertextHash hash{};
  bool hasHash = false;
  Error err;
};

// "event was already processed at <insert time>", matching EventAlreadyProcessed.
class AlreadyProcessedAt final : public ErrorDetail {
 public:
  explicit AlreadyProcessedAt(std::string at) : at_(std::move(at)) {}
  std::string Text() const override { return EventAlreadyProcessed.Message() + " at " + at_; }
  const Error* Cause() const override { return &EventAlreadyProcessed; }

 private:
  std::string at_;
};

using DecryptFn = std::function<Result<std::vector<uint8_t>>(const Context&)>;


std::string timeText(std::chrono::system_clock::time_point t) {
  return fmt::format("{}", std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Decrypts through the store's event buffer when it is switched on, so that
// the session update and the buffered plaintext commit together.
Decrypted bufferedDecrypt(Client& cli, const Context& ctx, std::span<const uint8_t> ciphertext,
                          std::chrono::system_clock::time_point serverTimestamp, const DecryptFn& decrypt) {
  Decrypted out;
  if (!cli.EnableDecryptedEventBuffer.load() || !cli.Store->EventBuffer) {
    // Without the buffer the Signal writes of one message (identity, session,
    // the used prekey) still commit together where the store can.
    auto run = [&](const Context& c) -> Error {
      auto r = decrypt(c);
      if (!r) return r.error();
      out.plaintext = std::move(r).value();
      return {};
    };
    out.err = cli.Store->EventBuffer ? cli.Store->EventBuffer->DoDecryptionTxn(ctx, run) : run(ctx);
    if (out.err) out.plaintext.clear();
    return out;
  }
  SHA256(ciphertext.data(), ciphertext.size(), out.hash.data());
  out.hasHash = true;
  auto& buffer = *cli.Store->EventBuffer;
  auto existing = buffer.GetBufferedEvent(ctx, out.hash);
  if (!existing) {
    out.err = Error::Wrap("failed to get buffered event", existing.error());
    return out;
  }
  if (!*existing) {
    out.err = buffer.DoDecryptionTxn(ctx, [&](const Context& tx) -> Error {
      auto r = decrypt(tx);
      if (!r) return r.error();
      out.plaintext = std::move(r).value();
      if (auto err = buffer.PutBufferedEvent(tx, out.hash, out.plaintext, serverTimestamp)) {
        return Error::Wrap("failed to save decrypted event to buffer", err);
      }
      return {};
    });
    if (out.err) out.plaintext.clear();
    return out;
  }
  if (!(*existing)->Plaintext.empty()) {
    cli.Log->Debugf("Returning previously decrypted plaintext");
    out.plaintext = (*existing)->Plaintext;
    return out;
  }
  out.err = MakeError<AlreadyProcessedAt>(timeText((*existing)->InsertTime));
  return out;
}

Decrypted decryptDM(Client& cli, const Context& ctx, const Node& enc, const JID& from, bool isPreKey,
                    std::chrono::system_clock::time_point ts) {
  Decrypted out;
  const auto* content = enc.Content.AsBytes();
  if (!content) {
    out.err = Error::New("message content is not a byte slice");
    return out;
  }
  const auto addr = signalAddressOf(from);
  std::lock_guard<std::recursive_mutex> l(cli.signalLock);
  if (isPreKey) {
    auto msg = libsignal::PreKeySignalMessage::Parse(content->span());
    if (!msg) {
      out.err = Error::Wrap("failed to parse prekey message", msg.error());
      return out;
    }
    out = bufferedDecrypt(cli, ctx, content->span(), ts, [&](const Context& c) -> Result<std::vector<uint8_t>> {
      auto r = libsignal::DecryptPreKey(c, *cli.Store, addr, *msg);
      if (!r && r.error().Is(libsignal::ErrUntrustedIdentity) && cli.AutoTrustIdentity.load()) {
        cli.Log->Warnf("Got {} error while trying to decrypt prekey message from {}, clearing stored identity and retrying",
                       format_as(r.error()), from.String());
        if (auto err = clearUntrustedIdentity(cli, c, from)) return Error::Wrap("failed to clear untrusted identity", err);
        r = libsignal::DecryptPreKey(c, *cli.Store, addr, *msg);
      }
      return r;
    });
    if (out.err) out.err = Error::Wrap("failed to decrypt prekey message", out.err);
  } else {
    auto msg = libsignal::SignalMessage::Parse(content->span());
    if (!msg) {
      out.err = Error::Wrap("failed to parse normal message", msg.error());
      return out;
    }
    out = bufferedDecrypt(cli, ctx, content->span(), ts, [&](const Context& c) {
      return libsignal::Decrypt(c, *cli.Store, addr, *msg);
    });
    if (out.err) out.err = Error::Wrap("failed to decrypt normal message", out.err);
  }
  return out;
}

Decrypted decryptGroupMsg(Client& cli, const Context& ctx, const Node& enc, const JID& from, const JID& chat,
                          std::chrono::system_clock::time_point ts) {
  Decrypted out;
  const auto* content = enc.Content.AsBytes();
  if (!content) {
    out.err = Error::New("message content is not a byte slice");
    return out;
  }
  const libsignal::SenderKeyName name{chat.String(), signalAddressOf(from)};
  std::lock_guard<std::recursive_mutex> l(cli.signalLock);
  auto msg = libsignal::SenderKeyMessage::Parse(content->span());
  if (!msg) {
    out.err = Error::Wrap("failed to parse group message", msg.error());
    return out;
  }
  out = bufferedDecrypt(cli, ctx, content->span(), ts, [&](const Context& c) {
    return libsignal::GroupDecrypt(c, *cli.Store, name, *msg);
  });
  if (out.err) out.err = Error::Wrap("failed to decrypt group message", out.err);
  return out;
}

void sendProtocolMessageReceipt(Client& cli, const std::string& id, const std::string& type) {
  const auto ownID = cli.Store->GetID();
  if (id.empty() || !ownID) return;
  Node receipt{"receipt",
               {{"id", id}, {"type", type}, {"to", types::NewJID(ownID->User, types::LegacyUserServer)}},
               {}};
  if (auto err = cli.sendNode(receipt)) {
    cli.Log->Warnf("Failed to send acknowledgement for protocol message {}: {}", id, format_as(err));
  }
}

void handleSenderKeyDistributionMessage(Client& cli, const Context& ctx, const JID& chat, const JID& from,
                                        const std::string& bytes) {
  auto msg = libsignal::SenderKeyDistributionMessage::Parse(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!msg) {
    cli.Log->Errorf("Failed to parse sender key distribution message from {} for {}: {}", from.String(),
                    chat.String(), format_as(msg.error()));
    return;
  }
  std::lock_guard<std::recursive_mutex> l(cli.signalLock);
  const libsignal::SenderKeyName name{chat.String(), signalAddressOf(from)};
  if (auto err = libsignal::ProcessSenderKeyDistribution(ctx, *cli.Store, name, *msg)) {
    cli.Log->Errorf("Failed to process sender key distribution message from {} for {}: {}", from.String(),
                    chat.String(), format_as(err));
  }
}

void handleProtocolMessage(Client& cli, const events::MessageInfo& info, const proto::Message& msg) {
  const auto& pm = msg.protocolmessage();
  if (pm.has_historysyncnotification() && info.IsFromMe) {
    cli.queueHistorySyncNotification(pm.historysyncnotification());
    std::string id = info.ID;
    cli.goShort([&cli, id] { sendProtocolMessageReceipt(cli, id, "hist_sync"); });
  }
  if (pm.has_peerdataoperationrequestresponsemessage() &&
      pm.peerdataoperationrequestresponsemessage().peerdataoperationrequesttype() == proto::PLACEHOLDER_MESSAGE_RESEND) {
    // Resent placeholders would be raised as messages of whatever sender
    // they name, so a contact could speak for another; they are dropped.
    cli.Log->Warnf("Ignoring placeholder resend response in {} from {}", info.ID, info.SourceString());
  }
  if (pm.has_appstatesynckeyshare() && info.IsFromMe) {
    cli.goShort([&cli, share = pm.appstatesynckeyshare()] {
      cli.handleAppStateSyncKeyShare(cli.lifetimeContext(), share);
    });
  }
  if (info.Category == "peer") {
    std::string id = info.ID;
    cli.goShort([&cli, id] { sendProtocolMessageReceipt(cli, id, "peer_msg"); });
  }
}

// The store writes a decrypted message brings (its secret key, a sender key
// it distributes), with the decryption's context so that they commit with it.
void storeProtocolParts(Client& cli, const Context& ctx, const events::MessageInfo& info, const proto::Message& msg) {
  if (msg.has_messagecontextinfo() && !msg.messagecontextinfo().messagesecret().empty() && cli.Store->MsgSecrets) {
    const auto& secret = msg.messagecontextinfo().messagesecret();
    if (auto err = cli.Store->MsgSecrets->PutMessageSecret(
            ctx, info.Chat, info.Sender, info.ID,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()))) {
      cli.Log->Errorf("Failed to store message secret key for {}: {}", info.ID, format_as(err));
    } else {
      cli.Log->Debugf("Stored message secret key for {}", info.ID);
    }
  }
  const proto::Message* inner = &msg;
  if (msg.has_devicesentmessage() && msg.devicesentmessage().has_message()) inner = &msg.devicesentmessage().message();
  if (inner->has_senderkeydistributionmessage()) {
    if (!info.IsGroup) {
      cli.Log->Warnf("Got sender key distribution message in non-group chat from {}", info.Sender.String());
    } else {
      JID sender = info.Sender;
      if (info.Sender.Server == types::DefaultUserServer && info.SenderAlt.Server == types::LIDServer) {
        sender = info.SenderAlt;
      }
      handleSenderKeyDistributionMessage(cli, ctx, info.Chat, sender,
                                         inner->senderkeydistributionmessage().axolotlsenderkeydistributionmessage());
    }
  }
}

// What a decrypted message sets going once its decryption is committed.
void actOnProtocolParts(Client& cli, const events::MessageInfo& info, const proto::Message& msg) {
  const proto::Message* inner = &msg;
  if (msg.has_devicesentmessage() && msg.devicesentmessage().has_message()) inner = &msg.devicesentmessage().message();
  if (inner->has_protocolmessage()) handleProtocolMessage(cli, info, *inner);
}

// Drops the buffered hashes older than the buffer keeps, twice a day at most.
void purgeOldBufferedHashes(Client& cli) {
  {
    std::lock_guard<std::mutex> l(cli.lastDecryptedBufferClearLock);
    auto now = std::chrono::system_clock::now();
    if (now - cli.lastDecryptedBufferClear <= kBufferPurgeInterval) return;
    cli.lastDecryptedBufferClear = now;
  }
  auto store = cli.Store;
  auto log = cli.Log;
  cli.goShort([store, log] {
    if (auto err = store->EventBuffer->DeleteOldBufferedHashes(Context::Background())) {
      log->Errorf("Failed to delete old buffered hashes: {}", format_as(err));
    }
  });
}

// A message node on its way through decryption.
struct Incoming {
  const Node* node = nullptr;
  events::MessageInfo info;
  JID encJID;         // the Signal address its payloads are decrypted for
  bool unparsed = false;  // not even acknowledged
  bool only = false;      // a newsletter message: only acknowledged
  // Held back (DeferMessageAck): the node's acknowledgement, released when
  // the last copy goes.
  std::shared_ptr<events::MessageAck> held;
  // The plaintexts to clear from the buffer once the node is acknowledged.
  std::shared_ptr<std::vector<store::CiphertextHash>> hashes =
      std::make_shared<std::vector<store::CiphertextHash>>();
  std::function<void()> ack = [] {};  // not held back: the acknowledgement
  bool containsDirectMsg = false;
  bool handled = false;
};

// What became of one encrypted payload of a node.
struct Payload {
  enum Kind { Skipped, AlreadyProcessed, Failed, Decrypted } kind = Skipped;
  const Node* child = nullptr;
  std::string encType;
  Error err;                              // Failed, AlreadyProcessed
  std::shared_ptr<events::Message> evt;   // Decrypted, when it decoded
  store::CiphertextHash hash{};
  bool clearHash = false;                 // its buffered plaintext is cleared once handled
};

// Reads ahead, in the transaction of a group, what decrypting it will look
// up message by message: the buffered plaintexts of its payloads, and what
// the application's hook wants.
Error prefetchGroup(Client& cli, const Context& tx, const std::vector<Incoming>& group) {
  std::vector<store::CiphertextHash> hashes;
  std::vector<const events::MessageInfo*> infos;
  for (const auto& in : group) {
    if (in.only) continue;
    infos.push_back(&in.info);
    for (const auto& child : in.node->GetChildren()) {
      const auto* content = child.Tag == "enc" ? child.Content.AsBytes() : nullptr;
      if (!content) continue;
      hashes.emplace_back();
      SHA256(content->span().data(), content->span().size(), hashes.back().data());
    }
  }
  if (cli.EnableDecryptedEventBuffer.load()) TRY(cli.Store->EventBuffer->PrefetchBufferedEvents(tx, hashes));
  if (cli.DecryptingMessagesHook) TRY(cli.DecryptingMessagesHook(tx, infos));
  return {};
}

Error decryptionTxn(Client& cli, const Context& ctx, const std::function<Error(const Context&)>& fn) {
  return cli.Store->EventBuffer ? cli.Store->EventBuffer->DoDecryptionTxn(ctx, fn) : fn(ctx);
}

// Decrypts, unpads and decodes one payload and makes its event, with every
// store write (Signal state, buffered plaintext, protocol parts, the
// application's hook) in tx. Nothing leaves the client here.
Payload decryptPayload(Client& cli, const Context& tx, Incoming& in, const Node& child) {
  Payload p;
  p.child = &child;
  auto [encType, hasType] = child.AttrGetter().GetString("type", false);
  if (!hasType) return p;
  p.encType = encType;
  Decrypted dec;
  if (encType == "pkmsg" || encType == "msg") {
    dec = decryptDM(cli, tx, child, in.encJID, encType == "pkmsg", in.info.Timestamp);
    in.containsDirectMsg = true;
  } else if (encType == "skmsg" && in.info.IsGroup) {
    dec = decryptGroupMsg(cli, tx, child, in.encJID, in.info.Chat, in.info.Timestamp);
  } else {
    cli.Log->Warnf("Unhandled encrypted message (type {}) from {}", encType, in.info.SourceString());
    return p;
  }
  if (dec.err && dec.err.Is(EventAlreadyProcessed)) {
    p.kind = Payload::AlreadyProcessed;
    p.err = dec.err;
    return p;
  }
  const auto version = child.AttrGetter().GetInt64("v", false).first;
  if (!dec.err && version != 3) {
    // The padding is removed after the buffer, which keeps the plaintext
    // exactly as decrypted.
    auto unpadded = unpadMessage(dec.plaintext, static_cast<int>(version));
    if (!unpadded) {
      dec.err = Error::Wrap("failed to unpad message", unpadded.error());
    } else {
      dec.plaintext = std::move(unpadded).value();
    }
  }
  if (dec.err) {
    p.kind = Payload::Failed;
    p.err = dec.err;
    return p;
  }
  p.kind = Payload::Decrypted;
  bool decodeFailed = false;
  if (version == 2) {
    auto msg = std::make_shared<proto::Message>();
    if (!msg->ParseFromArray(dec.plaintext.data(), static_cast<int>(dec.plaintext.size()))) {
      cli.Log->Warnf("Error unmarshaling decrypted message from {}: {}", in.info.SourceString(),
                     "invalid protocol buffer");
      decodeFailed = true;
    } else {
      storeProtocolParts(cli, tx, in.info, *msg);
      auto evt = std::make_shared<events::Message>();
      evt->Info = in.info;
      evt->RawMessage = std::move(msg);
      evt->RetryCount = static_cast<int>(child.AttrGetter().GetInt64("count", false).first);
      evt->UnwrapRaw();
      if (cli.DecryptedMessageHook) {
        if (Error err = cli.DecryptedMessageHook(tx, *evt)) {
          p.kind = Payload::Failed;
          p.err = Error::Wrap("failed to record decrypted message", err);
          return p;
        }
      }
      p.evt = std::move(evt);
    }
  } else if (version == 3) {
    cli.Log->Warnf("Ignoring Messenger payload in {} from {}", in.info.ID, in.info.SourceString());
  } else {
    cli.Log->Warnf("Unknown version {} in decrypted message from {}", version, in.info.SourceString());
  }
  p.hash = dec.hash;
  p.clearHash = !decodeFailed && dec.hasHash && cli.EnableDecryptedEventBuffer.load() && cli.Store->EventBuffer;
  return p;
}

// A message the device store could not take: not the sender's fault, so no
// retry receipt and no acknowledgement; it stays with the server, which
// delivers it again on the next connection.
void leaveWithServer(Client& cli, Incoming& in, const Error& err) {
  cli.Log->Warnf("Leaving message {} from {} with the server: {}", in.info.ID, in.info.SourceString(),
                 format_as(err));
  if (in.held) in.held->Cancel();
  in.ack = [] {};
  cli.noteStoreUnwritable(err);
}

// Acts on one payload whose decryption is committed: raises its event, or
// asks again for one that failed. False when the node's other payloads are
// left alone.
bool handlePayload(Client& cli, Incoming& in, Payload& p) {
  switch (p.kind) {
    case Payload::Skipped:
      return true;
    case Payload::AlreadyProcessed:
      cli.Log->Debugf("Ignoring message {} from {}: {}", in.info.ID, in.info.SourceString(), format_as(p.err));
      return false;
    case Payload::Failed: {
      if (p.err.Is(store::ErrStoreUnavailable)) {
        leaveWithServer(cli, in, p.err);
        return false;
      }
      cli.Log->Warnf("Error decrypting message from {}: {}", in.info.SourceString(), format_as(p.err));
      const bool isUnavailable =
          p.encType == "skmsg" && !in.containsDirectMsg && p.err.Is(libsignal::ErrNoSenderKey);
      {
        // A held acknowledgement waits for the retry receipt: acknowledged
        // first and then cut off, the message would be asked for by nobody.
        Node failed = *in.node;
        events::MessageInfo copy = in.info;
        cli.goShort([&cli, failed = std::move(failed), copy, isUnavailable, ack = in.held] {
          cli.sendRetryReceipt(Context::Background(), failed, copy, isUnavailable);
        });
      }
      auto evt = std::make_shared<events::UndecryptableMessage>();
      evt->Info = in.info;
      evt->IsUnavailable = isUnavailable;
      if (p.child) evt->DecryptFailMode = p.child->AttrGetter().OptionalString("decrypt-fail");
      cli.dispatchEvent(evt);
      return false;
    }
    case Payload::Decrypted:
      break;
  }
  cli.cancelDelayedRequestFromPhone(in.info.ID);
  if (p.evt) {
    actOnProtocolParts(cli, in.info, *p.evt->RawMessage);
    p.evt->Ack = in.held;
    cli.dispatchEvent(p.evt);
    p.evt.reset();
    in.handled = true;
  }
  if (p.clearHash) in.hashes->push_back(p.hash);
  return true;
}

// A node with nothing to decrypt but an "unavailable" child: raised as such.
bool raiseUnavailable(Client& cli, const Incoming& in) {
  auto [unavailable, hasUnavailable] = in.node->GetOptionalChildByTag("unavailable");
  if (!hasUnavailable || !in.node->GetChildrenByTag("enc").empty()) return false;
  auto uag = unavailable.AttrGetter();
  const std::string type = uag.String("type");
  cli.Log->Warnf("Unavailable message {} from {} (type: \"{}\")", in.info.ID, in.info.SourceString(), type);
  auto evt = std::make_shared<events::UndecryptableMessage>();
  evt->Info = in.info;
  evt->IsUnavailable = true;
  evt->UnavailableType = type;
  cli.dispatchEvent(evt);
  return true;
}

// Chooses the Signal address of the sender: its linked identity when one is
// known, with the sessions of its phone number moved there.
void resolveEncJID(Client& cli, const Context& ctx, Incoming& in) {
  auto& info = in.info;
  in.encJID = info.Sender;
  if (info.Sender.Server != types::DefaultUserServer || info.Sender.IsBot()) return;
  if (info.SenderAlt.Server == types::LIDServer) {
    in.encJID = info.SenderAlt;
    migrateSessionStore(cli, ctx, info.Sender, info.SenderAlt);
  } else if (cli.Store->LIDs) {
    auto lid = cli.Store->LIDs->GetLIDForPN(ctx, info.Sender);
    if (!lid) {
      cli.Log->Errorf("Failed to get LID for {}: {}", info.Sender.String(), format_as(lid.error()));
    } else if (!lid->IsEmpty()) {
      in.encJID = *lid;
      migrateSessionStore(cli, ctx, info.Sender, *lid);
      info.SenderAlt = *lid;
    } else {
      cli.Log->Debugf("No LID found for {}", info.Sender.String());
    }
  }
}

void sendReceiptIfHandled(Client& cli, const Incoming& in) {
  if (!in.handled) return;
  events::MessageInfo copy = in.info;
  if (!cli.goShort([&cli, copy] { cli.sendMessageReceipt(copy); })) cli.sendMessageReceipt(copy);
}

// The store writes that ride with a decryption's transaction: taken and run
// first in it (so a plaintext cleared meanwhile reads as cleared), settled
// once it ended. done gets the transaction's error and tells whether writes
// rode with a transaction that failed for another reason than a store that
// cannot write: they are then committed on their own (one failing write
// aborts a PostgreSQL transaction) and the decryption is tried again
// without them.
struct RideAlong {
  std::function<void(const Context& tx)> run;
  std::function<bool(const Error& err)> done;
};

// One node on its own: each payload decrypted in a transaction of its own
// and handled before the next one (a payload may carry the sender key the
// next one needs).
void decryptMessages(Client& cli, Incoming& in, const RideAlong& ride) {
  if (raiseUnavailable(cli, in)) return;
  cli.Log->Debugf("Decrypting message from {}", in.info.SourceString());
  for (const auto& child : in.node->GetChildren()) {
    if (child.Tag != "enc") continue;
    Payload p;
    Error err;
    for (bool again = true; again;) {
      // The Signal lock is taken before the store's transaction, as every
      // sender does.
      std::lock_guard<std::recursive_mutex> l(cli.signalLock);
      p = Payload{};
      err = decryptionTxn(cli, Context::Background(), [&](const Context& tx) -> Error {
        ride.run(tx);
        p = decryptPayload(cli, tx, in, child);
        return p.kind == Payload::Failed ? p.err : Error{};
      });
      again = ride.done(err);
    }
    if (err && p.kind != Payload::Failed) {
      // Decrypted, but its state was not committed; or the transaction
      // could not even begin.
      p.kind = Payload::Failed;
      p.err = err;
      p.evt.reset();
      p.child = &child;
      p.encType = child.AttrGetter().OptionalString("type");
    }
    if (!handlePayload(cli, in, p)) return;
  }
  sendReceiptIfHandled(cli, in);
}

void updatePushName(Client& cli, const events::MessageInfo& info) {
  if (!cli.Store->Contacts) return;
  const JID user = info.Sender.ToNonAD();
  auto res = cli.Store->Contacts->PutPushName(Context::Background(), user, info.PushName);
  if (!res) {
    cli.Log->Errorf("Failed to save push name of {} in device store: {}", user.String(), format_as(res.error()));
    return;
  }
  if (res->Changed) {
    cli.Log->Debugf("Push name of {} changed from {} to {}, dispatching event", user.String(), res->Previous,
                    info.PushName);
    auto evt = std::make_shared<events::PushName>();
    evt->JID = user;
    evt->Message = std::make_shared<events::MessageInfo>(info);
    evt->OldPushName = res->Previous;
    evt->NewPushName = info.PushName;
    cli.dispatchEvent(evt);
  }
}

}  // namespace

void Client::queueBufferClear(std::vector<store::CiphertextHash> hashes) {
  if (hashes.empty() || !Store->EventBuffer) return;
  // Lost in a crash, a plaintext stays until the buffer's rows age out: its
  // message was acknowledged, and a copy delivered again all the same is
  // handled again from it, as the application's own records allow.
  DeferStoreWrite([buffer = Store->EventBuffer, hashes = std::move(hashes)](const Context& ctx) -> Error {
    for (const auto& h : hashes) TRY(buffer->ClearBufferedEventPlaintext(ctx, h));
    return {};
  });
  purgeOldBufferedHashes(*this);
}

void Client::DeferStoreWrite(std::function<Error(const Context&)> write, std::function<void(Error)> done) {
  bool start = false;
  {
    std::lock_guard<std::mutex> l(deferredMu_);
    deferred_.push_back(StoreWrite{std::move(write), std::move(done)});
    start = !deferredTimerRunning_;
    deferredTimerRunning_ = true;
  }
  if (start && !go([this] { deferredWriteTimer(); })) {
    // Shutting down: committed now.
    {
      std::lock_guard<std::mutex> l(deferredMu_);
      deferredTimerRunning_ = false;
    }
    commitDeferredWrites(takeDeferredWrites());
  }
}

std::vector<Client::StoreWrite> Client::takeDeferredWrites() {
  std::lock_guard<std::mutex> l(deferredMu_);
  return std::exchange(deferred_, {});
}

void Client::putBackDeferredWrites(std::vector<StoreWrite> writes) {
  if (writes.empty()) return;
  bool start = false;
  {
    std::lock_guard<std::mutex> l(deferredMu_);
    writes.insert(writes.end(), std::make_move_iterator(deferred_.begin()), std::make_move_iterator(deferred_.end()));
    deferred_ = std::move(writes);
    start = !deferredTimerRunning_;
    deferredTimerRunning_ = true;
  }
  // Tried again after the delay; when the client goes, they are dropped.
  if (start && !go([this] { deferredWriteTimer(); })) {
    std::lock_guard<std::mutex> l(deferredMu_);
    deferredTimerRunning_ = false;
  }
}

void Client::deferredWriteTimer() {
  // Ends early when the client goes: what waits is committed then.
  (void)lifetimeCtx_.WaitFor(Timing.DeferredWriteDelay);
  std::vector<StoreWrite> writes;
  {
    std::lock_guard<std::mutex> l(deferredMu_);
    writes = std::exchange(deferred_, {});
    deferredTimerRunning_ = false;
  }
  commitDeferredWrites(std::move(writes));
}

void Client::runDeferredWrites(const std::vector<StoreWrite>& writes, const Context& tx, std::vector<Error>& errs) {
  errs.assign(writes.size(), Error{});
  for (size_t i = 0; i < writes.size(); ++i) errs[i] = writes[i].write(tx);
}

void Client::deferredWritesCommitted(std::vector<StoreWrite>& writes, const std::vector<Error>& errs) {
  for (size_t i = 0; i < writes.size(); ++i) {
    Error err = i < errs.size() ? errs[i] : Error{};
    if (err) Log->Errorf("Failed to write to the device store: {}", format_as(err));
    if (writes[i].done) writes[i].done(err);
  }
  writes.clear();
  noteStoreWritable();
}

void Client::commitDeferredWrites(std::vector<StoreWrite> writes) {
  if (writes.empty()) return;
  std::vector<Error> errs;
  Error err = decryptionTxn(*this, Context::Background(), [&](const Context& tx) -> Error {
    runDeferredWrites(writes, tx, errs);
    return {};
  });
  if (!err) {
    deferredWritesCommitted(writes, errs);
    return;
  }
  if (err.Is(store::ErrStoreUnavailable) || lifetimeCtx_.Done()) {
    // Told once, not at every attempt.
    if (err.Is(store::ErrStoreUnavailable)) {
      noteStoreUnwritable(err);
    } else {
      Log->Errorf("Failed to commit deferred store writes: {}", format_as(err));
    }
    putBackDeferredWrites(std::move(writes));
    return;
  }
  // One of them fails the transaction (on PostgreSQL a failed statement
  // aborts it): each on its own, the failing one reported to its owner.
  std::vector<StoreWrite> again;
  for (auto& w : writes) {
    Error own;
    Error e = decryptionTxn(*this, Context::Background(), [&](const Context& tx) -> Error { return own = w.write(tx); });
    if (e && e.Is(store::ErrStoreUnavailable)) {
      noteStoreUnwritable(e);
      again.push_back(std::move(w));
      continue;
    }
    if (e) Log->Errorf("Failed to write to the device store: {}", format_as(e));
    if (!e) noteStoreWritable();
    if (w.done) w.done(e);
  }
  putBackDeferredWrites(std::move(again));
}

void Client::noteStoreUnwritable(const Error& err) {
  if (storeUnwritable_.exchange(true)) return;
  Log->Errorf("Device store cannot write; received messages stay with the server until it can: {}", format_as(err));
  auto evt = std::make_shared<events::StoreUnwritable>();
  evt->Error = err;
  dispatchEventAsync(std::move(evt));
  queueStoreProbe();
}

// Tried with the deferred writes (with the next decryption, or on its own
// every Timing.DeferredWriteDelay) until a commit goes through.
void Client::queueStoreProbe() {
  DeferStoreWrite(
      [this](const Context& tx) { return Store->EventBuffer ? Store->EventBuffer->ProbeWrite(tx) : Error{}; },
      [this](Error e) {
        if (e) queueStoreProbe();
      });
}

void Client::noteStoreWritable() {
  if (!storeUnwritable_.exchange(false)) return;
  Log->Infof("Device store writes again; connecting anew for the messages left with the server");
  dispatchEventAsync(std::make_shared<events::StoreWritable>());
  // The server delivers again what was not acknowledged on a new connection.
  go([this] {
    if (!IsConnected() || !EnableAutoReconnect.load()) return;
    Disconnect();
    autoReconnect();
  });
}

std::shared_ptr<events::MessageAck> Client::holdMessageAck(
    const Node& node, const std::string& id, std::shared_ptr<std::vector<store::CiphertextHash>> hashes) {
  auto held = std::make_shared<events::MessageAck>();
  held->Release = [link = ackLink_, ackNode = buildAck(node), hashes = std::move(hashes), id,
                   after = held->AfterSent] {
    std::lock_guard<std::mutex> l(link->mu);
    Client* cli = link->client;
    if (!cli) return;
    cli->queueBufferClear(std::move(*hashes));
    if (auto err = cli->sendNode(ackNode)) {
      cli->Log->Warnf("Failed to send acknowledgement for message {}: {}", id, format_as(err));
      return;
    }
    std::vector<std::function<Error(const Context&)>> writes;
    {
      std::lock_guard<std::mutex> w(after->mu);
      writes = std::move(after->writes);
    }
    for (auto& w : writes) cli->DeferStoreWrite(std::move(w));
  };
  return held;
}

void Client::StoreLIDPNMapping(const Context& ctx, const JID& first, const JID& second) {
  JID lid, pn;
  if (first.Server == types::LIDServer && second.Server == types::DefaultUserServer) {
    lid = first;
    pn = second;
  } else if (first.Server == types::DefaultUserServer && second.Server == types::LIDServer) {
    lid = second;
    pn = first;
  } else {
    return;
  }
  if (!Store->LIDs) return;
  if (auto err = Store->LIDs->PutLIDMapping(ctx, lid, pn)) {
    Log->Errorf("Failed to store LID-PN mapping for {} -> {}: {}", lid.String(), pn.String(), format_as(err));
  }
}

namespace {

// Whether node comes from a phone number that messages before it in its
// group were decrypted for (phoneNumbers) and that now has a linked
// identity: preparing it would move that number's sessions away first.
bool movesSessionsOf(Client& cli, const Node& node, const std::set<std::string>& phoneNumbers) {
  if (phoneNumbers.empty()) return false;
  auto parsed = parseMessageInfo(node, OwnIdentity{cli.Store->GetID(), cli.Store->GetLID()}, *log::Noop());
  if (parsed.err) return false;
  const auto& info = parsed.info;
  if (info.Sender.Server != types::DefaultUserServer || info.Sender.IsBot() ||
      !phoneNumbers.count(info.Sender.User)) {
    return false;
  }
  if (info.SenderAlt.Server == types::LIDServer) return true;
  if (!cli.Store->LIDs) return false;
  auto lid = cli.Store->LIDs->GetLIDForPN(Context::Background(), info.Sender);
  return lid && !lid->IsEmpty();
}

// What is done for a message node before its payloads are decrypted: its
// sender's addresses and push name recorded, its acknowledgement made
// ready. only is set when there is nothing to decrypt.
Incoming prepareIncoming(Client& cli, const Node& node) {
  Incoming in;
  in.node = &node;
  auto parsed = parseMessageInfo(node, OwnIdentity{cli.Store->GetID(), cli.Store->GetLID()}, *cli.Log);
  if (parsed.err) {
    cli.Log->Warnf("Failed to parse message: {}", format_as(parsed.err));
    in.unparsed = true;
    return in;
  }
  in.info = std::move(parsed.info);
  auto& info = in.info;
  const Context ctx = Context::Background();
  if (!info.SenderAlt.IsEmpty()) {
    cli.StoreLIDPNMapping(ctx, info.SenderAlt, info.Sender);
  } else if (!info.RecipientAlt.IsEmpty()) {
    cli.StoreLIDPNMapping(ctx, info.RecipientAlt, info.Chat);
  }
  if (!info.PushName.empty() && info.PushName != "-") {
    events::MessageInfo copy = info;
    if (!cli.goShort([&cli, copy] { updatePushName(cli, copy); })) updatePushName(cli, copy);
  }
  if (info.Sender.Server == types::NewsletterServer) {
    cli.Log->Debugf("Ignoring newsletter message {} from {}", info.ID, info.SourceString());
    in.only = true;
  } else {
    resolveEncJID(cli, ctx, in);
  }
  return in;
}

}  // namespace

void Client::handleEncryptedMessage(const Node& node) { handleEncryptedMessages(std::span<const Node>(&node, 1)); }

void Client::handleEncryptedMessages(std::span<const Node> nodes) {
  // Decrypts the prepared message nodes of one group and handles them.
  auto handleGroup = [this](std::vector<Incoming>& group) {
    auto finish = [this](Incoming& in) {
      if (!in.held) queueBufferClear(std::move(*in.hashes));
      in.held.reset();  // acknowledged here unless a handler kept a copy
      in.ack();
    };
    std::vector<StoreWrite> riding;
    std::vector<Error> ridingErrs;
    bool ridersAlone = false;  // set aside after they rode with a failure
    const RideAlong ride{[&](const Context& tx) {
                           if (ridersAlone) return;
                           riding = takeDeferredWrites();
                           runDeferredWrites(riding, tx, ridingErrs);
                         },
                         [&](const Error& err) -> bool {
                           std::vector<StoreWrite> writes = std::exchange(riding, {});
                           if (!err) {
                             deferredWritesCommitted(writes, ridingErrs);
                             return false;
                           }
                           if (writes.empty()) return false;
                           if (err.Is(store::ErrStoreUnavailable)) {
                             putBackDeferredWrites(std::move(writes));
                             return false;
                           }
                           ridersAlone = true;
                           commitDeferredWrites(std::move(writes));
                           return true;
                         }};
    auto oneByOne = [&](size_t from) {
      for (size_t i = from; i < group.size(); ++i) {
        if (!group[i].only) decryptMessages(*this, group[i], ride);
        finish(group[i]);
      }
    };
    size_t decrypting = 0;
    for (const auto& in : group) decrypting += !in.only;
    if (decrypting < 2 || !Store->EventBuffer) {
      oneByOne(0);
      return;
    }

    // Every payload of the group in one transaction, with the deferred store
    // writes; nothing is raised or acknowledged before it commits.
    std::vector<std::vector<Payload>> payloads(group.size());
    // Acknowledged once handled, a message's plaintext is cleared before the
    // next one is decrypted: a copy of it later in the group is already
    // processed, as it would be on its own.
    const bool clearedBetween = !DeferMessageAck.load();
    std::set<store::CiphertextHash> decrypted;
    Error err;
    {
      std::lock_guard<std::recursive_mutex> l(signalLock);
      err = Store->EventBuffer->DoDecryptionTxn(Context::Background(), [&](const Context& tx) -> Error {
        ride.run(tx);
        TRY(prefetchGroup(*this, tx, group));
        for (size_t i = 0; i < group.size(); ++i) {
          Incoming& in = group[i];
          if (in.only || in.node->GetChildrenByTag("enc").empty()) continue;
          for (const auto& child : in.node->GetChildren()) {
            if (child.Tag != "enc") continue;
            payloads[i].push_back(decryptPayload(*this, tx, in, child));
            Payload& p = payloads[i].back();
            if (p.kind == Payload::Failed) return p.err;
            if (p.kind == Payload::Decrypted && p.clearHash && clearedBetween && !decrypted.insert(p.hash).second) {
              p = Payload{Payload::AlreadyProcessed, &child, p.encType, EventAlreadyProcessed};
            }
            if (p.kind == Payload::AlreadyProcessed) break;
          }
        }
        return {};
      });
      (void)ride.done(err);
    }
    if (err && err.Is(store::ErrStoreUnavailable)) {
      for (auto& in : group) {
        if (!in.only) leaveWithServer(*this, in, err);
        finish(in);
      }
      return;
    }
    if (err) {
      // One failure costs the others nothing: each is decrypted again on its
      // own (without the writes that rode along), and only the one that
      // fails is asked for again.
      Log->Debugf("Decrypting {} messages one by one: {}", group.size(), format_as(err));
      for (auto& in : group) {
        in.containsDirectMsg = false;
        in.handled = false;
      }
      oneByOne(0);
      return;
    }
    for (size_t i = 0; i < group.size(); ++i) {
      Incoming& in = group[i];
      if (!in.only && !raiseUnavailable(*this, in)) {
        bool whole = true;
        for (auto& p : payloads[i]) {
          if (!(whole = handlePayload(*this, in, p))) break;
        }
        if (whole) sendReceiptIfHandled(*this, in);
      }
      finish(in);
    }
  };
  // Taken in order into groups; a message whose sender's sessions move to
  // its linked identity waits for the messages before it that were
  // decrypted for its phone number (as it would one by one).
  size_t next = 0;
  while (next < nodes.size()) {
    std::vector<Incoming> group;
    std::set<std::string> phoneNumbers;
    for (; next < nodes.size(); ++next) {
      const Node& node = nodes[next];
      if (!group.empty() && movesSessionsOf(*this, node, phoneNumbers)) break;
      Incoming in = prepareIncoming(*this, node);
      if (in.unparsed) continue;
      if (!in.only && in.encJID.Server == types::DefaultUserServer) phoneNumbers.insert(in.encJID.User);
      // Held back, the node is acknowledged, and its plaintexts cleared
      // from the buffer, when the last holder of the events' Ack lets go:
      // once the node is handled unless an event handler kept a copy.
      if (DeferMessageAck.load()) {
        in.held = holdMessageAck(node, in.info.ID, in.hashes);
      } else {
        in.ack = maybeDeferredAck(node);
      }
      group.push_back(std::move(in));
    }
    handleGroup(group);
  }
}

}  // namespace tessera
