// Client construction, connecting, disconnecting and reconnecting, frame
// routing and event dispatch.
#include "tessera/client.hpp"

#include <malloc.h>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "tessera/binary/codec.hpp"
#include "tessera/socket/handshake.hpp"
#include "tessera/socket/noisesocket.hpp"
#include "tessera/store/clientpayload.hpp"

namespace tessera {

using binary::Node;
using binary::Value;

namespace {

// Shared by all clients of the process. Ids are taken after the increment, so the first one is 1.
std::atomic<uint32_t> nextHandlerID{0};

std::string hexString(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0xF]);
  }
  return out;
}

// A dial failure: the network could not be reached. Reads as its cause.
class DialError final : public ErrorDetail {
 public:
  // Wraps only a failed FrameSocket connect. Handshake and payload errors stay unwrapped, which is
  // how Connect tells a network failure, worth retrying in the background, from the others.
  explicit DialError(Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return cause_.Message(); }
  const Error* Cause() const override { return &cause_; }

 private:
  Error cause_;
};

// Returned by connect once the destructor has set closing_; autoReconnect takes it as the signal
// to stop trying.
const Error ErrClientClosed = Error::New("client is closed");

}  // namespace

// Callbacks from the socket go through here, so that none reaches the client
// once its destructor has started.
struct Client::Lifeline {
  // Callbacks hold this shared for their whole call into the client. The destructor takes it
  // exclusively, and so waits for them to leave.
  std::shared_mutex mu;
  // Null once the destructor has cut the link; read it only with mu held.
  Client* client;
  explicit Lifeline(Client* c) : client(c) {}
};

Client::Client(std::shared_ptr<store::Device> device, log::LoggerPtr logger)
    : Store(std::move(device)), Log(logger ? std::move(logger) : log::Noop()) {
  uint8_t rnd[2];
  if (RAND_bytes(rnd, sizeof rnd) != 1) {
    // Without randomness request ids could collide across clients.
    std::abort();
  }
  // Bytes 17 and 203 give the prefix "17.203-".
  uniqueID = fmt::format("{}.{}-", rnd[0], rnd[1]);
  recvLog = Log->Sub("Recv");
  sendLog = Log->Sub("Send");
  appStateProc = std::make_unique<appstate::Processor>(Store, Log->Sub("AppState"));
  WebSocketURL = std::string(socket::DefaultURL);
  Origin = std::string(socket::DefaultOrigin);
  Timing.Sleep = [](Duration d, const Context& ctx) { ctx.WaitFor(d); };
  Timing.Now = [] { return std::chrono::system_clock::now(); };
  std::tie(lifetimeCtx_, cancelLifetime_) = Context::WithCancel(Context::Background());
  // The client holds the lasting reference; socket callbacks keep only a weak one, so they never
  // prolong its life.
  lifeline_ = std::make_shared<Lifeline>(this);
  ackLink_ = std::make_shared<AckLink>();
  ackLink_->client = this;
  installNodeHandlers();
}

std::unique_ptr<Client> NewClient(std::shared_ptr<store::Device> device, log::LoggerPtr logger) {
  return std::make_unique<Client>(std::move(device), std::move(logger));
}

// The order matters: first cut off what can call in from outside, then close the connection, then
// wake whatever still waits, and close the task groups last, since their tasks use this client's
// members.
Client::~Client() {
  {
    std::lock_guard<std::mutex> l(ackLink_->mu);
    ackLink_->client = nullptr;
  }
  {
    std::unique_lock<std::shared_mutex> l(socketLock);
    // connect holds socketLock from start to end, so an attempt under way finishes first and its
    // connection is closed by Disconnect below. Later attempts see the flag and fail.
    closing_ = true;
  }
  // Wait for callbacks already inside the client and keep new ones out.
  {
    std::unique_lock<std::shared_mutex> l(lifeline_->mu);
    lifeline_->client = nullptr;
  }
  Disconnect();
  // Sends still waiting end with a disconnection error; their callbacks run
  // before the client is gone.
  {
    std::lock_guard<std::mutex> l(pipelineMu_);
    if (pipeline_) pipeline_->Stop();
  }
  // Ends the back-off wait of autoReconnect and the contexts derived from this one, so that their
  // tasks can finish before the groups are closed.
  cancelLifetime_();
  handlerQueue.Close();
  {
    std::lock_guard<std::mutex> w(socketWaitMu);
    // Wakes WaitForConnection, which then sees closing_ and returns false.
    ++socketWaitGen;
  }
  socketWaitCv.notify_all();
  tasks_.Close();
  shortTasks_.Close();
}

