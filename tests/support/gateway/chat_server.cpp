/*
 * Plays the chat service for gateway tests on top of fakewa::Server: it answers logins and iq
 * queries, takes messages and hands out scripted ones. Incoming traffic arrives through hooks on
 * the server's io thread, while tests call the public methods from their own threads, and mu_
 * guards the state they share. Outgoing messages stay in unacked_ until the client acknowledges
 * them and are sent again at each accepted login. Incoming ones are matched to simulated devices,
 * recorded as deliveries and acknowledged at once, after a delay or on release. Changes that tests
 * wait for are signalled through cv_, which also drives the thread for delayed acks.
 */
#include "support/gateway/chat_server.hpp"

#include <fmt/format.h>

#include "tessera/binary/codec.hpp"

namespace lintas::testing {

namespace binary = tessera::binary;
using binary::Value;
using tessera::Error;

namespace {

// Gives an attribute as text whatever type its value has, such as a JID. An absent attribute and
// an empty one look the same to the caller.
std::string attr(const Node& n, const char* key) {
  auto it = n.Attrs.find(key);
  if (it == n.Attrs.end()) return {};
  if (auto s = it->second.AsString()) return *s;
  return it->second.DefaultText();
}

// The client pairs an answer with its query by id, so the request's id is copied over.
Node resultFor(const Node& req, Value content = {}) {
  return Node{"iq", {{"id", Value(attr(req, "id"))}, {"type", Value("result")}, {"from", Value(tessera::types::ServerJID)}},
              std::move(content)};
}

std::string signalAddress(const JID& j) { return j.SignalAddressUser() + ":" + std::to_string(j.Device); }

}  // namespace

tessera::Result<std::unique_ptr<ChatServer>> ChatServer::Start(JID account) {
  std::unique_ptr<ChatServer> s(new ChatServer(std::move(account)));
  // The hooks capture a bare pointer, so the server must be stopped before this object goes away;
  // the destructor sees to that. The hooks do not touch server_, which is still unset while Start
  // runs.
  ChatServer* self = s.get();
  fakewa::Options o;
  o.OnClientPayload = [self](fakewa::Conn& c, const tessera::proto::ClientPayload& p) { self->onLogin(c, p); };
  o.DropAtHello = [self] {
    if (!self->dropHandshakes_.load()) return false;
    ++self->handshakesDropped_;
    return true;
  };
  o.HoldAtHello = [self](fakewa::Conn& c) {
    std::lock_guard<std::mutex> l(self->mu_);
    if (!self->holdHandshakes_) return false;
    // The list holds a strong reference, which keeps the stalled connection available until
    // HoldHandshakes(false) drops it.
    self->heldHellos_.push_back(c.shared_from_this());
    return true;
  };
  o.OnFrame = [self](fakewa::Conn& c, fakewa::Bytes frame) { self->onFrame(c, std::move(frame)); };
  auto srv = fakewa::Server::Start(std::move(o));
  if (!srv) return srv.error();
  s->server_ = std::move(srv).value();
  return s;
}

ChatServer::~ChatServer() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set under the lock so that ackLoop cannot miss it between testing the flag and starting to
    // wait.
    stopping_ = true;
  }
  cv_.notify_all();
  // The ack thread ends first, while the connections it may be sending on are still served. Stop
  // then joins the io thread, after which no hook can reach the members. server_ is null when
  // Start failed.
  if (ackThread_.joinable()) ackThread_.join();
  if (server_) server_->Stop();
}

void ChatServer::SetLoginAnswer(std::function<std::optional<Node>(int login)> answer) {
  std::lock_guard<std::mutex> l(mu_);
  loginAnswer_ = std::move(answer);
}

std::vector<std::string> ChatServer::Versions() const {
  std::lock_guard<std::mutex> l(mu_);
  return versions_;
}

// Runs once per completed handshake. The connection becomes the current one and the login is
// counted before the answer is chosen, so refused logins count too. An accepted login gets the
// success node first and then every message still unacknowledged, in the order they were queued.
void ChatServer::onLogin(fakewa::Conn& c, const tessera::proto::ClientPayload& payload) {
  std::vector<Node> again;
  std::optional<Node> refusal;
  {
    std::lock_guard<std::mutex> l(mu_);
    current_ = c.shared_from_this();
    ++logins_;
    const auto& v = payload.useragent().appversion();
    versions_.push_back(fmt::format("{}.{}.{}", v.primary(), v.secondary(), v.tertiary()));
    // The callback gets the login's number, starting at 1, and runs with mu_ held: calling a
    // method of this class that locks mu_ would deadlock. An empty result accepts the login.
    if (loginAnswer_) refusal = loginAnswer_(logins_);
  }
  if (refusal) {
    cv_.notify_all();
    sendOn(c, *refusal);
    c.Close(1000);
    return;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [id, node] : unacked_) {
      again.push_back(node);
      // Counted here because the copies go out below, after the lock is released.
      ++deliveredTimes_[id];
    }
  }
  cv_.notify_all();
  sendOn(c, Node{"success", {}, {}});
  for (const auto& n : again) sendOn(c, n);
}

