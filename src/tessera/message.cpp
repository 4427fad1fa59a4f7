// Receiving: reading the message node, choosing the Signal address,
// decrypting each payload, unpadding and decoding it, acting on the protocol
// parts and raising the events.
#include "tessera/message.hpp"

#include <openssl/sha.h>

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
    cli.go([&cli, id] { sendProtocolMessageReceipt(cli, id, "hist_sync"); });
  }
  if (pm.has_peerdataoperationrequestresponsemessage() &&
      pm.peerdataoperationrequestresponsemessage().peerdataoperationrequesttype() == proto::PLACEHOLDER_MESSAGE_RESEND) {
    // Resent placeholders would be raised as messages of whatever sender
    // they name, so a contact could speak for another; they are dropped.
    cli.Log->Warnf("Ignoring placeholder resend response in {} from {}", info.ID, info.SourceString());
  }
  if (pm.has_appstatesynckeyshare() && info.IsFromMe) {
    cli.go([&cli, share = pm.appstatesynckeyshare()] {
      cli.handleAppStateSyncKeyShare(cli.lifetimeContext(), share);
    });
  }
  if (info.Category == "peer") {
    std::string id = info.ID;
    cli.go([&cli, id] { sendProtocolMessageReceipt(cli, id, "peer_msg"); });
  }
}

void processProtocolParts(Client& cli, const Context& ctx, const events::MessageInfo& info, const proto::Message& msg) {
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
  if (inner->has_protocolmessage()) handleProtocolMessage(cli, info, *inner);
}

void handleDecryptedMessage(Client& cli, const Context& ctx, const events::MessageInfo& info,
                            std::shared_ptr<const proto::Message> msg, int retryCount,
                            const std::shared_ptr<events::MessageAck>& ack) {
  processProtocolParts(cli, ctx, info, *msg);
  auto evt = std::make_shared<events::Message>();
  evt->Info = info;
  evt->RawMessage = std::move(msg);
  evt->RetryCount = retryCount;
  evt->Ack = ack;
  evt->UnwrapRaw();
  cli.dispatchEvent(evt);
}

// Clears the plaintexts of handled messages from the buffer, several in one
// transaction.
void clearBufferedHashes(Client& cli, const Context& ctx, std::span<const store::CiphertextHash> hashes) {
  auto& buffer = *cli.Store->EventBuffer;
  Error err = hashes.size() == 1 ? buffer.ClearBufferedEventPlaintext(ctx, hashes[0])
                                 : buffer.DoDecryptionTxn(ctx, [&](const Context& tx) -> Error {
                                     for (const auto& h : hashes) {
                                       if (auto e = buffer.ClearBufferedEventPlaintext(tx, h)) return e;
                                     }
                                     return {};
                                   });
  if (err) {
    cli.Log->Errorf("Failed to clear buffered event plaintext: {}", format_as(err));
  } else {
    cli.Log->Debugf("Deleted event plaintext from buffer");
  }
  bool purge = false;
  {
    std::lock_guard<std::mutex> l(cli.lastDecryptedBufferClearLock);
    auto now = std::chrono::system_clock::now();
    if (now - cli.lastDecryptedBufferClear > kBufferPurgeInterval) {
      cli.lastDecryptedBufferClear = now;
      purge = true;
    }
  }
  if (purge) {
    auto store = cli.Store;
    auto log = cli.Log;
    cli.go([store, log] {
      if (auto err = store->EventBuffer->DeleteOldBufferedHashes(Context::Background())) {
        log->Errorf("Failed to delete old buffered hashes: {}", format_as(err));
      }
    });
  }
}