SystemTime Client::now() const { return Timing.Now(); }

SystemTime Client::LastSuccessfulConnect() const {
  std::lock_guard<std::mutex> l(lastConnectMu);
  return lastSuccessfulConnect;
}

bool Client::go(std::function<void()> fn) { return tasks_.Go(std::move(fn)); }

bool Client::goShort(std::function<void()> fn) { return shortTasks_.Go(std::move(fn)); }

// The returned copy keeps the socket alive after the lock is released, even if a disconnect clears
// the member meanwhile.
std::shared_ptr<socket::NoiseSocket> Client::currentSocket() const {
  std::shared_lock<std::shared_mutex> l(socketLock);
  return socket;
}

// ---- connecting ------------------------------------------------------------

Error Client::connect() {
  // Held through the dial and the handshake, so two attempts cannot overlap. The price is that
  // whoever needs socketLock waits as long; nothing called from here may take it.
  std::unique_lock<std::shared_mutex> l(socketLock);
  if (closing_) return ErrClientClosed;
  // A socket that is set but no longer connected is a leftover whose end was not handled yet. It
  // is cleaned up here, which also wakes the requests that waited on it.
  if (socket) {
    if (socket->IsConnected()) return ErrAlreadyConnected;
    unlockedDisconnect();
  }
  // Cleared for the new connection, or its loss would pass for an announced one and bring no
  // reconnect.
  expectedDisconnect = false;

  auto fs = socket::FrameSocket::New(Log->Sub("Socket"));
  fs->URL = WebSocketURL;
  fs->WriteTimeout = Timing.WriteTimeout;
  fs->HTTPHeaders["Origin"] = {Origin};
  if (wsDialer) fs->Dialer = *wsDialer;
  fs->ExtraRootCertsPEM = ExtraRootCertsPEM;
  if (auto err = fs->Connect()) {
    // From here on each failing return closes fs first; neither the socket member nor the
    // connection number has been touched yet.
    fs->Close(0);
    return MakeError<DialError>(std::move(err));
  }

  std::weak_ptr<Lifeline> weak = lifeline_;
  // The number this connection gets once the handshake is done; its frames
  // carry it.
  const uint64_t epoch = connEpoch_.load() + 1;
  socket::HandshakeParams p;
  p.Ephemeral = keys::NewKeyPair();
  p.NoiseKey = Store->NoiseKey;
    if (GetClientPayload) {
    p.Payload = GetClientPayload();
  } else {
    auto payload = store::GetClientPayload(*Store);
    if (!payload) {
      fs->Close(0);
      return payload.error();
    }
    p.Payload = std::move(payload).value();
  }
  if (ServerRootKey) p.RootKey = *ServerRootKey;
  p.Log = Log;
  // The number is captured because connEpoch_ still holds the previous one until the handshake has
  // returned. The shared lock stays held while the frame is handled.
  p.OnFrame = [weak, epoch](socket::Bytes frame) {
    auto lf = weak.lock();
    if (!lf) return;
    std::shared_lock<std::shared_mutex> g(lf->mu);
    if (lf->client) lf->client->handleFrame(std::move(frame), epoch);
  };
  // After a Disconnect or a newer connect this still arrives safely: onDisconnect compares ns with
  // the current socket.
  p.OnDisconnect = [weak](const std::shared_ptr<socket::NoiseSocket>& ns, bool remote) {
    auto lf = weak.lock();
    if (!lf) return;
    std::shared_lock<std::shared_mutex> g(lf->mu);
    if (lf->client) lf->client->onDisconnect(ns, remote);
  };
  auto ns = socket::DoHandshake(fs, p);
  if (!ns) {
    fs->Close(0);
    return Error::Wrap("noise handshake failed", ns.error());
  }
  auto conn = std::make_shared<Connection>();
  conn->ns = *ns;
  // Ends with this connection or with the client, whichever comes first.
  std::tie(conn->ctx, conn->cancel) = Context::WithCancel(lifetimeCtx_);
  // Socket, number and connection are published together under socketLock, so a reader holding it
  // gets a matching set. A failed attempt never gets here and uses up no number: after connection
  // 4, attempts use 5 until one succeeds.
  setSocket(conn->ns);
  connEpoch_ = epoch;
  conn_ = conn;
  startConnectionTasks(conn);
  return {};
}