void ChatServer::DropHandshakes(bool on) { dropHandshakes_ = on; }

int ChatServer::HandshakesDropped() const { return handshakesDropped_.load(); }

// Turning the hold off does not resume the stalled handshakes: it ends their connections, so the
// client has to connect again. The list is swapped out first so that Drop runs without mu_.
void ChatServer::HoldHandshakes(bool on) {
  std::vector<std::shared_ptr<fakewa::Conn>> held;
  {
    std::lock_guard<std::mutex> l(mu_);
    holdHandshakes_ = on;
    if (!on) held.swap(heldHellos_);
  }
  for (auto& c : held) c->Drop();
}

int ChatServer::HandshakesHeld() const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(heldHellos_.size());
}

// Ids come in queue order, and an id that was sent twice is listed twice.
std::vector<std::string> ChatServer::Unacked() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (const auto& [id, node] : unacked_) out.push_back(id);
  return out;
}

// Counts the times a message was handed to a connection, not the times it was acknowledged. One
// sent while offline stands at 0, goes to 1 at the next accepted login, and to 2 if the client
// asks for a retry.
int ChatServer::DeliveredTimes(const std::string& id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = deliveredTimes_.find(id);
  return it == deliveredTimes_.end() ? 0 : it->second;
}

// Answers a retry receipt by encrypting the stored plaintext anew and putting it into a copy of
// the original node, so id, sender and time stay the same. Only messages sent through SendMessage
// have an original; for other ids nothing happens. It locks mu_ itself, so the caller must not
// hold it.
void ChatServer::answerRetry(fakewa::Conn& c, const Node& receipt) {
  const std::string id = attr(receipt, "id");
  Node again;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = originals_.find(id);
    if (it == originals_.end()) return;
    // No bundle is passed, so the encryption has to rely on what the device's own store already
    // holds for the account.
    auto enc = it->second.from->EncryptFor(account_, it->second.msg, std::nullopt);
    if (!enc) return;
    auto [retry, ok] = receipt.GetOptionalChildByTag("retry");
    // Echoes the attempt number from the receipt in the new ciphertext node.
    if (ok) enc->Attrs["count"] = attr(retry, "count");
    again = it->second.node;
    again.Content = Value::Nodes{std::move(*enc)};
    // The answer is kept like any message until the gateway acknowledges
    // it (the failed copy may have been acknowledged already).
    bool kept = false;
    for (auto& [uid, node] : unacked_) {
      if (uid == id) {
        node = again;
        kept = true;
      }
    }
    if (!kept) unacked_.emplace_back(id, again);
    ++deliveredTimes_[id];
  }
  sendOn(c, again);
}

// Affects messages that arrive from now on; acks already queued keep their due time. The thread
// starts at the first positive delay and then runs until destruction, also when the delay goes
// back to 0.
void ChatServer::SetAckDelay(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> l(mu_);
  ackDelay_ = d;
  if (!ackThread_.joinable() && d.count() > 0) ackThread_ = std::thread([this] { ackLoop(); });
}

// Sends delayed acks in the order they were queued, looking at the front entry alone. If the delay
// is cut from 500 ms to 100 ms, a later ack still waits behind an earlier one. After each wait the
// loop tests everything again, since cv_ is also notified for unrelated changes. Acks still queued
// at shutdown are not sent.
void ChatServer::ackLoop() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stopping_) {
    if (dueAcks_.empty()) {
      cv_.wait(l);
      continue;
    }
    if (std::chrono::steady_clock::now() < dueAcks_.front().due) {
      cv_.wait_until(l, dueAcks_.front().due);
      continue;
    }
    // The entry is moved out before unlocking, because the io thread may add to the queue during
    // the send.
    DueAck a = std::move(dueAcks_.front());
    dueAcks_.pop_front();
    l.unlock();
    if (auto c = a.conn.lock()) sendOn(*c, a.ack);
    l.lock();
  }
}

