// Sending: one message to one chat, encrypted for every device of the
// recipient and every other device of the own account, then the wait for the
// server's acknowledgement.
#include "tessera/send.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <unordered_map>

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

// Runs fn inside one store transaction when the store offers one, so the
// session and identity writes of every copy of the messages it encrypts cost
// one commit and become durable together. Without one, fn runs on its own.
Error inStoreTxn(Client& cli, const Context& ctx, const std::function<Error(const Context&)>& fn) {
  if (cli.Store->EventBuffer) return cli.Store->EventBuffer->DoDecryptionTxn(ctx, fn);
  return fn(ctx);
}

// One device's copy of a one-to-one message, as planned before encryption.
struct Target {
  JID wire;
  JID enc;
  const std::string* plaintext;
  bool hadSession = false;
  std::optional<PreKeyBundle> bundle;
};

// One message of a batch on its way: checked, planned (device list, the
// copies), encrypted with the others, then written.
struct Member {
  OutgoingMessage* in = nullptr;
  SendRequestExtra req;
  SendResponse resp;
  Duration timeout{};
  JID ownIdentity;
  std::string addressingMode;
  Error err;  // set: the message ends with it, nothing of it written
  bool recipientListed = false;  // the device list holds a device of the recipient
  // One-to-one plan.
  std::string plaintext;
  std::string dsmPlaintext;
  binary::Attrs encAttrs;
  std::vector<Target> targets;
  // Ready to be written.
  std::optional<Node> node;
  bool recordFailed = false;
};

Node makeDeviceIdentityNode(const Client& cli) {
  std::string account = cli.Store->Account ? cli.Store->Account->SerializeAsString() : std::string();
  return Node{"device-identity", {}, binary::Bytes::Copy(account)};
}