// Each task shares ownership of conn, which therefore outlives the reset of conn_; cancelling its
// context is what tells the tasks that the connection is over.
void Client::startConnectionTasks(const std::shared_ptr<Connection>& conn) {
  go([this, conn] { keepAliveLoop(conn); });
  go([this, conn] { handlerQueueLoop(conn); });
}

Error Client::Connect() {
  Error err = connect();
  if (err && err.As<DialError>() && InitialAutoReconnect && EnableAutoReconnect) {
    Log->Errorf("Initial connection failed but reconnecting in background");
    // Connect reports success in this case, so the event is how the application learns that there
    // is no connection yet.
    dispatchEventAsync(std::make_shared<events::Disconnected>());
    go([this] { autoReconnect(); });
    return {};
  }
  return err;
}

bool Client::IsConnected() const {
  std::shared_lock<std::shared_mutex> l(socketLock);
  return socket && socket->IsConnected();
}

// connEpoch_ keeps its value after the end, so it still names the connection whose sends are cut
// off here. Waiting requests get the end marker at once instead of running into their time-outs.
void Client::unlockedDisconnect() {
  if (socket) {
    socket->Stop(true);
    setSocket(nullptr);
  }
  if (conn_) {
    conn_->cancel();
    conn_.reset();
  }
  connectionEnded(xmlStreamEndNode(), connEpoch_.load());
  clearResponseWaiters(xmlStreamEndNode());
}

void Client::Disconnect() {
  clearDelayedMessageRequests();
  std::unique_lock<std::shared_mutex> l(socketLock);
  // With nothing set up there is nobody to wake, so a repeated call does nothing more. The delayed
  // message requests are dropped in either case.
  if (!socket && !conn_) return;
  unlockedDisconnect();
}

void Client::onDisconnect(const std::shared_ptr<socket::NoiseSocket>& ns, bool remote) {
  ns->Stop(false);
  std::unique_lock<std::shared_mutex> l(socketLock);
  // The end of a socket that was already replaced, or cleared by Disconnect, must not tear down
  // the current connection or start a reconnect.
  if (socket != ns) {
    Log->Debugf("Ignoring OnDisconnect on different socket");
    return;
  }
  setSocket(nullptr);
  if (conn_) {
    conn_->cancel();
    conn_.reset();
  }
  connectionEnded(xmlStreamEndNode(), connEpoch_.load());
  clearResponseWaiters(xmlStreamEndNode());
  // Two marks make an end expected: expectedDisconnect for whatever connection is up, and
  // expectedEnd_ for the one with this number.
  if (expectedDisconnect || expectedEnd_.load() == connEpoch_.load()) {
    if (remote) Log->Debugf("OnDisconnect() called, but it was expected, so not emitting event");
    else Log->Debugf("OnDisconnect() called after manual disconnection");
  } else if (remote) {
    Log->Debugf("Emitting Disconnected event");
    // Both go to other threads because socketLock is held for writing here: connect, and handlers
    // that ask for the connection state, need that lock.
    dispatchEventAsync(std::make_shared<events::Disconnected>());
    go([this] { autoReconnect(); });
  } else {
    Log->Debugf("OnDisconnect() called after manual disconnection");
  }
}

// Runs until connected, closed or vetoed by the hook. Without a device ID it does not start.
void Client::autoReconnect() {
  if (!EnableAutoReconnect || !Store->GetID()) return;
  while (true) {
    // fetch_add gives the count before this attempt, so with the default step of 2 seconds and a
    // count of 0 the waits are 0, 2, 4 and 6 seconds.
    int n = autoReconnectErrors.fetch_add(1);
    Duration delay = n * Timing.ReconnectBackoffStep;
    Log->Debugf("Automatically reconnecting after {}", std::chrono::duration_cast<std::chrono::milliseconds>(delay));
    Timing.Sleep(delay, lifetimeCtx_);
    // The sleep also returns early when the client is being destroyed.
    if (lifetimeCtx_.Done()) return;
    Error err = connect();
    // Another caller connected during the sleep; its connection is kept.
    if (err.Is(ErrAlreadyConnected)) {
      Log->Debugf("Connect() said we're already connected after autoreconnect sleep");
      return;
    }
    // Success does not reset autoReconnectErrors here, so the next loss goes on from the reached
    // delay unless the counter was reset elsewhere.
    if (!err || err.Is(ErrClientClosed)) return;
    Log->Errorf("Error reconnecting after autoreconnect sleep: {}", format_as(err));
    if (AutoReconnectHook && !AutoReconnectHook(err)) {
      Log->Debugf("AutoReconnectHook returned false, not reconnecting");
      return;
    }
  }
}

