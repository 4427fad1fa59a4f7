/*
 * Turns the byte frames of the server below into nodes and plays the service's side of the talk. A
 * login makes its connection the current one and triggers the login reply; each later frame is
 * decoded, recorded, shown to the observer and, if it is an iq request, answered. Test threads
 * push nodes through the current connection and wait on the recorded ones. One mutex guards this
 * state, and it is released before observers and answer functions run and before anything is sent.
 */
#include "support/fakewa/script.hpp"

#include <zlib.h>

#include "tessera/binary/codec.hpp"

namespace fakewa {

using tessera::binary::Value;
namespace binary = tessera::binary;

namespace {

// A missing attribute gives the empty string, so callers can't tell it from an empty one. Values
// that are not plain strings are compared by their text form.
std::string attr(const Node& n, const char* key) {
  auto it = n.Attrs.find(key);
  if (it == n.Attrs.end()) return {};
  if (auto s = it->second.AsString()) return *s;
  return it->second.DefaultText();
}

}  // namespace

// Copies the request's id, by which the client matches the answer to its request.
Node ResultFor(const Node& request, Value content) {
  return Node{"iq",
              {{"id", Value(attr(request, "id"))}, {"type", Value("result")}, {"from", Value(tessera::types::ServerJID)}},
              std::move(content)};
}

Node ErrorFor(const Node& request, int code, const std::string& text) {
  return Node{"iq",
              {{"id", Value(attr(request, "id"))}, {"type", Value("error")}, {"from", Value(tessera::types::ServerJID)}},
              Value(Value::Nodes{Node{"error", {{"code", Value(std::to_string(code))}, {"text", Value(text)}}, {}}})};
}

tessera::Result<std::unique_ptr<Scripted>> Scripted::Start() {
  std::unique_ptr<Scripted> s(new Scripted());
  s->loginReply_ = Node{"success", {}, {}};
  // The callbacks can run as soon as the server starts, before server_ is assigned below, so they
  // must not use server_. The login reply is set earlier for the same reason.
  Scripted* self = s.get();
  Options o;
  o.OnClientPayload = [self](Conn& c, const tessera::proto::ClientPayload& p) { self->onPayload(c, p); };
  o.OnFrame = [self](Conn& c, Bytes frame) { self->onFrame(c, std::move(frame)); };
  o.DropAtHello = [self] { return self->dropHandshakes_.load(); };
  auto srv = Server::Start(std::move(o));
  if (!srv) return srv.error();
  s->server_ = std::move(srv).value();
  return s;
}

// The order matters: stopping_ wakes the delayed senders, then Stop joins the io thread, after
// which no frame can start another one. The threads are swapped out before the join because each
// needs mu_ to wake up; joining with mu_ held would deadlock.
Scripted::~Scripted() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->Stop();
  std::vector<std::thread> delayed;
  {
    std::lock_guard<std::mutex> l(mu_);
    delayed.swap(delayed_);
  }
  for (auto& t : delayed) t.join();
}

void Scripted::SetLoginReply(std::optional<Node> reply) {
  std::lock_guard<std::mutex> l(mu_);
  loginReply_ = std::move(reply);
}

void Scripted::RefuseLogin(int reason) {
  SetLoginReply(Node{"failure", {{"reason", Value(std::to_string(reason))}}, {}});
}

void Scripted::AnswerIQ(const std::string& xmlns, Answerer answer) {
  std::lock_guard<std::mutex> l(mu_);
  answers_[xmlns] = std::move(answer);
}

// Installs an answer function that stays silent. For "w:p" it therefore also overrides the ping
// mode.
void Scripted::Withhold(const std::string& xmlns) {
  AnswerIQ(xmlns, [](const Node&) { return std::nullopt; });
}

void Scripted::SetPingMode(PingMode mode, tessera::Duration delay) {
  std::lock_guard<std::mutex> l(mu_);
  pingMode_ = mode;
  pingDelay_ = delay;
}

void Scripted::SetPreKeyCount(int n) {
  std::lock_guard<std::mutex> l(mu_);
  preKeyCount_ = n;
}