// The devices of users as the batch's lists have them; a user missing from
// them is looked up on its own.
Result<std::vector<JID>> devicesOf(Client& cli, const Context& ctx, const DeviceLists& lists,
                                   const std::vector<JID>& users) {
  std::vector<JID> out;
  for (const JID& user : users) {
    if (auto f = lists.failed.find(user); f != lists.failed.end()) return f->second;
    auto it = lists.devices.find(user);
    if (it == lists.devices.end()) return cli.GetUserDevicesContext(ctx, users);
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

// The plan of a one-to-one message: its plaintexts, its device list and
// which devices have a session already (known: what was found for the
// messages planned before it in the batch, by encryption address; the
// encryption looks again in its transaction). No store write, no
// transaction.
Error planDM(Client& cli, const Context& ctx, Member& m, const DeviceLists& lists,
             std::unordered_map<std::string, bool>& known) {
  const proto::Message& message = m.in->Message;
  const JID& to = m.in->To;
  auto start = SteadyClock::now();
  if (!message.SerializeToString(&m.plaintext)) return Error::New("failed to marshal message: encoding failed");
  proto::Message dsm;
  dsm.mutable_devicesentmessage()->set_destinationjid(to.String());
  *dsm.mutable_devicesentmessage()->mutable_message() = message;
  if (message.has_messagecontextinfo()) *dsm.mutable_messagecontextinfo() = message.messagecontextinfo();
  if (!dsm.SerializeToString(&m.dsmPlaintext)) {
    return Error::New("failed to marshal message (for own devices): encoding failed");
  }
  m.resp.DebugTimings.Marshal = SteadyClock::now() - start;

  // The device lists were asked for the whole batch at once, before the
  // send lock was taken.
  start = SteadyClock::now();
  auto devices = devicesOf(cli, ctx, lists, {to, m.ownIdentity.ToNonAD()});
  m.resp.DebugTimings.GetDevices = SteadyClock::now() - start;
  if (!devices) return Error::Wrap("failed to get device list", devices.error());

  const std::string mediaType = getMediaTypeFromMessage(message);
  const std::string msgType = getTypeFromMessage(message);
  if (!mediaType.empty() && !m.dsmPlaintext.empty()) m.encAttrs["mediatype"] = mediaType;
  if (!getEditAttribute(message).empty() || msgType == "reaction" || message.has_pollupdatemessage()) {
    m.encAttrs["decrypt-fail"] = "hide";
  }

  const auto ownID = cli.Store->GetID();
  for (const auto& device : *devices) {
    m.recipientListed = m.recipientListed || (device.User == to.User && device.Server == to.Server);
    const std::string* pt = &m.plaintext;
    if (!m.dsmPlaintext.empty() && isOwnUser(cli, device)) {
      if (ownID && device == *ownID) continue;  // this device itself
      pt = &m.dsmPlaintext;
    }
    const JID encJID = encryptionIdentity(cli, ctx, device);
    auto seen = known.find(encJID.String());
    if (seen == known.end()) {
      auto has = cli.Store->ContainsSession(ctx, signalAddressOf(encJID));
      if (!has) {
        cli.Log->Warnf("Failed to encrypt {} for {}: {}", m.req.ID, device.String(), format_as(has.error()));
        continue;
      }
      seen = known.emplace(encJID.String(), *has).first;
    }
    m.targets.push_back({device, encJID, pt, seen->second, std::nullopt});
  }
  return {};
}

// Fetches, in one request, the prekey bundles of every device of the batch
// that has no session yet (outside any lock or transaction: it is a round
// trip to the server). A device whose bundle cannot be had is left out of
// its message.
void fetchBundles(Client& cli, const Context& ctx, std::vector<Member*>& members) {
  std::vector<JID> wanted;
  for (Member* m : members) {
    for (const Target& t : m->targets) {
      if (!t.hadSession && std::find(wanted.begin(), wanted.end(), t.wire) == wanted.end()) wanted.push_back(t.wire);
    }
  }
  if (wanted.empty()) return;
  auto bundles = cli.fetchPreKeys(ctx, wanted);
  if (!bundles) {
    std::string list;
    for (const auto& j : wanted) list += (list.empty() ? "" : " ") + j.String();
    cli.Log->Warnf("Failed to fetch prekeys for [{}] to retry encryption: {}", list, format_as(bundles.error()));
  }
  for (Member* m : members) {
    std::erase_if(m->targets, [&](Target& t) {
      if (t.hadSession) return false;
      if (!bundles) return true;
      auto it = bundles->find(t.wire);
      if (it == bundles->end()) return false;  // encrypted without: says there is no session
      if (it->second.err) {
        cli.Log->Warnf("Failed to fetch prekey for {}: {}", t.wire.String(), format_as(it->second.err));
        return true;
      }
      t.bundle = it->second.bundle;
      return false;
    });
  }
}

// Encrypts the planned copies of m with the store calls joining tx; a copy
// that fails is left out (and logged). A device whose session was built by
// an earlier message of this batch (they may share a fetched bundle) uses
// that session: the bundle's one-time prekey serves one session only.
Result<Node> encryptDM(Client& cli, const Context& tx, Member& m) {
  const auto start = SteadyClock::now();
  binary::Value::Nodes toNodes;
  bool includeIdentity = false;
  for (const bool retry : {false, true}) {
    for (const Target& t : m.targets) {
      if (t.hadSession == retry) continue;
      std::optional<PreKeyBundle> bundle = t.bundle;
      if (bundle) {
        auto has = cli.Store->ContainsSession(tx, signalAddressOf(t.enc));
        if (has && *has) bundle.reset();
      }
      auto r = encryptMessageForDeviceAndWrap(cli, tx, *t.plaintext, t.wire, t.enc, bundle, m.encAttrs);
      if (!r) {
        cli.Log->Warnf("Failed to encrypt {} for {}{}: {}", m.req.ID, t.wire.String(), retry ? " (retry)" : "",
                       format_as(r.error()));
        continue;
      }
      includeIdentity = includeIdentity || r->includeIdentity;
      toNodes.push_back(std::move(r->enc));
    }
  }
  m.resp.DebugTimings.PeerEncrypt = SteadyClock::now() - start;

  const JID& to = m.in->To;
  const proto::Message& message = m.in->Message;
  // A send that reaches no device of the recipient would be reported as
  // delivered by the server's ack; refuse it instead.
  bool reachesRecipient = false;
  for (const auto& n : toNodes) {
    const auto* jid = n.Attrs.at("jid").AsJID();
    if (jid && jid->User == to.User && jid->Server == to.Server) reachesRecipient = true;
  }
  if (!reachesRecipient) {
    std::string what = fmt::format("no device of {} could be encrypted for", to.String());
    return m.recipientListed ? Error::New(std::move(what)) : Error::Wrap(std::move(what), ErrRecipientHasNoDevices);
  }

  const std::string msgType = getTypeFromMessage(message);
  const std::string edit = getEditAttribute(message);
  binary::Attrs attrs{{"id", m.req.ID}, {"type", msgType}, {"to", to}};
  if (!m.addressingMode.empty()) attrs["addressing_mode"] = m.addressingMode;
  if (!edit.empty()) attrs["edit"] = edit;
  binary::Value::Nodes children{Node{"participants", {}, std::move(toNodes)}};
  if (includeIdentity) children.push_back(makeDeviceIdentityNode(cli));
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

// Encrypts the messages of group in one store transaction, runs their
// Record hooks in it and commits. A message that reaches no device fails
// alone; its state commits with the others. The error: the transaction was
// rolled back (a Record hook failed, or the commit did).
Error encryptGroup(Client& cli, const Context& ctx, const std::vector<Member*>& group) {
  return inStoreTxn(cli, ctx, [&](const Context& tx) -> Error {
    for (Member* m : group) {
      auto node = encryptDM(cli, tx, *m);
      if (!node) {
        m->err = node.error();
        continue;
      }
      if (m->in->Record) {
        if (Error e = m->in->Record(tx)) {
          m->recordFailed = true;
          return Error::Wrap("failed to record the send", e);
        }
      }
      m->node = std::move(node).value();
    }
    return {};
  });
}

// The one-to-one messages of a batch, encrypted together: one transaction,
// one commit. When it cannot commit, each message is encrypted again in a
// transaction of its own, so that one message's fault costs the others
// nothing.
void encryptDMs(Client& cli, const Context& ctx, const std::vector<Member*>& dms) {
  if (dms.empty()) return;
  // The Signal lock comes before the store transaction, in the order the
  // receive side takes them.
  std::lock_guard<std::recursive_mutex> l(cli.signalLock);
  auto settle = [](Member* m, const Error& err) {
    m->node.reset();
    if (m->recordFailed) {
      m->err = err;
    } else if (!m->err) {
      m->err = Error::Wrap("failed to store session states", err);
    }
  };
  Error err = encryptGroup(cli, ctx, dms);
  if (!err) return;
  if (dms.size() == 1) return settle(dms.front(), err);
  cli.Log->Warnf("Failed to store the session states of {} messages together ({}), storing each on its own",
                 dms.size(), format_as(err));
  for (Member* m : dms) {
    m->err = {};
    m->node.reset();
    m->recordFailed = false;
    if (Error e = encryptGroup(cli, ctx, {m})) settle(m, e);
  }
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

// The checks a message passes before anything is done for it: its address,
// the login; gives it its id.
Error checkOutgoing(Client& cli, Member& m) {
  const JID& to = m.in->To;
  m.req = m.in->Extra;
  if (to.Device > 0 && !m.req.Peer) return ErrRecipientADJID;
  const auto ownID = cli.Store->GetID();
  if (!ownID) return ErrNotLoggedIn;
  m.timeout = m.req.Timeout;
  if (m.timeout == Duration::zero()) m.timeout = DefaultSendTimeout;
  if (m.req.ID.empty()) m.req.ID = GenerateMessageID(ownID);
  m.resp.ID = m.req.ID;

  m.ownIdentity = *ownID;
  if (to.Server == types::LIDServer) {
    // Recipients addressed by LID go the one-to-one road with the own LID.
    const JID ownLID = cli.Store->GetLID();
    m.ownIdentity = ownLID.IsEmpty() ? *ownID : ownLID;
    m.addressingMode = "lid";
  } else if (to.Server == types::GroupServer || to.Server == types::BroadcastServer) {
    return Error::Format("sending to {} chats is not supported", to.Server);
  } else if (to.Server != types::DefaultUserServer && to.Server != types::BotServer) {
    return errorWithSuffix(ErrUnknownServer, to.Server);
  }
  m.resp.Sender = m.ownIdentity;
  return {};
}

void keepMessageSecret(Client& cli, const Context& ctx, const Member& m) {
  const proto::Message& message = m.in->Message;
  if (!message.has_messagecontextinfo() || message.messagecontextinfo().messagesecret().empty() ||
      !cli.Store->MsgSecrets) {
    return;
  }
  const auto& secret = message.messagecontextinfo().messagesecret();
  if (auto err = cli.Store->MsgSecrets->PutMessageSecret(
          ctx, m.in->To, m.ownIdentity, m.req.ID,
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()))) {
    cli.Log->Warnf("Failed to store message secret key for outgoing message {}: {}", m.req.ID, format_as(err));
  } else {
    cli.Log->Debugf("Stored message secret key for outgoing message {}", m.req.ID);
  }
}

}  // namespace

Error Client::SendMessageAsync(const Context& ctx, const JID& to, const proto::Message& message, SendCallback done,
                               const std::vector<SendRequestExtra>& extra) {
  if (extra.size() > 1) {
    Error err = Error::New("only one extra parameter may be provided to SendMessage");
    sendPipeline().Refused(SendResponse{}, err, std::move(done));
    return err;
  }
  std::vector<OutgoingMessage> one;
  one.push_back(OutgoingMessage{to, message, extra.empty() ? SendRequestExtra{} : extra.front(), {}, std::move(done)});
  return SendMessagesAsync(ctx, std::move(one)).front();
}

std::vector<Error> Client::SendMessagesAsync(const Context& ctx, std::vector<OutgoingMessage> messages) {
  const size_t n = messages.size();
  std::vector<Error> out(n);
  std::vector<Member> members(n);
  SendPipeline& pipe = sendPipeline();
  // Every end of a send, a refused one too, is reported on the pipeline's
  // thread.
  auto fail = [&](size_t i, Error err) {
    out[i] = err;
    pipe.Refused(std::move(members[i].resp), std::move(err), std::move(messages[i].Done));
  };
  std::vector<size_t> valid;
  for (size_t i = 0; i < n; ++i) {
    members[i].in = &messages[i];
    if (Error err = checkOutgoing(*this, members[i])) {
      fail(i, std::move(err));
    } else {
      valid.push_back(i);
    }
  }

  // The device lists of every recipient of the batch (and of the own
  // account) with one query, outside the send lock: a batch to numbers never
  // written to costs one round trip, not one per message.
  std::vector<JID> users;
  for (size_t i : valid) {
    if (members[i].req.Peer) continue;
    users.push_back(messages[i].To);
    users.push_back(members[i].ownIdentity.ToNonAD());
  }
  const DeviceLists lists = users.empty() ? DeviceLists{} : getDeviceLists(ctx, users);

  size_t next = 0;
  while (next < valid.size()) {
    // Room among the sends waiting for their acks first, outside the send
    // lock: the lock is never held while waiting for the server. A group is
    // as large as the room taken at once (a group waiting for room it holds
    // itself would never be written).
    auto start = SteadyClock::now();
    auto room = pipe.ReserveUpTo(ctx, valid.size() - next);
    if (!room) {
      fail(valid[next++], room.error());
      continue;
    }
    std::vector<size_t> group(valid.begin() + next, valid.begin() + next + *room);
    next += *room;

    std::unique_lock<std::timed_mutex> sendLock(messageSendLock);
    for (size_t i : group) members[i].resp.DebugTimings.Queue = SteadyClock::now() - start;
    // Sends cut off by a broken connection go out again before these.
    pipe.FlushResends();

    std::vector<Member*> dms;
    std::unordered_map<std::string, bool> sessionKnown;
    for (size_t i : group) {
      Member& m = members[i];
      if (!m.req.Peer) recentMessages.Add(m.in->To, m.req.ID, std::make_shared<proto::Message>(m.in->Message));
      keepMessageSecret(*this, ctx, m);
      if (m.req.Peer) {
        auto node = preparePeerMessageNode(*this, ctx, m.in->To, m.req.ID, m.in->Message, m.resp.DebugTimings);
        if (!node) {
          m.err = node.error();
        } else if (m.in->Record) {
          if (Error e = inStoreTxn(*this, ctx, m.in->Record)) m.err = Error::Wrap("failed to record the send", e);
        }
        if (!m.err) m.node = std::move(node).value();
      } else if (Error err = planDM(*this, ctx, m, lists, sessionKnown)) {
        m.err = std::move(err);
      } else {
        dms.push_back(&m);
      }
    }
    fetchBundles(*this, ctx, dms);
    encryptDMs(*this, ctx, dms);

    // Each node is written after the commit that holds its state, in order,
    // all of them with one write; once one could not be written, none after
    // it is (a later message never leaves before an earlier one).
    struct Ready {
      size_t i;
      uint64_t seq;
    };
    std::vector<Ready> ready;
    std::vector<const Node*> nodes;
    for (size_t i : group) {
      Member& m = members[i];
      if (m.err || !m.node) {
        pipe.Release();
        fail(i, m.err ? m.err : Error::New("message was not prepared"));
        continue;
      }
      // Registered before the node is written: the ack may come at once.
      auto seq = pipe.Begin(SendPipeline::Send{m.req.ID, m.in->To, m.resp, ctx, m.timeout, m.in->Done});
      if (!seq) {
        pipe.Release();
        fail(i, seq.error());
        continue;
      }
      ready.push_back(Ready{i, *seq});
      nodes.push_back(&*m.node);
    }
    if (ready.empty()) continue;
    start = SteadyClock::now();
    uint64_t epoch = 0;
    std::vector<std::vector<uint8_t>> payloads;
    Error writeErr = sendNodesAndGetData(nodes, payloads, &epoch);
    const auto sendTime = SteadyClock::now() - start;
    for (size_t k = 0; k < ready.size(); ++k) {
      Member& m = members[ready[k].i];
      m.resp.DebugTimings.Send = sendTime;
      if (k < payloads.size()) {
        pipe.Written(m.req.ID, ready[k].seq, epoch, std::move(payloads[k]), m.resp.DebugTimings);
        continue;
      }
      Error err = Error::Wrap("failed to send message node", writeErr ? writeErr : Error::New("not written"));
      if (pipe.Abort(m.req.ID, ready[k].seq)) {
        fail(ready[k].i, err);
      } else {
        out[ready[k].i] = err;  // the send ended meanwhile (cancelled, stopped) and said so
      }
    }
  }
  return out;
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
