#pragma once
// The server half of messaging tests: attached to the scripted fake server,
// it sees every node the client sends over the connection. It answers usync
// device queries and prekey fetches from the peer devices it knows, decrypts
// each copy of a sent message with the peer it is meant for, and acks
// messages (at once, after a delay, with an error code, or never). Its
// answers go back over the same connection.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fakewa/peer_device.hpp"
#include "support/fakewa/script.hpp"
#include "tessera/client.hpp"

namespace fakewa {

using namespace tessera;
using binary::Node;
using types::JID;
using namespace std::chrono_literals;

// The server side: answers usync and prekey queries from the peers it
// knows, decrypts what the client sends to each peer, acks messages.
class MessageServer {
 public:
  // own: the client's device JID, the sender address the peers decrypt with.
  explicit MessageServer(types::JID own) : own_(std::move(own)) {}
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Node> sent;                       // every node the client wrote
  std::map<std::string, std::vector<fakewa::PeerDevice*>> users;  // user JID text -> devices
  int64_t acks = 0;  // acks the client sent, counted also without keepNodes
  int usyncQueries = 0;
  int prekeyFetches = 0;
  std::vector<JID> fetchedDevices;
  bool withholdAck = false;
  // Acks kept back until ReleaseAck, in the order their messages came.
  bool holdAcks = false;
  std::vector<Node> heldAcks;
  // Per message id: the error code its ack carries.
  std::map<std::string, int64_t> ackErrorFor;
  // Message nodes received per id (a re-send counts again).
  std::map<std::string, int> received;
  // Benchmarks switch these off: no per-peer decryption, no node log.
  bool decryptCopies = true;
  bool keepNodes = true;
  Duration ackDelay{};
  int64_t ackTime = 1700000123;
  int64_t ackError = 0;
  std::string ackPhash;  // a participant hash the ack carries, when set
  // Per message id: device JID text -> what that peer decrypted.
  std::map<std::string, std::map<std::string, proto::Message>> delivered;
  std::map<std::string, std::vector<std::string>> encTypes;  // id -> enc types in order
  std::map<std::string, bool> hadDeviceIdentity;
  std::vector<std::string> decryptErrors;
  std::vector<std::thread> ackThreads;

  ~MessageServer() { Stop(); }