void Scripted::SetObserver(Observer observer) {
  std::lock_guard<std::mutex> l(mu_);
  observer_ = std::move(observer);
}

void Scripted::KeepReceived(bool keep) {
  std::lock_guard<std::mutex> l(mu_);
  keepReceived_ = keep;
}

int Scripted::PreKeyCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return preKeyCount_;
}

// Gives null on a timeout. A connection that the client ended still counts as current, since the
// server keeps it until it stops; a newer login, Drop or Close replaces or clears it.
std::shared_ptr<Conn> Scripted::WaitConnection(tessera::Duration timeout) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait_for(l, timeout, [&] { return current_.lock() != nullptr || stopping_; });
  return current_.lock();
}

int Scripted::Logins() const {
  std::lock_guard<std::mutex> l(mu_);
  return logins_;
}

// Runs once the write key exists, so the reply goes out encrypted.
void Scripted::onPayload(Conn& c, const tessera::proto::ClientPayload&) {
  std::optional<Node> reply;
  {
    std::lock_guard<std::mutex> l(mu_);
    current_ = c.shared_from_this();
    ++logins_;
    reply = loginReply_;
  }
  cv_.notify_all();
  if (reply) {
    if (auto payload = binary::Marshal(*reply)) c.SendFrame(*payload);
    // Both calls post to the io thread in this order, and the transport holds a close back until
    // queued frames are written, so the failure goes out first.
    if (reply->Tag == "failure" && closeAfterRefusal_) c.Close(1000);
  }
}

void Scripted::onFrame(Conn& c, Bytes frame) {
  auto unpacked = binary::Unpack(std::span<const uint8_t>(frame));
  // A frame that can't be decoded is neither recorded nor answered.
  if (!unpacked) return;
  auto node = binary::Unmarshal(*unpacked);
  if (!node) return;
  Observer observer;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (keepReceived_) received_.push_back(*node);
    // Copied so that it can be called without mu_; an observer may then use methods that lock it.
    observer = observer_;
  }
  cv_.notify_all();
  if (observer && observer(*node)) return;
  if (node->Tag != "iq") return;
  auto type = attr(*node, "type");
  // An iq of another type is itself an answer, so it gets no reply.
  if (type != "get" && type != "set") return;

  if (attr(*node, "xmlns") == "w:p") {
    PingMode mode;
    tessera::Duration delay;
    bool custom;
    {
      std::lock_guard<std::mutex> l(mu_);
      mode = pingMode_;
      delay = pingDelay_;
      // An answer function set for "w:p" wins over the ping mode. In mode Answer the ping falls
      // through to the default empty result.
      custom = answers_.count("w:p") > 0;
    }
    if (!custom) {
      if (mode == PingMode::Withhold) return;
      if (mode == PingMode::Delay) {
        sendLater(c.weak_from_this(), ResultFor(*node), delay);
        return;
      }
    }
  }
  if (auto answer = answerFor(*node)) {
    if (auto payload = binary::Marshal(*answer)) c.SendFrame(*payload);
  }
}

// An empty result means silence, and only a custom answer function can give it; the built-in paths
// all reply.
std::optional<Node> Scripted::answerFor(const Node& req) {
  std::string xmlns = attr(req, "xmlns");
  Answerer custom;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = answers_.find(xmlns);
    if (it != answers_.end()) custom = it->second;
  }
  if (custom) return custom(req);

  if (xmlns == "encrypt") {
    auto [count, isCount] = req.GetOptionalChildByTag("count");
    if (isCount) {
      std::lock_guard<std::mutex> l(mu_);
      return ResultFor(req, Value(Value::Nodes{Node{"count", {{"value", Value(std::to_string(preKeyCount_))}}, {}}}));
    }
    auto [list, isUpload] = req.GetOptionalChildByTag("list");
    if (isUpload) {
      std::lock_guard<std::mutex> l(mu_);
      // The upload raises the count: 5 keys before and a list of 30 give 35 at the next count
      // request.
      preKeyCount_ += static_cast<int>(list.GetChildrenByTag("key").size());
    }
  }
  return ResultFor(req);
}