// While on, acks for messages to this user pile up in held_. Switching it off sends them in their
// original order, each on the connection its message came in on; those whose connection has ended
// are discarded.
void ChatServer::HoldAcksFor(const std::string& user, bool on) {
  std::vector<std::pair<std::weak_ptr<fakewa::Conn>, Node>> release;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (on) {
      holdFor_.insert(user);
      return;
    }
    holdFor_.erase(user);
    // Matched at the start of the address despite the name. The "@" keeps user "100" from also
    // matching "1001@...".
    const std::string suffix = user + "@";
    for (auto it = held_.begin(); it != held_.end();) {
      if (attr(it->second, "from").rfind(suffix, 0) == 0) {
        release.push_back(std::move(*it));
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [conn, ack] : release) {
    if (auto c = conn.lock(); c && !c->Closed()) sendOn(*c, ack);
  }
}

std::string ChatServer::URL() const { return server_->URL(); }

std::string ChatServer::RootKeyHex() const {
  std::string out;
  // Two digits per byte, with a leading zero kept: 10 becomes "0a".
  for (uint8_t b : server_->RootPub()) out += fmt::format("{:02x}", b);
  return out;
}

// Devices are grouped under the JID without its device part. Each is held by its own pointer, so
// the returned reference stays valid when more are added.
fakewa::PeerDevice& ChatServer::AddDevice(const JID& device) {
  auto dev = std::make_unique<fakewa::PeerDevice>(device);
  std::lock_guard<std::mutex> l(mu_);
  auto& list = users_[device.ToNonAD().String()];
  list.push_back(std::move(dev));
  return *list.back();
}

void ChatServer::Alias(const std::string& pnUser, const std::string& lidUser) {
  std::lock_guard<std::mutex> l(mu_);
  alias_[pnUser] = lidUser;
}

// Messages to this user are acked with code as their error and not delivered. Code 0 lifts the
// refusal.
void ChatServer::RefuseFor(const std::string& user, int code) {
  std::lock_guard<std::mutex> l(mu_);
  if (code == 0) refuse_.erase(user);
  else refuse_[user] = code;
}

// When off, deliveries are still recorded but with empty text, and the devices' sessions are left
// alone.
void ChatServer::SetDecrypt(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  decrypt_ = on;
}

Error ChatServer::SendRetryReceipt(fakewa::PeerDevice& from, const std::string& id, int count) {
  Node bundle;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Device state is also used by the io thread when it decrypts and answers queries, so it is
    // touched under mu_ only.
    bundle = from.BundleNode();
  }
  const std::string t = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
  // Of the bundle only the registration child goes along, so the receipt offers no new keys.
  Value::Nodes children{
      Node{"retry", {{"count", std::to_string(count)}, {"id", id}, {"t", t}, {"v", "1"}}, {}},
      bundle.GetChildByTag("registration"),
  };
  return Send(Node{"receipt", {{"from", from.JID()}, {"id", id}, {"type", "retry"}, {"t", t}}, std::move(children)});
}

bool ChatServer::HasSession(fakewa::PeerDevice& from) {
  std::lock_guard<std::mutex> l(mu_);
  auto has = from.Store().Sessions->HasSession(tessera::Context::Background(), signalAddress(account_));
  // A store error counts as no session.
  return has.ok() && *has;
}

// Encrypts msg from the device to the account, remembers the plaintext for retries and sends the
// node. Entries in extra replace the standard attributes of the same name, so a test can override
// type, for example. The original keeps a pointer to from, which must therefore outlive any retry.
Error ChatServer::SendMessage(fakewa::PeerDevice& from, const tessera::proto::Message& msg, const std::string& id,
                              int64_t t, binary::Attrs extra,
                              const std::optional<tessera::libsignal::PreKeyBundle>& bundle) {
  tessera::Result<Node> enc = Error::New("not encrypted");
  {
    std::lock_guard<std::mutex> l(mu_);
    enc = from.EncryptFor(account_, msg, bundle);
  }
  if (!enc) return enc.error();
  binary::Attrs attrs{{"from", from.JID()}, {"id", id}, {"t", std::to_string(t)}, {"type", "text"}};
  for (auto& [k, v] : extra) attrs[k] = v;
  Node node{"message", std::move(attrs), Value::Nodes{std::move(*enc)}};
  {
    std::lock_guard<std::mutex> l(mu_);
    // Stored before sending, since a retry receipt may arrive on the io thread before Send
    // returns.
    originals_[id] = Original{&from, msg, node};
  }
  return Send(node);
}

