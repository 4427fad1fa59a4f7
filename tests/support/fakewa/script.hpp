#pragma once
// Scripted: the fake chat server driven at the level of nodes. It answers
// logins ("success", or a "failure" with a reason), answers "iq" requests by
// namespace (prekey count and upload, passive, ping by default), records
// every node the client sends, and lets a test push any node, a stream
// error, a compressed frame, or drop the connection.
//
// Answers are computed on the server's io thread; answer functions must not
// block. Everything else may be called from the test's thread.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fakewa/server.hpp"
#include "tessera/binary/node.hpp"

namespace fakewa {

using tessera::binary::Node;

class Scripted {
 public:
  // How the server treats pings ("w:p" requests).
  enum class PingMode { Answer, Withhold, Delay };
  // An answer function: the node to send back, or nothing to stay silent.
  using Answerer = std::function<std::optional<Node>(const Node& request)>;

  static tessera::Result<std::unique_ptr<Scripted>> Start();
  std::atomic<bool> dropHandshakes_{false};
  std::atomic<bool> closeAfterRefusal_{false};
  ~Scripted();

  Server& server() { return *server_; }
  std::string URL() const { return server_->URL(); }
  const tessera::keys::Key32& RootPub() const { return server_->RootPub(); }

  // ---- behaviour (takes effect for the next node) ------------------------
  // The node sent after the handshake; default <success/>. Nothing: send
  // nothing.
  void SetLoginReply(std::optional<Node> reply);
  // Shortcut: <failure reason="..."/>.
  void RefuseLogin(int reason);
  // While on, every new connection is dropped when its client hello comes.
  void DropHandshakes(bool on) { dropHandshakes_ = on; }
  // While on, a <failure/> login reply is followed at once by a close of the
  // connection, as the real service does (both often in one read).
  void CloseAfterRefusal(bool on) { closeAfterRefusal_ = on; }
  // Replaces the answer for iq requests of this namespace.
  void AnswerIQ(const std::string& xmlns, Answerer answer);
  // Requests of this namespace get no answer at all.
  void Withhold(const std::string& xmlns);
  void SetPingMode(PingMode mode, tessera::Duration delay = {});
  // The one-time prekey count the server reports; an upload adds its keys.
  void SetPreKeyCount(int n);
  int PreKeyCount() const;
  // Sees every node of the client on the io thread once it is recorded;
  // true means the observer answered it (or chose silence) and the answers
  // above are skipped. Must not block. Nothing: no observer.
  using Observer = std::function<bool(const Node& node)>;
  void SetObserver(Observer observer);
  // false: nodes are no longer recorded (long benchmark runs).
  void KeepReceived(bool keep);

  // ---- acting on the current connection ----------------------------------
  // The newest connection that completed its handshake, waiting for one.
  std::shared_ptr<Conn> WaitConnection(tessera::Duration timeout);
  // Connections that completed a handshake so far.
  int Logins() const;
  tessera::Error Send(const Node& node);
  // Sends the node zlib-compressed (flags byte 0x02).
  tessera::Error SendCompressed(const Node& node);
  // Sends raw frame bytes (to test undecodable frames).
  tessera::Error SendFrameBytes(const std::vector<uint8_t>& frame);
  // <stream:error code="..."> with an optional <conflict type="..."/>.
  tessera::Error SendStreamError(const std::string& code, const std::string& conflictType = "");
  // Ends the TCP connection without a close message.
  void Drop();
  // A close message with code 1000.
  void Close();

  // ---- what the client sent ----------------------------------------------
  // Waits for the first recorded node (since the last Clear) that matches.
  std::optional<Node> WaitFor(const std::function<bool(const Node&)>& match, tessera::Duration timeout);
  // Waits for an iq of that namespace (and, when given, that type).
  std::optional<Node> WaitIQ(const std::string& xmlns, tessera::Duration timeout, const std::string& type = "");
  // Every recorded node, in arrival order.
  std::vector<Node> Received() const;
  int CountIQ(const std::string& xmlns) const;
  void Clear();

 private:
  Scripted() = default;
  void onPayload(Conn& c, const tessera::proto::ClientPayload& p);
  void onFrame(Conn& c, Bytes frame);
  std::optional<Node> answerFor(const Node& req);
  void sendLater(std::weak_ptr<Conn> c, Node n, tessera::Duration delay);

  std::unique_ptr<Server> server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Node> loginReply_;
  std::map<std::string, Answerer> answers_;
  Observer observer_;
  bool keepReceived_ = true;
  PingMode pingMode_ = PingMode::Answer;
  tessera::Duration pingDelay_{};
  int preKeyCount_ = 0;
  std::vector<Node> received_;
  std::weak_ptr<Conn> current_;
  int logins_ = 0;
  std::vector<std::thread> delayed_;
  bool stopping_ = false;
};

// Helpers to build nodes for scripts.
Node ResultFor(const Node& request, tessera::binary::Value content = {});
Node ErrorFor(const Node& request, int code, const std::string& text);

}  // namespace fakewa