// heldHashes: when the acknowledgement is held back, the buffered plaintexts
// are cleared with it (see Client::DeferMessageAck) and their hashes go here.
void decryptMessages(Client& cli, const Context& ctx, events::MessageInfo& info, const Node& node,
                     const std::shared_ptr<events::MessageAck>& ack,
                     std::vector<store::CiphertextHash>* heldHashes) {
  const auto& children = node.GetChildren();
  auto [unavailable, hasUnavailable] = node.GetOptionalChildByTag("unavailable");
  if (hasUnavailable && node.GetChildrenByTag("enc").empty()) {
    auto uag = unavailable.AttrGetter();
    const std::string type = uag.String("type");
    cli.Log->Warnf("Unavailable message {} from {} (type: \"{}\")", info.ID, info.SourceString(), type);
    auto evt = std::make_shared<events::UndecryptableMessage>();
    evt->Info = info;
    evt->IsUnavailable = true;
    evt->UnavailableType = type;
    cli.dispatchEvent(evt);
    return;
  }
  cli.Log->Debugf("Decrypting message from {}", info.SourceString());

  JID encJID = info.Sender;
  if (info.Sender.Server == types::DefaultUserServer && !info.Sender.IsBot()) {
    if (info.SenderAlt.Server == types::LIDServer) {
      encJID = info.SenderAlt;
      migrateSessionStore(cli, ctx, info.Sender, info.SenderAlt);
    } else if (cli.Store->LIDs) {
      auto lid = cli.Store->LIDs->GetLIDForPN(ctx, info.Sender);
      if (!lid) {
        cli.Log->Errorf("Failed to get LID for {}: {}", info.Sender.String(), format_as(lid.error()));
      } else if (!lid->IsEmpty()) {
        encJID = *lid;
        migrateSessionStore(cli, ctx, info.Sender, *lid);
        info.SenderAlt = *lid;
      } else {
        cli.Log->Debugf("No LID found for {}", info.Sender.String());
      }
    }
  }

  bool handled = false;
  bool containsDirectMsg = false;
  for (const auto& child : children) {
    if (child.Tag != "enc") continue;
    auto cag = child.AttrGetter();
    auto [encType, hasType] = cag.GetString("type", false);
    if (!hasType) continue;
    Decrypted dec;
    if (encType == "pkmsg" || encType == "msg") {
      dec = decryptDM(cli, ctx, child, encJID, encType == "pkmsg", info.Timestamp);
      containsDirectMsg = true;
    } else if (encType == "skmsg" && info.IsGroup) {
      dec = decryptGroupMsg(cli, ctx, child, encJID, info.Chat, info.Timestamp);
    } else {
      cli.Log->Warnf("Unhandled encrypted message (type {}) from {}", encType, info.SourceString());
      continue;
    }
    if (dec.err && dec.err.Is(EventAlreadyProcessed)) {
      cli.Log->Debugf("Ignoring message {} from {}: {}", info.ID, info.SourceString(), format_as(dec.err));
      return;
    }
    if (!dec.err) {
      // The padding is removed after the buffer, which keeps the plaintext
      // exactly as decrypted.
      auto v = child.AttrGetter().GetInt64("v", false).first;
      if (v != 3) {
        auto unpadded = unpadMessage(dec.plaintext, static_cast<int>(v));
        if (!unpadded) {
          dec.err = Error::Wrap("failed to unpad message", unpadded.error());
        } else {
          dec.plaintext = std::move(unpadded).value();
        }
      }
    }
    if (dec.err) {
      cli.Log->Warnf("Error decrypting message from {}: {}", info.SourceString(), format_as(dec.err));
      const bool isUnavailable =
          encType == "skmsg" && !containsDirectMsg && dec.err.Is(libsignal::ErrNoSenderKey);
      {
        // A held acknowledgement waits for the retry receipt: acknowledged
        // first and then cut off, the message would be asked for by nobody.
        Node failed = node;
        events::MessageInfo copy = info;
        cli.go([&cli, failed = std::move(failed), copy, isUnavailable, ack] {
          cli.sendRetryReceipt(Context::Background(), failed, copy, isUnavailable);
        });
      }
      auto evt = std::make_shared<events::UndecryptableMessage>();
      evt->Info = info;
      evt->IsUnavailable = isUnavailable;
      evt->DecryptFailMode = child.AttrGetter().OptionalString("decrypt-fail");
      cli.dispatchEvent(evt);
      return;
    }
    const int retryCount = static_cast<int>(child.AttrGetter().GetInt64("count", false).first);
    cli.cancelDelayedRequestFromPhone(info.ID);
    const auto version = child.AttrGetter().GetInt64("v", false).first;
    bool decodeFailed = false;
    if (version == 2) {
      auto msg = std::make_shared<proto::Message>();
      if (!msg->ParseFromArray(dec.plaintext.data(), static_cast<int>(dec.plaintext.size()))) {
        cli.Log->Warnf("Error unmarshaling decrypted message from {}: {}", info.SourceString(),
                       "invalid protocol buffer");
        decodeFailed = true;
      } else {
        handleDecryptedMessage(cli, ctx, info, std::move(msg), retryCount, ack);
        handled = true;
      }
    } else if (version == 3) {
      cli.Log->Warnf("Ignoring Messenger payload in {} from {}", info.ID, info.SourceString());
    } else {
      cli.Log->Warnf("Unknown version {} in decrypted message from {}", version, info.SourceString());
    }
    if (!decodeFailed && dec.hasHash && cli.EnableDecryptedEventBuffer.load() && cli.Store->EventBuffer) {
      if (heldHashes) {
        heldHashes->push_back(dec.hash);
      } else {
        clearBufferedHashes(cli, ctx, std::span<const store::CiphertextHash>(&dec.hash, 1));
      }
    }
  }
  if (handled) {
    events::MessageInfo copy = info;
    if (!cli.go([&cli, copy] { cli.sendMessageReceipt(copy); })) cli.sendMessageReceipt(copy);
  }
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
  bool start = false;
  {
    std::lock_guard<std::mutex> l(bufferClearMu_);
    bufferClearPending_.insert(bufferClearPending_.end(), hashes.begin(), hashes.end());
    start = !bufferClearRunning_;
    bufferClearRunning_ = true;
  }
  if (start && !go([this] { flushBufferClears(); })) flushBufferClears();
}