// For a message, ErrConnClosed does not mean it is lost: it is queued first and goes out at the
// next accepted login. Other nodes, such as receipts, are gone if there is no connection.
Error ChatServer::Send(const Node& node) {
  std::shared_ptr<fakewa::Conn> c;
  {
    std::lock_guard<std::mutex> l(mu_);
    c = current_.lock();
  }
  // A message is kept until the gateway acknowledges it, also when no
  // connection takes it now.
  if (node.Tag == "message") {
    const std::string id = attr(node, "id");
    std::lock_guard<std::mutex> l(mu_);
    unacked_.emplace_back(id, node);
    if (c) ++deliveredTimes_[id];
  }
  if (!c) return fakewa::ErrConnClosed;
  auto payload = binary::Marshal(node);
  if (!payload) return payload.error();
  return c->SendFrame(*payload);
}

// Sends the bytes without marshalling or bookkeeping, so malformed frames can be tried and nothing
// is repeated at a later login.
Error ChatServer::SendFrameBytes(const std::vector<uint8_t>& frame) {
  std::shared_ptr<fakewa::Conn> c;
  {
    std::lock_guard<std::mutex> l(mu_);
    c = current_.lock();
  }
  if (!c) return fakewa::ErrConnClosed;
  return c->SendFrame(frame);
}

void ChatServer::Drop() {
  std::shared_ptr<fakewa::Conn> c;
  {
    std::lock_guard<std::mutex> l(mu_);
    c = current_.lock();
    // Forgetting the connection at once makes a following Send queue its message for the next
    // login instead of using the dying connection.
    current_.reset();
  }
  if (c) c->Drop();
}

void ChatServer::Close() {
  std::shared_ptr<fakewa::Conn> c;
  {
    std::lock_guard<std::mutex> l(mu_);
    c = current_.lock();
    current_.reset();
  }
  if (c) c->Close(1000);
}

// Best effort: marshalling and send errors are ignored, since the hooks have nobody to report them
// to.
void ChatServer::sendOn(fakewa::Conn& c, const Node& n) {
  if (auto payload = binary::Marshal(n)) c.SendFrame(*payload);
}

int ChatServer::Logins() const {
  std::lock_guard<std::mutex> l(mu_);
  return logins_;
}

// Counts logins since the start, refused ones included, so it returns true at once if the number
// was already reached.
bool ChatServer::WaitLogins(int atLeast, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return logins_ >= atLeast; });
}

std::vector<Delivery> ChatServer::Deliveries() const {
  std::lock_guard<std::mutex> l(mu_);
  return deliveries_;
}

size_t ChatServer::DeliveryCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return deliveries_.size();
}

std::vector<std::string> ChatServer::SentIDs() const {
  std::lock_guard<std::mutex> l(mu_);
  return sentIDs_;
}

// The predicate runs with mu_ held and must judge by its argument alone; calling Deliveries or a
// similar method from it would deadlock.
bool ChatServer::WaitDeliveries(const std::function<bool(const std::vector<Delivery>&)>& pred,
                                std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return pred(deliveries_); });
}

std::map<std::string, std::string> ChatServer::CopiesOf(const std::string& id) const {
  std::lock_guard<std::mutex> l(mu_);
  std::map<std::string, std::string> out;
  for (const auto& d : deliveries_) {
    // Keyed by device, so a copy delivered again after a retry replaces the earlier text.
    if (d.id == id) out[d.to] = d.text;
  }
  return out;
}

std::vector<std::string> ChatServer::DecryptErrors() const {
  std::lock_guard<std::mutex> l(mu_);
  return decryptErrors_;
}

