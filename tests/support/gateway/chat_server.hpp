#pragma once
// ChatServer: the WhatsApp side of the gateway's end-to-end tests, in the
// test process. It accepts the gateway's login (Noise over a loopback
// WebSocket), answers its prekey, device-list and prekey-fetch queries from
// the contacts' devices it knows, decrypts every copy of every message the
// gateway sends with the device it is meant for, and acknowledges it
// (optionally with an error code per recipient). Tests push messages from a
// contact's device to the gateway and wait for what came back.
//
// Like the real service, it keeps every message node it delivered to the
// gateway until the gateway acknowledges it, and delivers the unacknowledged
// ones again, in order, after the next login; a contact's device answers a
// retry receipt for one of its messages by encrypting it again.
//
// Threads: the server's io thread answers and decrypts; tests call in from
// their own thread. One mutex guards the contacts' Signal state, so a test
// may encrypt while the io thread decrypts.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "signal/session.hpp"
#include "support/fakewa/peer_device.hpp"
#include "support/fakewa/server.hpp"
#include "tessera/binary/node.hpp"
#include "tessera/proto/message.pb.h"
#include "tessera/types/jid.hpp"

namespace lintas::testing {

using tessera::binary::Node;
using tessera::types::JID;

// One decrypted copy of a message the gateway sent.
struct Delivery {
  std::string id;    // message id
  std::string to;    // device the copy was addressed to ("user:dev@server")
  std::string chat;  // the message's recipient (its "to")
  std::string text;  // conversation of the decrypted message
  // When its message node reached the server.
  std::chrono::steady_clock::time_point at{};
};

class ChatServer {
 public:
  // account: the gateway's own device address (as its store holds it).
  static tessera::Result<std::unique_ptr<ChatServer>> Start(JID account);
  ~ChatServer();
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  std::string URL() const;
  // The root key of the server's certificates, 64 hex digits.
  std::string RootKeyHex() const;
  const JID& Account() const { return account_; }

  // ---- contacts ----------------------------------------------------------
  // A contact's device at device (user, device number, server). Its user's
  // device-list answer lists it from now on. Owned by the server.
  fakewa::PeerDevice& AddDevice(const JID& device);
  // pnUser is the phone number of the linked identity lidUser: its device
  // list is lidUser's, and copies addressed to pnUser's device N are
  // decrypted by lidUser's device N (the gateway encrypts for a known linked
  // identity on that session).
  void Alias(const std::string& pnUser, const std::string& lidUser);
  // Held while a test works on a contact's Signal state directly (group
  // sender keys and the like), so the io thread does not decrypt meanwhile.
  std::unique_lock<std::mutex> LockDevices() { return std::unique_lock<std::mutex>(mu_); }
  // Messages to this user (phone number) are acknowledged with this error
  // code; 0 clears it.
  void RefuseFor(const std::string& user, int code);
  // Benchmarks: false skips decrypting the copies (deliveries then hold an
  // empty text per copy).
  void SetDecrypt(bool on);
  // Messages are acknowledged this long after they arrive (0: at once), by
  // one timer thread of the server, in arrival order: a link with latency.
  void SetAckDelay(std::chrono::milliseconds d);
  // While on, acks of messages to this user (phone number) are kept back;
  // switching it off sends them, in arrival order, on the connection they
  // belong to (those of a connection that ended are dropped).
  void HoldAcksFor(const std::string& user, bool on);
  // The media host ("host:port") the media connection query ("w:m")
  // answers with; unset, that query gets an empty result.
  void SetMediaHost(std::string host);

  // ---- towards the gateway -----------------------------------------------
  // Sends msg from a contact's device as a "message" node with id and
  // timestamp t; extra attributes are added (or replace the defaults). The
  // first message of a device without a session uses bundle (one of the
  // gateway's prekey bundles), later ones the session.
  tessera::Error SendMessage(fakewa::PeerDevice& from, const tessera::proto::Message& msg, const std::string& id,
                             int64_t t, tessera::binary::Attrs extra = {},
                             const std::optional<tessera::libsignal::PreKeyBundle>& bundle = std::nullopt);
  // A retry receipt from a contact's device for the gateway's message id (as
  // a phone that could not decrypt it sends); the gateway's answer, a copy
  // for that device alone, is delivered like any other.
  tessera::Error SendRetryReceipt(fakewa::PeerDevice& from, const std::string& id, int count = 1);
  // Whether the device holds a session with the gateway's account device.
  bool HasSession(fakewa::PeerDevice& from);
  tessera::Error Send(const Node& node);
  // Sends frame bytes as they are (flags byte first).
  tessera::Error SendFrameBytes(const std::vector<uint8_t>& frame);
  // Ends the current connection without a close message.
  void Drop();
  // Closes the current connection with a close message (code 1000), after
  // the frames already sent on it.
  void Close();
  // While on, every new connection is closed during the handshake (the
  // server going away and coming back).
  void DropHandshakes(bool on);
  int HandshakesDropped() const;
  // While on, the client hello of every new connection is left unanswered
  // (the gateway waits in its handshake); turning it off drops those
  // connections.
  void HoldHandshakes(bool on);
  // Connections held now.
  int HandshakesHeld() const;
  // Message ids delivered to the gateway and not yet acknowledged by it.
  std::vector<std::string> Unacked() const;
  // How many times the node of message id went to the gateway (first
  // delivery, redeliveries and re-encryptions after retry receipts).
  int DeliveredTimes(const std::string& id) const;