bool Client::WaitForConnection(Duration timeout) {
  // One deadline covers all rounds of the loop, however often it is woken.
  auto deadline = Clock::now() + timeout;
  while (true) {
    uint64_t gen;
    {
      std::shared_lock<std::shared_mutex> l(socketLock);
      if (socket && socket->IsConnected() && isLoggedIn) return true;
      if (closing_) return false;
      std::lock_guard<std::mutex> w(socketWaitMu);
      // Read while socketLock is still held. closeSocketWaitChan bumps the number under the same
      // lock, so a change after the check above always shows as a different number and no wake-up
      // is lost.
      gen = socketWaitGen;
    }
    std::unique_lock<std::mutex> w(socketWaitMu);
    // Returns at once when the number has already moved on. A wake-up only means that something
    // changed, so the loop checks the state again.
    if (!socketWaitCv.wait_until(w, deadline, [&] { return socketWaitGen != gen; })) return false;
  }
}

void Client::closeSocketWaitChan() {
  // Taken so that the bump cannot fall between the check and the read in WaitForConnection; the
  // caller must not hold socketLock.
  std::unique_lock<std::shared_mutex> l(socketLock);
  {
    std::lock_guard<std::mutex> w(socketWaitMu);
    ++socketWaitGen;
  }
  socketWaitCv.notify_all();
}

// ---- incoming frames -------------------------------------------------------

void Client::handleFrame(std::vector<uint8_t> frame, uint64_t epoch) {
  // After a very large frame the memory it took is handed back once it is
  // freed: on return (declared first, so it runs after the buffers below are
  // gone) when the frame goes no further, after its handler otherwise.
  struct TrimOnExit {
    bool on = false;
    ~TrimOnExit() {
      if (on) malloc_trim(0);
    }
  } trim;
  // Tested on the received size and again on the unpacked one: a 200 KiB frame that inflates to 3
  // MiB counts as large, the limit being 1 MiB.
  trim.on = frame.size() > kLargeFrame;
  binary::Bytes payload(std::move(frame));
  auto unpacked = binary::Unpack(payload);
  if (unpacked && unpacked->size() > kLargeFrame) trim.on = true;
  const bool large = trim.on;
  if (!unpacked) {
    Log->Warnf("Failed to decompress frame: {}", format_as(unpacked.error()));
    // The level is checked first because the hex text takes two characters for each byte of the
    // frame.
    if (Log->Enabled(log::Level::Debug)) Log->Debugf("Errored frame hex: {}", hexString(payload.data(), payload.size()));
    return;
  }
  auto decoded = binary::Unmarshal(*unpacked);
  if (!decoded) {
    Log->Warnf("Failed to decode node in frame: {}", format_as(decoded.error()));
    if (Log->Enabled(log::Level::Debug))
      Log->Debugf("Errored frame hex: {}", hexString(unpacked->data(), unpacked->size()));
    return;
  }
  Node node = std::move(decoded).value();
  if (recvLog->Enabled(log::Level::Debug)) recvLog->Debugf("{}", node.XMLString());
  if (node.Tag == "xmlstreamend") {
    // Only an unannounced end is worth a warning. The cleanup is left to onDisconnect.
    if (!expectedDisconnect && expectedEnd_.load() != epoch) Log->Warnf("Received stream end frame");
    return;
  }
  // Comes before the handler table, so that an answer goes to the request waiting for it and not
  // to the handler of its tag.
  if (receiveResponse(node)) return;
  if (node.Tag == "failure" || node.Tag == "stream:error") {
    handleConnectionVerdict(std::move(node), epoch);
    return;
  }
  // The table is read without a lock, so handlers have to be installed before connecting.
  if (nodeHandlers.count(node.Tag)) {
    if (large) {
      // Passes the duty to trim on to the handler side: the queued node may still hold the memory
      // when this function returns.
      trimAfterHandler_ = true;
      trim.on = false;
    }
    queueNode(QueuedNode{std::move(node), epoch});
    return;
  }
  // An ack nobody waits for is normal and not logged.
  if (node.Tag != "ack") Log->Debugf("Didn't handle WhatsApp node {}", node.Tag);
}