// Looks through everything recorded since the start, so a node that came before the call matches
// too. The oldest match is returned and stays in the list, so the same call finds it again.
// Queries and messages are not recorded there. The match function runs under mu_.
std::optional<Node> ChatServer::WaitNode(const std::function<bool(const Node&)>& match,
                                         std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  std::optional<Node> found;
  cv_.wait_for(l, timeout, [&] {
    for (const auto& n : nodes_) {
      if (match(n)) {
        found = n;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<Node> ChatServer::Nodes() const {
  std::lock_guard<std::mutex> l(mu_);
  return nodes_;
}

// Entry point for client frames, on the io thread. Frames that cannot be decoded are ignored, and
// so are iq nodes that are neither get nor set, as those ask for no answer.
void ChatServer::onFrame(fakewa::Conn& c, fakewa::Bytes frame) {
  auto unpacked = binary::Unpack(std::span<const uint8_t>(frame));
  if (!unpacked) return;
  auto node = binary::Unmarshal(*unpacked);
  if (!node) return;
  if (node->Tag == "iq") {
    auto type = attr(*node, "type");
    if (type != "get" && type != "set") return;
    if (auto answer = answerIQ(*node)) sendOn(c, *answer);
    return;
  }
  if (node->Tag == "message") {
    acceptMessage(c, *node);
    return;
  }
  if (node->Tag == "receipt" && attr(*node, "type") == "retry") answerRetry(c, *node);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (node->Tag == "ack" && attr(*node, "class") == "message") {
      const std::string id = attr(*node, "id");
      // Removes every entry with this id, so a message queued twice is settled by one ack.
      std::erase_if(unacked_, [&](const auto& u) { return u.first == id; });
    }
    nodes_.push_back(std::move(*node));
  }
  cv_.notify_all();
}

// The caller must hold mu_. The device is looked up under its own user first and then under the
// alias, keeping the device number: device 3 of a phone number becomes device 3 of the aliased LID
// user. Gives null when neither is known.
fakewa::PeerDevice* ChatServer::findLocked(const JID& device) {
  auto look = [&](const JID& d) -> fakewa::PeerDevice* {
    auto it = users_.find(d.ToNonAD().String());
    if (it == users_.end()) return nullptr;
    for (auto& p : it->second) {
      if (p->JID().Device == d.Device) return p.get();
    }
    return nullptr;
  };
  if (auto* p = look(device)) return p;
  auto a = alias_.find(device.User);
  if (a == alias_.end()) return nullptr;
  JID lid = device;
  lid.User = a->second;
  lid.Server = std::string(tessera::types::LIDServer);
  return look(lid);
}

void ChatServer::SetMediaHost(std::string host) {
  std::lock_guard<std::mutex> l(mu_);
  mediaHost_ = std::move(host);
}

std::vector<size_t> ChatServer::UsyncQueries() const {
  std::lock_guard<std::mutex> l(mu_);
  return usyncQueries_;
}

// Builds the answer under one lock, so it reflects a single state of the devices. Queries without
// a branch of their own, including w:m before a media host is set, get an empty result.
std::optional<Node> ChatServer::answerIQ(const Node& iq) {
  const std::string xmlns = attr(iq, "xmlns");
  std::lock_guard<std::mutex> l(mu_);
  if (xmlns == "w:m" && !mediaHost_.empty()) {
    Node host{"host", {{"hostname", mediaHost_}}, {}};
    return resultFor(iq, Value::Nodes{Node{"media_conn",
                                           {{"auth", "test-auth"}, {"ttl", "300"}, {"auth_ttl", "600"},
                                            {"max_buckets", "4"}},
                                           Value::Nodes{host}}});
  }
  if (xmlns == "usync") {
    // Records how many users each query asked about, which lets a test see how lookups were
    // batched.
    usyncQueries_.push_back(iq.GetChildByTag("usync", "list").GetChildren().size());
    Value::Nodes out;
    for (const auto& user : iq.GetChildByTag("usync", "list").GetChildren()) {
      auto u = user.Attrs.find("jid");
      if (u == user.Attrs.end() || !u->second.AsJID()) continue;
      JID who = *u->second.AsJID();
      Value::Nodes devs;
      auto it = users_.find(who.String());
      // The alias is tried only if the address has no devices itself. The answer still names the
      // JID that was asked for, and an unknown user gets an empty device list.
      if (auto a = alias_.find(who.User); it == users_.end() && a != alias_.end()) {
        it = users_.find(JID{a->second, 0, 0, 0, std::string(tessera::types::LIDServer)}.String());
      }
      if (it != users_.end()) {
        for (auto& p : it->second) devs.push_back(Node{"device", {{"id", std::to_string(p->JID().Device)}}, {}});
      }
      Node devices{"devices", {}, Value::Nodes{Node{"device-list", {}, std::move(devs)}}};
      out.push_back(Node{"user", {{"jid", who}}, Value::Nodes{std::move(devices)}});
    }
    return resultFor(iq, Value::Nodes{Node{"usync", {}, Value::Nodes{Node{"list", {}, std::move(out)}}}});
  }
  if (xmlns == "encrypt") {
    if (iq.GetOptionalChildByTag("count").second) {
      // Plenty of prekeys on the server: the gateway uploads none.
      return resultFor(iq, Value::Nodes{Node{"count", {{"value", "50"}}, {}}});
    }
    if (auto [key, isFetch] = iq.GetOptionalChildByTag("key"); isFetch) {
      Value::Nodes out;
      for (const auto& user : key.GetChildren()) {
        auto j = user.Attrs.find("jid");
        if (j == user.Attrs.end() || !j->second.AsJID()) continue;
        // Devices that are not known are left out of the list rather than failing the whole fetch.
        if (auto* p = findLocked(*j->second.AsJID())) {
          Node b = p->BundleNode();
          b.Attrs["jid"] = *j->second.AsJID();  // as asked, also for an alias
          out.push_back(std::move(b));
        }
      }
      return resultFor(iq, Value::Nodes{Node{"list", {}, std::move(out)}});
    }
  }
  return resultFor(iq);
}

// Decides under one lock whether the message is refused or held, records its deliveries, then
// releases the lock and deals with the ack. A message normally carries one encrypted copy per
// device: copies for two known devices give two deliveries with the same id.
void ChatServer::acceptMessage(fakewa::Conn& c, const Node& msg) {
  // Taken first, so that waiting for the lock and decrypting do not shift the arrival time.
  const auto arrived = std::chrono::steady_clock::now();
  const std::string id = attr(msg, "id");
  int refuse = 0;
  bool hold = false;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard<std::mutex> l(mu_);
    sentIDs_.push_back(id);
    JID to;
    if (auto it = msg.Attrs.find("to"); it != msg.Attrs.end() && it->second.AsJID()) to = *it->second.AsJID();
    // A refused message skips both delivery branches and its id is not marked as taken, so the
    // same id can be delivered once the refusal is lifted.
    if (auto r = refuse_.find(to.User); r != refuse_.end()) refuse = r->second;
    hold = holdFor_.count(to.User) > 0;
    delay = ackDelay_;
    auto [participants, ok] = msg.GetOptionalChildByTag("participants");
    // A copy for one device (the answer to a retry receipt): delivered to
    // that device again under the same id.
    if (auto [enc, direct] = msg.GetOptionalChildByTag("enc"); direct && !ok && refuse == 0) {
      if (auto* peer = findLocked(to)) {
        std::string text;
        if (decrypt_) {
          auto m = peer->Decrypt(account_, enc);
          if (!m) {
            decryptErrors_.push_back(to.String() + ": " + m.error().Message());
          } else {
            text = m->conversation();
          }
        }
        // The id is not checked against taken_ here, because a retry answer reuses the id of the
        // first send.
        deliveries_.push_back(Delivery{id, to.String(), to.ToNonAD().String(), std::move(text), arrived});
      }
    }
    // A message id is taken once: a node sent again is acked, not delivered
    // a second time.
    if (ok && refuse == 0 && taken_.insert(id).second) {
      for (const auto& dev : participants.GetChildren()) {
        auto j = dev.Attrs.find("jid");
        if (j == dev.Attrs.end() || !j->second.AsJID()) continue;
        JID device = *j->second.AsJID();
        auto* peer = findLocked(device);
        if (!peer) continue;  // one of the account's own devices, or unknown
        std::string text;
        if (decrypt_) {
          auto m = peer->Decrypt(account_, dev.GetChildByTag("enc"));
          if (!m) {
            decryptErrors_.push_back(device.String() + ": " + m.error().Message());
            continue;
          }
          text = m->conversation();
        }
        deliveries_.push_back(Delivery{id, device.String(), to.String(), std::move(text), arrived});
      }
    }
  }
  cv_.notify_all();
  Node ack{"ack", {{"id", id}, {"class", "message"}, {"t", "1700000123"}}, {}};
  // The ack comes from the chat the message was addressed to.
  if (auto it = msg.Attrs.find("to"); it != msg.Attrs.end()) ack.Attrs["from"] = it->second;
  if (refuse) ack.Attrs["error"] = std::to_string(refuse);
  if (hold || delay.count() > 0) {
    {
      std::lock_guard<std::mutex> l(mu_);
      // A hold wins over a delay: the ack then waits for HoldAcksFor(user, false), however short
      // the delay is.
      if (hold) {
        held_.emplace_back(c.weak_from_this(), std::move(ack));
      } else {
        dueAcks_.push_back(DueAck{std::chrono::steady_clock::now() + delay, c.weak_from_this(), std::move(ack)});
      }
    }
    // Wakes ackLoop, which may be waiting on an empty queue with no timeout.
    cv_.notify_all();
    return;
  }
  sendOn(c, ack);
}

}  // namespace lintas::testing