  // Login number n (1 for the first) is answered with the node this gives
  // instead of <success/> (a <failure reason=.../>, say), and the
  // connection is then closed, as the service closes a refused one. Unset or
  // nothing given: the login succeeds. Runs on the io thread; must not block.
  void SetLoginAnswer(std::function<std::optional<Node>(int login)> answer);

  // ---- what the gateway did ----------------------------------------------
  // The client version each login announced ("a.b.c"), in order.
  std::vector<std::string> Versions() const;
  // Device-list (usync) queries the gateway made: the number of users each
  // asked for, in order.
  std::vector<size_t> UsyncQueries() const;
  int Logins() const;
  bool WaitLogins(int atLeast, std::chrono::milliseconds timeout);
  std::vector<Delivery> Deliveries() const;
  size_t DeliveryCount() const;
  // Message ids the gateway sent (one per message node, in order; a node
  // sent again counts again; its copies are delivered once, as the server
  // takes each message id once).
  std::vector<std::string> SentIDs() const;
  // Waits until pred holds over the deliveries. pred runs under the
  // server's lock: it must not call back into the server.
  bool WaitDeliveries(const std::function<bool(const std::vector<Delivery>&)>& pred,
                      std::chrono::milliseconds timeout);
  // Copies of one id decrypted, by device.
  std::map<std::string, std::string> CopiesOf(const std::string& id) const;
  std::vector<std::string> DecryptErrors() const;
  // Waits for a node of the gateway (not a message or iq) that matches;
  // acks and receipts are kept.
  std::optional<Node> WaitNode(const std::function<bool(const Node&)>& match, std::chrono::milliseconds timeout);
  std::vector<Node> Nodes() const;

 private:
  ChatServer(JID account) : account_(std::move(account)) {}
  void onFrame(fakewa::Conn& c, fakewa::Bytes frame);
  std::optional<Node> answerIQ(const Node& iq);
  void acceptMessage(fakewa::Conn& c, const Node& msg);
  fakewa::PeerDevice* findLocked(const JID& device);
  void sendOn(fakewa::Conn& c, const Node& n);
  void ackLoop();
  void onLogin(fakewa::Conn& c, const tessera::proto::ClientPayload& payload);
  void answerRetry(fakewa::Conn& c, const Node& receipt);

  JID account_;
  std::unique_ptr<fakewa::Server> server_;

  mutable std::mutex mu_;  // everything below
  std::condition_variable cv_;
  std::weak_ptr<fakewa::Conn> current_;
  int logins_ = 0;
  std::function<std::optional<Node>(int)> loginAnswer_;
  std::vector<std::string> versions_;
  std::vector<size_t> usyncQueries_;
  bool decrypt_ = true;
  std::map<std::string, std::vector<std::unique_ptr<fakewa::PeerDevice>>> users_;  // user JID text -> devices
  std::map<std::string, std::string> alias_;   // pn user -> lid user
  std::map<std::string, int> refuse_;          // user -> ack error
  std::vector<Delivery> deliveries_;
  std::vector<std::string> sentIDs_;
  std::vector<std::string> decryptErrors_;
  std::vector<Node> nodes_;  // acks, receipts and the like
  std::set<std::string> taken_;  // message ids delivered
  std::set<std::string> holdFor_;
  std::vector<std::pair<std::weak_ptr<fakewa::Conn>, Node>> held_;
  std::chrono::milliseconds ackDelay_{0};
  struct DueAck {
    std::chrono::steady_clock::time_point due;
    std::weak_ptr<fakewa::Conn> conn;
    Node ack;
  };
  std::deque<DueAck> dueAcks_;
  bool stopping_ = false;
  std::thread ackThread_;
  std::string mediaHost_;
  std::atomic<bool> dropHandshakes_{false};
  std::atomic<int> handshakesDropped_{0};
  bool holdHandshakes_ = false;                       // guarded by mu_
  std::vector<std::shared_ptr<fakewa::Conn>> heldHellos_;  // guarded by mu_
  // Message nodes sent to the gateway and not acknowledged, in order.
  std::vector<std::pair<std::string, Node>> unacked_;
  std::map<std::string, int> deliveredTimes_;
  // What each contact's message was, for a retry receipt.
  struct Original {
    fakewa::PeerDevice* from;
    tessera::proto::Message msg;
    Node node;
  };
  std::map<std::string, Original> originals_;
};

}  // namespace lintas::testing