// ---- sending ---------------------------------------------------------------

Result<std::vector<uint8_t>> Client::sendNodeAndGetData(const Node& node) { return sendNodeAndGetData(node, nullptr); }

Result<std::vector<uint8_t>> Client::sendNodeAndGetData(const Node& node, uint64_t* epoch) {
  // The test hook sees the node after it was encoded, so encoding errors show up in tests as well.
  if (sendNodeHook) {
    TRY_ASSIGN(auto payload, binary::Marshal(node));
    if (epoch) *epoch = connEpoch_.load();
    if (auto err = sendNodeHook(node)) return err;
    return payload;
  }
  std::shared_ptr<socket::NoiseSocket> sock;
  {
    std::shared_lock<std::shared_mutex> l(socketLock);
    sock = socket;
    // Read under the same lock as the socket, so the number belongs to the connection the node is
    // written on. The write itself happens after the lock is released, so a slow link does not
    // hold up connection changes.
    if (epoch) *epoch = connEpoch_.load();
  }
  if (!sock) return ErrNotConnected;
  TRY_ASSIGN(auto payload, binary::Marshal(node));
  if (sendLog->Enabled(log::Level::Debug)) sendLog->Debugf("{}", node.XMLString());
  if (auto err = sock->SendFrame(payload)) return err;
  // The encoded bytes go back to the caller so that the very same frame can be sent again after a
  // reconnect.
  return payload;
}

Error Client::sendNodesAndGetData(std::span<const Node* const> nodes, std::vector<std::vector<uint8_t>>& payloads,
                                  uint64_t* epoch) {
  payloads.clear();
  if (sendNodeHook) {
    if (epoch) *epoch = connEpoch_.load();
    for (const Node* node : nodes) {
      TRY_ASSIGN(auto payload, binary::Marshal(*node));
      if (auto err = sendNodeHook(*node)) return err;
      payloads.push_back(std::move(payload));
    }
    return {};
  }
  std::shared_ptr<socket::NoiseSocket> sock;
  {
    std::shared_lock<std::shared_mutex> l(socketLock);
    sock = socket;
    if (epoch) *epoch = connEpoch_.load();
  }
  if (!sock) return ErrNotConnected;
  // A node that cannot be encoded is written to nobody, and nothing after it.
  std::vector<std::vector<uint8_t>> encoded;
  encoded.reserve(nodes.size());
  Error marshalErr;
  for (const Node* node : nodes) {
    auto payload = binary::Marshal(*node);
    if (!payload) {
      marshalErr = payload.error();
      break;
    }
    if (sendLog->Enabled(log::Level::Debug)) sendLog->Debugf("{}", node->XMLString());
    encoded.push_back(std::move(payload).value());
  }
  size_t written = 0;
  Error err = sock->SendFrames(encoded, &written);
  // payloads covers just the frames written. Of four nodes with the third not encodable, two are
  // encoded; if both are written, the result is two payloads and the encoding error.
  encoded.resize(written);
  payloads = std::move(encoded);
  // A write error wins because it concerns an earlier node than the one that could not be encoded.
  return err ? err : marshalErr;
}

Result<uint64_t> Client::writeFrameLoggedIn(const std::vector<uint8_t>& data) {
  std::shared_ptr<socket::NoiseSocket> sock;
  uint64_t epoch;
  {
    std::shared_lock<std::shared_mutex> l(socketLock);
    // Login, socket and number are checked and read under one lock, so the number returned is that
    // of the connection the frame went to.
    if (!socket || !isLoggedIn) return ErrNotConnected;
    sock = socket;
    epoch = connEpoch_.load();
  }
  if (auto err = sock->SendFrame(data)) return err;
  return epoch;
}