void Scripted::sendLater(std::weak_ptr<Conn> c, Node n, tessera::Duration delay) {
  std::lock_guard<std::mutex> l(mu_);
  // Checked under the lock that the destructor sets it with, so no thread is added once stopping
  // has begun.
  if (stopping_) return;
  delayed_.emplace_back([this, c, n = std::move(n), delay] {
    {
      std::unique_lock<std::mutex> l(mu_);
      // True only when stopping. Other notifications on cv_ wake the thread too, but the predicate
      // sends it back to wait for the rest of the delay.
      if (cv_.wait_for(l, delay, [&] { return stopping_; })) return;
    }
    if (auto conn = c.lock()) {
      if (auto payload = binary::Marshal(n)) conn->SendFrame(*payload);
    }
  });
}

tessera::Error Scripted::Send(const Node& node) {
  auto payload = binary::Marshal(node);
  if (!payload) return payload.error();
  return SendFrameBytes(*payload);
}

tessera::Error Scripted::SendCompressed(const Node& node) {
  auto payload = binary::Marshal(node);
  if (!payload) return payload.error();
  const auto& plain = *payload;
  // Only the bytes after the flags byte are compressed. len goes in as the worst-case size and
  // comes back as the real one: 101 bytes in, with 100 compressed to 60, make a frame of 61.
  uLongf len = compressBound(plain.size() - 1);
  std::vector<uint8_t> out(1 + len);
  out[0] = 0x02;
  if (compress(out.data() + 1, &len, plain.data() + 1, plain.size() - 1) != Z_OK)
    return tessera::Error::New("compress failed");
  out.resize(1 + len);
  return SendFrameBytes(out);
}

tessera::Error Scripted::SendFrameBytes(const std::vector<uint8_t>& frame) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> l(mu_);
    c = current_.lock();
  }
  if (!c) return ErrConnClosed;
  return c->SendFrame(frame);
}

tessera::Error Scripted::SendStreamError(const std::string& code, const std::string& conflictType) {
  Node n{"stream:error", {}, {}};
  if (!code.empty()) n.Attrs["code"] = Value(code);
  if (!conflictType.empty()) n.Content = Value(Value::Nodes{Node{"conflict", {{"type", Value(conflictType)}}, {}}});
  return Send(n);
}

void Scripted::Drop() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> l(mu_);
    c = current_.lock();
    // Cleared at once, so that a following WaitConnection waits for the next login and Send
    // reports a closed connection.
    current_.reset();
  }
  if (c) c->Drop();
}

void Scripted::Close() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> l(mu_);
    c = current_.lock();
    current_.reset();
  }
  if (c) c->Close(1000);
}

// Scans from the oldest node on every wake, so a node recorded before the call is found too. match
// runs with mu_ held and must not call methods of this class that lock it. A timeout or a stop
// without a match gives nothing.
std::optional<Node> Scripted::WaitFor(const std::function<bool(const Node&)>& match, tessera::Duration timeout) {
  std::unique_lock<std::mutex> l(mu_);
  std::optional<Node> found;
  cv_.wait_for(l, timeout, [&] {
    for (const auto& n : received_) {
      if (match(n)) {
        found = n;
        return true;
      }
    }
    return stopping_;
  });
  return found;
}

std::optional<Node> Scripted::WaitIQ(const std::string& xmlns, tessera::Duration timeout, const std::string& type) {
  return WaitFor(
      [&](const Node& n) {
        return n.Tag == "iq" && attr(n, "xmlns") == xmlns && (type.empty() || attr(n, "type") == type);
      },
      timeout);
}

std::vector<Node> Scripted::Received() const {
  std::lock_guard<std::mutex> l(mu_);
  return received_;
}

int Scripted::CountIQ(const std::string& xmlns) const {
  std::lock_guard<std::mutex> l(mu_);
  int n = 0;
  for (const auto& r : received_)
    if (r.Tag == "iq" && attr(r, "xmlns") == xmlns) ++n;
  return n;
}

void Scripted::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  received_.clear();
}

}  // namespace fakewa