  // Starts seeing the client's nodes on script; answers go back through it.
  void Attach(Scripted& script) {
    {
      std::lock_guard l(mu);
      script_ = &script;
      stopped_ = false;
    }
    script.SetObserver([this](const Node& n) { return Handle(n); });
  }
  // Ends delayed acks and answers nothing more; call before the scripted
  // server goes away.
  void Stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard l(mu);
      stopped_ = true;
      threads.swap(ackThreads);
    }
    for (auto& t : threads) t.join();
  }

  void Add(fakewa::PeerDevice& p) {
    std::lock_guard l(mu);
    users[p.JID().ToNonAD().String()].push_back(&p);
  }

  // Runs fn under the server's lock: the io thread reads the settings and
  // writes the counters above under it.
  template <typename F>
  auto Locked(F&& fn) {
    std::lock_guard l(mu);
    return fn();
  }

  // One node of the client; true when this server answered it.
  bool Handle(const Node& n) {
    std::unique_lock l(mu);
    if (stopped_) return false;
    if (keepNodes) sent.push_back(n);
    if (n.Tag == "ack") ++acks;
    cv.notify_all();
    if (n.Tag == "iq") return answerIQ(n, l);
    if (n.Tag == "message") return acceptMessage(n, l);
    return false;
  }

  // Sends the held ack of message id; false when none is held.
  bool ReleaseAck(const std::string& id) {
    std::unique_lock l(mu);
    for (auto it = heldAcks.begin(); it != heldAcks.end(); ++it) {
      if (*it->Attrs.at("id").AsString() != id) continue;
      Node ack = std::move(*it);
      heldAcks.erase(it);
      reply(ack, l);
      return true;
    }
    return false;
  }
  // Forgets the held acks (their connection is gone).
  void DropHeldAcks() {
    std::lock_guard l(mu);
    heldAcks.clear();
  }

  // Waits until pred holds over the sent nodes (the client acks on tasks).
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, pred);
  }
  std::vector<Node> Sent(const std::string& tag) {
    std::lock_guard l(mu);
    std::vector<Node> out;
    for (const auto& n : sent) {
      if (n.Tag == tag) out.push_back(n);
    }
    return out;
  }
  size_t CountLocked(const std::string& tag) {
    size_t c = 0;
    for (const auto& n : sent) c += n.Tag == tag;
    return c;
  }

 private:
  types::JID own_;
  Scripted* script_ = nullptr;
  bool stopped_ = false;

  void reply(const Node& n, std::unique_lock<std::mutex>& l) {
    Scripted* s = script_;
    l.unlock();
    if (s) (void)s->Send(n);
    l.lock();
  }

  bool answerIQ(const Node& iq, std::unique_lock<std::mutex>& l) {
    const std::string id = *iq.Attrs.at("id").AsString();
    const std::string xmlns = *iq.Attrs.at("xmlns").AsString();
    Node answer{"iq", {{"id", id}, {"type", "result"}, {"from", types::ServerJID}}, {}};
    if (xmlns == "usync") {
      ++usyncQueries;
      binary::Value::Nodes out;
      for (const auto& user : iq.GetChildByTag("usync", "list").GetChildren()) {
        JID u = *user.Attrs.at("jid").AsJID();
        binary::Value::Nodes devs;
        for (auto* p : users[u.String()]) devs.push_back(Node{"device", {{"id", std::to_string(p->JID().Device)}}, {}});
        Node devices{"devices", {}, binary::Value::Nodes{Node{"device-list", {}, std::move(devs)}}};
        out.push_back(Node{"user", {{"jid", u}}, binary::Value::Nodes{std::move(devices)}});
      }
      answer.Content = binary::Value::Nodes{Node{"usync", {}, binary::Value::Nodes{Node{"list", {}, std::move(out)}}}};
    } else if (xmlns == "encrypt" && iq.GetOptionalChildByTag("key").second) {
      ++prekeyFetches;
      binary::Value::Nodes out;
      for (const auto& user : iq.GetChildByTag("key").GetChildren()) {
        JID d = *user.Attrs.at("jid").AsJID();
        fetchedDevices.push_back(d);
        if (auto* p = find(d)) out.push_back(p->BundleNode());
      }
      answer.Content = binary::Value::Nodes{Node{"list", {}, std::move(out)}};
    } else {
      return false;  // prekey counts and uploads, pings: the scripted answers
    }
    reply(answer, l);
    return true;
  }

  fakewa::PeerDevice* find(const JID& device) {
    for (auto* p : users[device.ToNonAD().String()]) {
      if (p->JID() == device) return p;
    }
    return nullptr;
  }

  bool acceptMessage(const Node& msg, std::unique_lock<std::mutex>& l) {
    const std::string id = *msg.Attrs.at("id").AsString();
    // The server takes a message id once: a re-sent node is acked again but
    // not delivered to the devices a second time.
    const bool again = received[id]++ > 0;
    for (const auto& to : again ? binary::Value::Nodes{} : msg.GetChildByTag("participants").GetChildren()) {
      JID device = *to.Attrs.at("jid").AsJID();
      Node enc = to.GetChildByTag("enc");
      if (keepNodes) encTypes[id].push_back(enc.AttrGetter().OptionalString("type"));
      auto* peer = find(device);
      if (!peer || !decryptCopies) continue;
      auto m = peer->Decrypt(own_, enc);
      if (!m) decryptErrors.push_back(device.String() + ": " + m.error().Message());
      else delivered[id][device.String()] = *m;
    }
    if (keepNodes) hadDeviceIdentity[id] = msg.GetOptionalChildByTag("device-identity").second;
    if (withholdAck) return true;
    Node ack{"ack", {{"id", id}, {"class", "message"}, {"t", std::to_string(ackTime)}}, {}};
    if (ackError) ack.Attrs["error"] = std::to_string(ackError);
    if (auto e = ackErrorFor.find(id); e != ackErrorFor.end()) ack.Attrs["error"] = std::to_string(e->second);
    if (holdAcks) {
      heldAcks.push_back(std::move(ack));
      return true;
    }
    if (!ackPhash.empty()) ack.Attrs["phash"] = ackPhash;
    if (ackDelay > Duration::zero()) {
      auto delay = ackDelay;
      Scripted* s = script_;
      ackThreads.emplace_back([this, s, ack, delay] {
        std::this_thread::sleep_for(delay);
        {
          std::lock_guard g(mu);
          sent.push_back(Node{"server-ack-delivered", {{"id", ack.Attrs.at("id")}}, {}});
        }
        (void)s->Send(ack);
      });
      return true;
    }
    reply(ack, l);
    return true;
  }
};


}  // namespace fakewa