SendPipeline& Client::sendPipeline() {
  // Fast path without the mutex. The acquire load pairs with the release store below, so a
  // non-null pointer leads to a fully built pipeline.
  if (auto* p = pipelinePtr_.load(std::memory_order_acquire)) return *p;
  std::lock_guard<std::mutex> l(pipelineMu_);
  // Checked again under the mutex, since another thread may have built it meanwhile.
  // MaxSendsInFlight is read here once; later changes have no effect.
  if (!pipeline_) {
    SendPipeline::Hooks hooks;
    hooks.tryLockSend = [this] { return messageSendLock.try_lock(); };
    hooks.unlockSend = [this] { messageSendLock.unlock(); };
    hooks.writeFrame = [this](const std::vector<uint8_t>& data) { return writeFrameLoggedIn(data); };
    hooks.ready = [this] { return IsConnected() && isLoggedIn.load(); };
    hooks.authError = [](const Node& n) { return isAuthErrorDisconnect(n); };
    pipeline_ = std::make_unique<SendPipeline>(std::move(hooks), sendLog, MaxSendsInFlight.load(),
                                               Timing.RetryReconnectWait);
    pipelinePtr_.store(pipeline_.get(), std::memory_order_release);
  }
  return *pipeline_;
}

size_t Client::SendsInFlight() const {
  auto* p = pipelinePtr_.load(std::memory_order_acquire);
  // Asking for the count does not create the pipeline: before the first send it is 0.
  return p ? p->InFlight() : 0;
}

Error Client::sendNode(const Node& node) {
  auto r = sendNodeAndGetData(node);
  return r ? Error{} : r.error();
}

// ---- events ----------------------------------------------------------------

uint32_t Client::AddEventHandler(EventHandler handler) {
  uint32_t id = ++nextHandlerID;
  std::unique_lock<std::shared_mutex> l(eventHandlersLock);
  eventHandlers.emplace_back(std::move(handler), id);
  return id;
}

// A dispatch already running works on its own copy of the list, so the removed handler may still
// be called once after this returns true.
bool Client::RemoveEventHandler(uint32_t id) {
  std::unique_lock<std::shared_mutex> l(eventHandlersLock);
  for (auto it = eventHandlers.begin(); it != eventHandlers.end(); ++it) {
    if (it->second == id) {
      eventHandlers.erase(it);
      return true;
    }
  }
  return false;
}

void Client::dispatchEvent(const events::EventPtr& evt) {
  // Handlers run on a snapshot of the registry, so a handler may add or
  // remove handlers without deadlocking the dispatch.
  std::vector<EventHandler> handlers;
  {
    std::shared_lock<std::shared_mutex> l(eventHandlersLock);
    handlers.reserve(eventHandlers.size());
    for (const auto& [fn, id] : eventHandlers) handlers.push_back(fn);
  }
  // A null event is passed on to the handlers; only the name for the log needs a substitute.
  const char* kind = evt ? evt->Kind() : "<nil>";
  for (const auto& fn : handlers) {
    try {
      fn(evt);
    } catch (const std::exception& e) {
      Log->Errorf("Event handler panicked while handling a {}: {}\n{}", kind, e.what(), typeid(e).name());
      return;
    } catch (...) {
      Log->Errorf("Event handler panicked while handling a {}: {}\n{}", kind, "unknown exception", "");
      return;
    }
  }
}

void Client::dispatchEventAsync(events::EventPtr evt) {
  // The task owns a share of the event. During shutdown the post is refused and the event dropped.
  goShort([this, evt = std::move(evt)] { dispatchEvent(evt); });
}

// ---- account ---------------------------------------------------------------

Error Client::SetPassive(const Context& ctx, bool passive) {
  infoQuery q;
  q.Namespace = "passive";
  q.Type = iqSet;
  q.To = types::ServerJID;
  q.Ctx = ctx;
  q.Content = Value(Value::Nodes{Node{passive ? "passive" : "active", {}, {}}});
  auto r = sendIQ(std::move(q));
  return r ? Error{} : r.error();
}

Error Client::deleteStore() { return Store->Delete(Context::Background()); }

// The request needs the connection, so it comes first: if it fails, connection and store are left
// as they were and the call can be repeated. If only the deletion fails, the server has already
// answered the request and the connection is closed.
Error Client::Logout(const Context& ctx) {
  const auto ownID = Store->GetID();
  if (!ownID) return ErrNotLoggedIn;
  infoQuery q;
  q.Namespace = "md";
  q.Type = iqSet;
  q.To = types::ServerJID;
  q.Ctx = ctx;
  q.Content = Value(Value::Nodes{
      Node{"remove-companion-device", {{"jid", Value(*ownID)}, {"reason", Value("user_initiated")}}, {}}});
  auto r = sendIQ(std::move(q));
  if (!r) return Error::Wrap("error sending logout request", r.error());
  Disconnect();
  if (auto err = Store->Delete(ctx)) return Error::Wrap("error deleting data from store", err);
  return {};
}

}  // namespace tessera