void Client::flushBufferClears() {
  // What is let go while one transaction runs goes into the next.
  for (;;) {
    std::vector<store::CiphertextHash> batch;
    {
      std::lock_guard<std::mutex> l(bufferClearMu_);
      batch.swap(bufferClearPending_);
      if (batch.empty()) {
        bufferClearRunning_ = false;
        return;
      }
    }
    clearBufferedHashes(*this, Context::Background(), batch);
  }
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

void Client::handleEncryptedMessage(const Node& node) {
  auto parsed = parseMessageInfo(node, OwnIdentity{Store->GetID(), Store->GetLID()}, *Log);
  if (parsed.err) {
    Log->Warnf("Failed to parse message: {}", format_as(parsed.err));
    return;
  }
  auto& info = parsed.info;
  const Context ctx = Context::Background();
  if (!info.SenderAlt.IsEmpty()) {
    StoreLIDPNMapping(ctx, info.SenderAlt, info.Sender);
  } else if (!info.RecipientAlt.IsEmpty()) {
    StoreLIDPNMapping(ctx, info.RecipientAlt, info.Chat);
  }
  if (!info.PushName.empty() && info.PushName != "-") {
    events::MessageInfo copy = info;
    if (!go([this, copy] { updatePushName(*this, copy); })) updatePushName(*this, copy);
  }
  // Held back, the node is acknowledged, and its plaintexts cleared from the
  // buffer, when the last holder of the events' Ack lets go: at the end of
  // this function unless an event handler kept a copy.
  std::function<void()> ack = [] {};
  std::shared_ptr<events::MessageAck> held;
  std::shared_ptr<std::vector<store::CiphertextHash>> hashes;
  if (DeferMessageAck.load()) {
    hashes = std::make_shared<std::vector<store::CiphertextHash>>();
    held = std::make_shared<events::MessageAck>();
    held->Release = [link = ackLink_, ackNode = buildAck(node), hashes, id = info.ID] {
      std::lock_guard<std::mutex> l(link->mu);
      Client* cli = link->client;
      if (!cli) return;
      if (!hashes->empty()) cli->queueBufferClear(std::move(*hashes));
      if (auto err = cli->sendNode(ackNode)) {
        cli->Log->Warnf("Failed to send acknowledgement for message {}: {}", id, format_as(err));
      }
    };
  } else {
    ack = maybeDeferredAck(node);
  }
  if (info.Sender.Server == types::NewsletterServer) {
    Log->Debugf("Ignoring newsletter message {} from {}", info.ID, info.SourceString());
  } else {
    decryptMessages(*this, ctx, info, node, held, hashes.get());
  }
  ack();
}

}  // namespace tessera
