// Retry receipts in both directions. A peer device that could not decrypt a
// message of ours sends a "receipt" of type "retry" (with fresh keys when it
// lost its session); we encrypt the same message again for that one device.
// When this device cannot decrypt a message, it sends such a receipt to the
// sender, and may ask the own phone for the message after a short delay.
#include "tessera/retry.hpp"

#include <algorithm>
#include <climits>

#include "signal/group.hpp"
#include "tessera/client.hpp"
#include "tessera/errors.hpp"
#include "tessera/message.hpp"
#include "tessera/sendattrs.hpp"

namespace tessera {

using binary::Node;
using binary::Value;
using types::JID;

namespace {

// Most significant byte first, four bytes whatever the value: 258 becomes 0, 0, 1, 2.
std::vector<uint8_t> bigEndian32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// A missing attribute leaves the target as it was, so no empty attribute is sent in its place.
void copyAttr(const Node& from, binary::Attrs& to, const char* key) {
  if (auto it = from.Attrs.find(key); it != from.Attrs.end()) to[key] = it->second;
}

std::vector<uint8_t> keyBytes(const keys::Key32& k) { return {k.begin(), k.end()}; }

// The own address under which this device's sender key for a group is kept.
JID ownGroupAddress(const Client& cli, const events::Receipt& receipt) {
  // The "lid" address is used when the receipt names that mode and the own one is known. Otherwise
  // it is the phone-number address, or an empty one when not logged in.
  if (receipt.AddressingMode == "lid" && !cli.Store->LID.IsEmpty()) return cli.Store->LID;
  return cli.Store->ID ? *cli.Store->ID : JID{};
}

}  // namespace

Result<std::shared_ptr<const proto::Message>> Client::getMessageForRetry(const events::Receipt& receipt,
                                                                         const std::string& id) {
  // The cache is keyed by the address the message was sent to. A receipt that names the chat by
  // another address misses here and depends on the callback below.
  if (auto msg = recentMessages.Get(receipt.Chat, id)) {
    Log->Debugf("Found message in local cache to accept retry receipt for {}/{} from {}", receipt.Chat.String(), id,
                receipt.Sender.String());
    return msg;
  }
  if (GetMessageForRetry) {
    if (auto msg = GetMessageForRetry(receipt.Sender, receipt.Chat, id)) {
      Log->Debugf("Found message in GetMessageForRetry to accept retry receipt for {}/{} from {}",
                  receipt.Chat.String(), id, receipt.Sender.String());
      return msg;
    }
  }
  // This ends handleRetryReceipt before its retry counter is touched, so requests for unknown
  // messages are not counted.
  return Error::Format("couldn't find message {}", id);
}

// Returns the reason for the log and whether to fetch new prekeys. The lock is held from the check
// to the write of the time, so two receipts for one device cannot both pass the hourly limit. When
// the store cannot be read, the answer is no.
std::pair<std::string, bool> Client::shouldRecreateSession(const Context& ctx, int retryCount, const JID& device) {
  std::lock_guard<std::mutex> l(retries.sessionRecreateHistoryLock);
  auto has = Store->ContainsSession(ctx, signalAddressOf(device));
  if (!has) return {"", false};
  const auto t = now();
  if (!*has) {
    // Having no session is reason enough at any retry count and within the hour. The time is still
    // noted, so it holds back a rebuild of the session made now.
    retries.sessionRecreateHistory[device] = t;
    return {"we don't have a Signal session with them", true};
  }
  if (retryCount < 2) return {"", false};
  const auto* last = retries.sessionRecreateHistory.find(device);
  // With a last rebuild at 10:00 and a retry count of 2, a receipt at 10:59 or at exactly 11:00 is
  // refused, and one a moment after 11:00 is accepted. A device without an entry passes at once.
  if (!last || *last + SessionRecreateInterval < t) {
    retries.sessionRecreateHistory[device] = t;
    return {"retry count > 1 and over an hour since last recreation", true};
  }
  return {"", false};
}

// Finds the original message, counts the request, prepares a copy for the asking device, settles
// on a session and sends. A request that is dropped or cancelled returns no error; the caller sees
// errors just for failures.
Error Client::handleRetryReceipt(const Context& ctx, const events::Receipt& receipt, const Node& node) {
  auto [retryChild, found] = node.GetOptionalChildByTag("retry");
  if (!found) return NewElementMissingError("retry", "retry receipt");
  auto ag = retryChild.AttrGetter();
  const std::string messageID = ag.String("id");
  const auto timestamp = ag.UnixTime("t");
  // Clamped before the cast, so a count beyond the range of int cannot wrap to an unrelated value.
  const int retryCount = static_cast<int>(std::clamp<int64_t>(ag.Int("count"), INT_MIN, INT_MAX));
  if (!ag.OK()) return ag.Error();

  TRY_ASSIGN(auto original, getMessageForRetry(receipt, messageID));

  int internalCounter = 0;
  {
    std::lock_guard<std::mutex> l(retries.incomingRetryRequestCounterLock);
    // Counted here per device and message, independent of the count the peer claims. Requests 1 to
    // 9 are answered; the 10th brings the counter to 10 and is dropped, as are later ones. The
    // counter stops there, so it cannot overflow.
    int& counter = retries.incomingRetryRequestCounter[{receipt.Sender, messageID}];
    if (counter < MaxIncomingRetryRequests) ++counter;
    internalCounter = counter;
  }
  if (internalCounter >= MaxIncomingRetryRequests) {
    Log->Warnf("Dropping retry request from {} for {}: internal retry counter is {}", receipt.Sender.String(),
               messageID, internalCounter);
    return {};
  }

  // A copy, because the original is const and may be shared with the cache. The additions below go
  // into msg, while the type and media attributes further down are read from the original.
  proto::Message msg = *original;
  // Groups are tested first: an own device asking in a group gets the sender key, not the wrapper
  // of the other branch.
  if (receipt.IsGroup) {
    const libsignal::SenderKeyName name{receipt.Chat.String(), signalAddressOf(ownGroupAddress(*this, receipt))};
    // Held just for this block, so it is free again before the prekey fetch, which is a round trip
    // to the server. encryptMessageForDevice takes it anew.
    std::lock_guard<std::recursive_mutex> l(signalLock);
    auto skdm = libsignal::CreateSenderKeyDistribution(ctx, *Store, name);
    // Not fatal: the message is still sent again, without the sender key.
    if (!skdm) {
      Log->Warnf("Failed to create sender key distribution message to include in retry of {} in {} to {}: {}",
                 messageID, receipt.Chat.String(), receipt.Sender.String(), format_as(skdm.error()));
    } else {
      auto serialized = skdm->Serialize();
      auto* out = msg.mutable_senderkeydistributionmessage();
      out->set_groupid(receipt.Chat.String());
      out->set_axolotlsenderkeydistributionmessage(std::string(serialized.begin(), serialized.end()));
    }
  } else if (receipt.IsFromMe) {
    // Another device of this account asks: it gets the copy meant for own
    // devices, which names the chat.
    proto::Message wrapped;
    wrapped.mutable_devicesentmessage()->set_destinationjid(receipt.Chat.String());
    *wrapped.mutable_devicesentmessage()->mutable_message() = *original;
    msg = std::move(wrapped);
  }

  // A refusal ends the request without an error, though it has already been counted above.
  if (PreRetryCallback && !PreRetryCallback(receipt, messageID, retryCount, msg)) {
    Log->Debugf("Cancelled retry receipt in PreRetryCallback");
    return {};
  }

  std::string plaintext;
  if (!msg.SerializeToString(&plaintext)) return Error::New("failed to marshal message: encoding failed");

  // The session lives under the device's "lid" address once the mapping is
  // known, so that is the address to encrypt for and to check for a session.
  JID encJID = receipt.Sender;
  if (encJID.Server == types::DefaultUserServer && Store->LIDs) {
    auto lid = Store->LIDs->GetLIDForPN(ctx, encJID);
    if (!lid) {
      Log->Warnf("Failed to get LID for {}: {}", encJID.String(), format_as(lid.error()));
    } else if (!lid->IsEmpty()) {
      // The session state has to move before encJID changes, or the encryption would look under an
      // address that does not hold it yet. If the lookup fails or finds nothing, the phone-number
      // address stays in use.
      migrateSessionStore(*this, ctx, receipt.Sender, *lid);
      encJID = *lid;
    }
  }

  // Left empty when the receipt brings no keys and no rebuild is due; the existing session then
  // encrypts the copy.
  std::optional<PreKeyBundle> bundle;
  // Keys in the receipt take precedence: they are used whatever the retry count, and
  // shouldRecreateSession is not asked, so its hourly record stays unchanged.
  if (node.GetOptionalChildByTag("keys").second) {
    auto b = nodeToPreKeyBundle(receipt.Sender.Device, node);
    if (!b) return Error::Wrap("failed to read prekey bundle in retry receipt", b.error());
    bundle = std::move(b).value();
  } else if (auto [reason, recreate] = shouldRecreateSession(ctx, retryCount, encJID); recreate) {
    Log->Debugf("Fetching prekeys for {} for handling retry receipt with no prekey bundle because {}",
                receipt.Sender.String(), reason);
    // Asked for and looked up under the receipt's sender address, while encJID names the session
    // that the bundle will build.
    TRY_ASSIGN(auto keys, fetchPreKeys(ctx, {receipt.Sender}));
    auto it = keys.find(receipt.Sender);
    if (it != keys.end() && it->second.err) return Error::Wrap("failed to fetch prekeys", it->second.err);
    if (it == keys.end() || !it->second.bundle) {
      return Error::Format("didn't get prekey bundle for {} (response size: {})", receipt.Sender.String(),
                           keys.size());
    }
    bundle = it->second.bundle;
  }

  binary::Attrs encAttrs;
  if (auto mediaType = getMediaTypeFromMessage(*original); !mediaType.empty()) encAttrs["mediatype"] = mediaType;

  // Pads the text and takes the Signal lock itself. With neither a bundle nor a session it fails,
  // and nothing is sent.
  auto enc = encryptMessageForDevice(*this, ctx, plaintext, encJID, bundle, encAttrs);
  if (!enc) return Error::Wrap("failed to encrypt message for retry", enc.error());
  // Echoes the count from the peer's receipt, not the internal counter. sendRetryReceipt on the
  // receiving side carries on from it when it has no count of its own.
  enc->enc.Attrs["count"] = retryCount;

  binary::Attrs attrs;
  // The receipt's "from" is copied and then renamed to "to", which sends the message back to where
  // the request came from.
  copyAttr(node, attrs, "from");
  if (auto it = attrs.find("from"); it != attrs.end()) {
    attrs["to"] = it->second;
    attrs.erase(it);
  }
  attrs["type"] = getTypeFromMessage(*original);
  attrs["id"] = messageID;
  // The time named in the receipt, in whole seconds, not the time of this re-send.
  attrs["t"] = static_cast<int64_t>(std::chrono::system_clock::to_time_t(timestamp));
  if (!receipt.IsGroup) attrs["device_fanout"] = false;
  copyAttr(node, attrs, "participant");
  copyAttr(node, attrs, "recipient");
  copyAttr(node, attrs, "edit");

  Value::Nodes children{std::move(enc->enc)};
  // Set when the copy came out as a "pkmsg". Without a stored account the node is still added,
  // with empty content.
  if (enc->includeIdentity) {
    std::string account;
    if (Store->Account && !Store->Account->SerializeToString(&account)) {
      return Error::New("failed to marshal account info: encoding failed");
    }
    children.push_back(Node{"device-identity", {}, binary::Bytes::Copy(account)});
  }
  const std::string msgType = getTypeFromMessage(*original);
  if (msgType == "poll") {
    children.push_back(Node{"meta", {{"polltype", original->has_pollupdatemessage() ? "vote" : "creation"}}, {}});
  }
  if (auto buttonType = getButtonTypeFromMessage(*original); !buttonType.empty()) {
    binary::Attrs battrs;
    for (const auto& [k, v] : getButtonAttributes(*original)) battrs[k] = v;
    children.push_back(Node{"biz", {}, Value::Nodes{Node{buttonType, std::move(battrs), {}}}});
  }

  // No waiter is registered for the server's ack, so success here means just that sendNode
  // reported no error.
  if (auto err = sendNode(Node{"message", std::move(attrs), std::move(children)})) {
    return Error::Wrap("failed to send retry message", err);
  }
  Log->Debugf("Sent retry #{} for {}/{} to {}", retryCount, receipt.Chat.String(), messageID,
              receipt.Sender.String());
  return {};
}

// Raises the message's retry count, stops when over the limit, and otherwise sends the receipt,
// with keys from the second one on. Failures are logged and not returned.
void Client::sendRetryReceipt(const Context& ctx, const Node& node, const events::MessageInfo& info,
                              bool forceIncludeIdentity) {
  std::string id;
  if (auto it = node.Attrs.find("id"); it != node.Attrs.end()) {
    if (const auto* s = it->second.AsString()) id = *s;
  }
  int64_t senderCount = 0;
  const auto& children = node.GetChildren();
  // The sender's own count is read just when the node has a single "enc" child; in other cases it
  // stays 0 and the local count decides.
  if (children.size() == 1 && children[0].Tag == "enc") senderCount = children[0].AttrGetter().OptionalInt("count");

  int retryCount = 0;
  {
    std::lock_guard<std::mutex> l(retries.messageRetriesLock);
    // Each call adds one up to 5, one past MaxRetryReceipts, and 5 means stop. On a first call a
    // sender count of 2 turns 1 into 3, while a sender count of 9 is cut to 4 and gives 5, so no
    // receipt goes out. Nodes without a usable id share the empty key.
    int& n = retries.messageRetries[id];
    if (n <= MaxRetryReceipts) ++n;
    // The sender already re-sent this many times: carry on from its count.
    if (n == 1 && senderCount > 0) n = static_cast<int>(std::min<int64_t>(senderCount, MaxRetryReceipts) + 1);
    retryCount = n;
  }
  if (retryCount > MaxRetryReceipts) {
    Log->Warnf("Not sending any more retry receipts for {}", id);
    return;
  }
  // True for a first failure whose sender gave no count, so later receipts for the message do not
  // start another request. The copy keeps the data valid after the caller's info is gone.
  if (retryCount == 1 && AutomaticMessageRerequestFromPhone.load()) {
    events::MessageInfo copy = info;
    go([this, copy] { delayedRequestMessageFromPhone(copy); });
  }

  binary::Attrs attrs{{"id", id}, {"type", "retry"}};
  if (auto it = node.Attrs.find("from"); it != node.Attrs.end()) attrs["to"] = it->second;
  copyAttr(node, attrs, "recipient");
  copyAttr(node, attrs, "participant");

  binary::Attrs retryAttrs{{"count", retryCount}, {"id", id}, {"v", 1}};
  // Passed on unchanged; handleRetryReceipt on the other side reads it from this child as the
  // message's time.
  if (auto it = node.Attrs.find("t"); it != node.Attrs.end()) retryAttrs["t"] = it->second;
  Value::Nodes content{
      Node{"retry", std::move(retryAttrs), {}},
      Node{"registration", {}, bigEndian32(Store->RegistrationID)},
  };

  // A first receipt normally goes without keys, leaving the peer to use its existing session. With
  // keys, handleRetryReceipt on the other side encrypts from the new bundle.
  if (retryCount > 1 || forceIncludeIdentity) {
    Result<keys::PreKey> key = Store->PreKeys ? Store->PreKeys->GenOnePreKey(ctx) : Result<keys::PreKey>(ErrNotLoggedIn);
    // Without a prekey the receipt still goes out, just without the keys node. If the account
    // cannot be encoded, nothing is sent, although the count was already raised.
    if (!key) {
      Log->Errorf("Failed to get prekey for retry receipt: {}", format_as(key.error()));
    } else {
      std::string account;
      if (Store->Account && !Store->Account->SerializeToString(&account)) {
        Log->Errorf("Failed to marshal account info: {}", "encoding failed");
        return;
      }
      content.push_back(Node{"keys",
                             {},
                             Value::Nodes{
                                 Node{"type", {}, std::vector<uint8_t>{0x05}},
                                 Node{"identity", {}, keyBytes(Store->IdentityKey.Pub)},
                                 preKeyToNode(*key),
                                 preKeyToNode(Store->SignedPreKey),
                                 Node{"device-identity", {}, binary::Bytes::Copy(account)},
                             }});
    }
  }

  if (auto err = sendNode(Node{"receipt", std::move(attrs), std::move(content)})) {
    Log->Errorf("Failed to send retry receipt for {}: {}", id, format_as(err));
  }
}

// Blocks for the delay and then for the whole send, so it belongs on a thread of its own, as
// sendRetryReceipt starts it.
void Client::delayedRequestMessageFromPhone(const events::MessageInfo& info) {
  // Read again here, as the setting may have changed since the work was started.
  if (!AutomaticMessageRerequestFromPhone.load()) return;
  Context ctx = Context::Background();
  Context::CancelFunc cancel;
  {
    std::unique_lock<std::shared_mutex> l(retries.pendingPhoneRerequestsLock);
    // Tested and registered under one exclusive lock, so two calls for the same message cannot
    // both start a request.
    if (retries.pendingPhoneRerequests.count(info.ID)) return;
    // Also ended when the client is destroyed, so the wait never holds up
    // the destructor.
    std::tie(ctx, cancel) = Context::WithCancel(lifetimeCtx_);
    retries.pendingPhoneRerequests[info.ID] = cancel;
  }
  // Each exit after registration must call this, or the id would stay in the map and block later
  // requests for it. The cancel runs after the lock is released.
  auto done = [&] {
    {
      std::unique_lock<std::shared_mutex> l(retries.pendingPhoneRerequestsLock);
      retries.pendingPhoneRerequests.erase(info.ID);
    }
    cancel();
  };

  // True when the wait was cut short, by cancelDelayedRequestFromPhone,
  // clearDelayedMessageRequests or the end of the client.
  if (ctx.WaitFor(Timing.PhoneRerequestDelay)) {
    Log->Debugf("Cancelled delayed request for message {} from phone", info.ID);
    done();
    return;
  }
  Error err;
  if (!Store->ID) {
    err = ErrNotLoggedIn;
  } else {
    SendRequestExtra extra;
    extra.Peer = true;
    // Goes to the own account without a device part. The entry is still registered during the
    // send, so a cancel can reach it through ctx as well.
    err = SendMessage(ctx, Store->ID->ToNonAD(), BuildUnavailableMessageRequest(info.Chat, info.Sender, info.ID),
                      {extra})
              .second;
  }
  if (err) {
    Log->Warnf("Failed to send request for unavailable message {} to phone: {}", info.ID, format_as(err));
  } else {
    Log->Debugf("Requested message {} from phone", info.ID);
  }
  done();
}

// A shared lock is enough, since the map is just read here; the waiting thread removes its own
// entry through done. An unknown id does nothing.
void Client::cancelDelayedRequestFromPhone(const std::string& id) {
  if (!AutomaticMessageRerequestFromPhone.load()) return;
  std::shared_lock<std::shared_mutex> l(retries.pendingPhoneRerequestsLock);
  if (auto it = retries.pendingPhoneRerequests.find(id); it != retries.pendingPhoneRerequests.end()) it->second();
}

// Entries stay in the map until each woken thread removes its own, which it can do once this lock
// is released.
void Client::clearDelayedMessageRequests() {
  std::unique_lock<std::shared_mutex> l(retries.pendingPhoneRerequestsLock);
  for (auto& [id, cancel] : retries.pendingPhoneRerequests) cancel();
}

// An empty sender counts as this account. For another user's message in a group, fromme is false
// and participant is the sender without its device part; in a one-to-one chat participant stays
// unset, as the chat already names the sender.
proto::MessageKey Client::BuildMessageKey(const JID& chat, const JID& sender, const std::string& id) const {
  proto::MessageKey key;
  key.set_remotejid(chat.String());
  key.set_id(id);
  key.set_fromme(true);
  const std::string ownUser = Store->ID ? Store->ID->User : std::string();
  if (!sender.IsEmpty() && sender.User != ownUser && sender.User != Store->LID.User) {
    key.set_fromme(false);
    if (chat.Server != types::DefaultUserServer && chat.Server != types::LIDServer &&
        chat.Server != types::MessengerServer) {
      key.set_participant(sender.ToNonAD().String());
    }
  }
  return key;
}

// Builds the message without sending it. It asks for one message, identified by the key from
// BuildMessageKey.
proto::Message Client::BuildUnavailableMessageRequest(const JID& chat, const JID& sender, const std::string& id) const {
  proto::Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(proto::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* req = pm->mutable_peerdataoperationrequestmessage();
  req->set_peerdataoperationrequesttype(proto::PLACEHOLDER_MESSAGE_RESEND);
  *req->add_placeholdermessageresendrequest()->mutable_messagekey() = BuildMessageKey(chat, sender, id);
  return msg;
}

}  // namespace tessera
