#pragma once
// Client: the one object through which the application uses WhatsApp. It owns
// the device record, the encrypted connection, the routing of incoming nodes
// to their handlers, the application's event handlers, the request waiters
// and the reconnect logic.
//
// Threads: per connection, the socket's consumer calls handleFrame; a handler
// queue loop runs node handlers one at a time on a worker; a keepalive loop
// pings the server. Every thread the client starts is joined by its
// destructor; no callback reaches a destroyed client. Destroy a client from
// the application's own thread, never from inside one of its event handlers.
//
// Two task groups own the client's other threads:
// - go(): a thread per task, for the few long-lived ones whose number does
//   not grow with traffic: the keepalive and handler-queue loops and the
//   handler worker, the overflow drain, the deferred-write timer, the
//   history-sync loop, the post-login steps, reconnects (automatic, after a
//   refusal, after a 515), the pairing check, the QR code timer and the
//   delayed re-request of a message from the own phone (a timer, off unless
//   AutomaticMessageRerequestFromPhone is set).
// - goShort(): at most ShortTaskWorkers threads, tasks queued while all are
//   busy, for the tasks raised per received node: acknowledgements and
//   delivery receipts, protocol-message receipts, retry receipts sent and
//   handled, push-name updates, events raised on a task of their own
//   (dispatchEventAsync), encrypt and account-sync notifications, app-state
//   key shares and key requests, the store writes of a history sync, the
//   purge of old buffered events. None of them waits for a task of this
//   pool to start or to finish: each waits at most for the store (whose
//   transactions the handler worker holds, never a pool task), the socket's
//   write, a server answer (delivered by the socket's reader, not by a pool
//   task) or a lock whose holder is already running (the app-state fetch
//   lock); so the bound cannot deadlock. The same goes for the application's event
//   handlers run by dispatchEventAsync: they must not wait for another event
//   of this client. Posting never blocks, so the handler worker never waits
//   for the pool either.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessera/appstate/processor.hpp"
#include "tessera/binary/node.hpp"
#include "tessera/errors.hpp"
#include "tessera/proto/clientpayload.pb.h"
#include "tessera/devicelist.hpp"
#include "tessera/download.hpp"
#include "tessera/prekeys.hpp"
#include "tessera/recentmessages.hpp"
#include "tessera/retry.hpp"
#include "tessera/send.hpp"
#include "tessera/sendpipeline.hpp"
#include "tessera/socket/framesocket.hpp"
#include "tessera/store/store.hpp"
#include "tessera/taskgroup.hpp"
#include "tessera/types/events/events.hpp"
#include "tessera/types/jid.hpp"
#include "tessera/util/context.hpp"
#include "tessera/util/log/log.hpp"
#include "tessera/util/queue.hpp"
#include "tessera/util/result.hpp"

namespace tessera::socket {
class NoiseSocket;
}

namespace tessera {

using SystemTime = std::chrono::system_clock::time_point;
using EventHandler = std::function<void(const events::EventPtr&)>;
using NodeHandler = std::function<void(const binary::Node&)>;
// A handler of the node table; epoch is the number of the connection the
// node came on (the handler queue outlives connections, so a node may be
// handled after its connection ended and the next one began).
using QueuedNodeHandler = std::function<void(const binary::Node& node, uint64_t epoch)>;

// One request to the server: an "iq" node and how to wait for its answer.
struct infoQuery {
  std::string Namespace;      // "xmlns"
  std::string Type;           // "get" or "set"
  types::JID To;              // "to", when not empty
  types::JID Target;          // "target", when not empty
  std::string ID;             // generated when empty
  binary::Value Content;      // nothing, a node list or bytes
  Duration Timeout{};         // 0 means DefaultRequestTimeout
  bool NoRetry = false;       // no resend after a broken connection
  std::optional<Context> Ctx; // none means never cancelled
};
inline constexpr const char* iqGet = "get";
inline constexpr const char* iqSet = "set";

// The queue a request's answer is delivered to (one slot).
using ResponseQueue = BoundedQueue<binary::Node>;
using ResponseQueuePtr = std::shared_ptr<ResponseQueue>;

inline constexpr auto DefaultRequestTimeout = std::chrono::seconds(75);
inline constexpr size_t HandlerQueueSize = 2048;
// Workers of the short-task pool: enough for a few receipts on the wire and
// a store write at once; they mostly wait for the store, which serialises
// them anyway.
inline constexpr size_t ShortTaskWorkers = 8;

// Prekey supply on the server.
inline constexpr int WantedPreKeyCount = 50;
inline constexpr int MinPreKeyCount = 5;

// Waits and intervals. The defaults are the production values; tests shorten
// them or replace the sleeper so that nothing waits for real intervals.
struct ClientTiming {
  Duration KeepAliveIntervalMin = std::chrono::seconds(20);
  Duration KeepAliveIntervalMax = std::chrono::seconds(30);
  Duration KeepAliveResponseDeadline = std::chrono::seconds(10);
  Duration KeepAliveMaxFailTime = std::chrono::minutes(3);
  // Reconnect attempt n waits n times this.
  Duration ReconnectBackoffStep = std::chrono::seconds(2);
  // A login the server refused for a reason that may pass (one it does not
  // explain, or a temporary ban without an end) is tried again after this,
  // doubling with each refusal in a row up to RefusedReconnectMax.
  Duration RefusedReconnectFirst = std::chrono::minutes(1);
  Duration RefusedReconnectMax = std::chrono::minutes(30);
  // How long an interrupted request waits for a reconnect before giving up.
  Duration RetryReconnectWait = std::chrono::seconds(5);
  // A node handler slower than this is logged; one slower than
  // HandlerHangTime no longer holds up the queue.
  Duration HandlerSlowTime = std::chrono::seconds(5);
  Duration HandlerHangTime = std::chrono::minutes(5);
  // Uploads within this time of the last one are skipped when the server
  // already has enough keys.
  Duration PreKeyUploadRaceWindow = std::chrono::minutes(10);
  // Wait before asking the own phone for a message that failed to decrypt.
  Duration PhoneRerequestDelay = RequestFromPhoneDelay;
  // Bound on one write to the connection (a batch of frames counts as one).
  // A link that stops taking data ends the connection after this, and the
  // client connects again; well inside KeepAliveMaxFailTime, so that a write
  // stuck on a dead link never holds up the keepalive's own reconnect.
  Duration WriteTimeout = std::chrono::seconds(20);
  // How long a deferred store write (DeferStoreWrite) waits for a
  // decryption commit to ride with before it is committed on its own.
  Duration DeferredWriteDelay = std::chrono::seconds(2);
  // Waits d or until ctx ends (the reconnect back-off). Default: ctx.WaitFor.
  std::function<void(Duration d, const Context& ctx)> Sleep;
  // The wall clock. Default: system_clock::now.
  std::function<SystemTime()> Now;
};

class Client {
 public:
  Client(std::shared_ptr<store::Device> device, log::LoggerPtr log);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- settings; change them before connecting --------------------------
  std::atomic<bool> EnableAutoReconnect{true};
  std::atomic<bool> InitialAutoReconnect{false};
  // Asked after each failed reconnect attempt; false stops reconnecting.
  std::function<bool(const Error&)> AutoReconnectHook;
  std::atomic<bool> DisableLoginAutoReconnect{false};
  std::atomic<bool> AutoTrustIdentity{true};
  std::atomic<bool> SynchronousAck{false};
  std::atomic<bool> EnableDecryptedEventBuffer{false};
  // When on, a received message node is acknowledged to the server (and its
  // buffered plaintext cleared) only once every holder of its events' Ack
  // has let go: an event handler that keeps a copy until the message is
  // safe gets the message delivered again (from the buffer, not decrypted
  // twice) when the program dies first. Off: acknowledged once handled.
  std::atomic<bool> DeferMessageAck{false};
  // Runs inside the store transaction that commits a message's decryption
  // (its Signal state and buffered plaintext), with that transaction's
  // context, once for each message event about to be raised: what it writes
  // there is durable exactly when the decryption is. It may note in
  // evt.AppNote what it wrote. An error rolls the decryption back; the
  // message is then undecryptable and a retry receipt asks for it again. It
  // runs with the Signal lock held and must not call into the client.
  std::function<Error(const Context& tx, events::Message& evt)> DecryptedMessageHook;
  // Runs in the transaction of a group of messages decrypted together,
  // before any of them is, with their infos: what DecryptedMessageHook will
  // look up for each may be read there at once. An error fails the group
  // (each message is then decrypted on its own). Same rules as above.
  std::function<Error(const Context& tx, const std::vector<const events::MessageInfo*>& infos)>
      DecryptingMessagesHook;
  // Queues a store write whose loss in a crash costs nothing but work done
  // again (a plaintext no longer needed, a record that only saves a look-up):
  // it rides with the next decryption commit, or is committed with the other
  // queued writes after Timing.DeferredWriteDelay. While the store cannot
  // write (ErrStoreUnavailable) the writes wait and are tried again. done,
  // when given, is called once: with no error after the commit that holds
  // the write, or with the write's own error when it failed even committed
  // on its own (it is then dropped); it must be quick and must not wait for
  // the client. Writes that are still queued when the client goes and
  // cannot be committed then are dropped without done.
  void DeferStoreWrite(std::function<Error(const Context&)> write, std::function<void(Error)> done = {});
  // Whether the device store was last found unable to write (see
  // events::StoreUnwritable).
  bool StoreUnwritable() const { return storeUnwritable_.load(); }
  std::atomic<bool> EmitAppStateEventsOnFullSync{false};
  std::atomic<bool> AutomaticMessageRerequestFromPhone{false};
  // Retry receipts (retry.cpp). GetMessageForRetry (requester, chat, id) is
  // asked for messages no longer remembered; PreRetryCallback (receipt, id,
  // retry count, message) may veto a re-send by returning false.
  std::function<std::shared_ptr<const proto::Message>(const types::JID&, const types::JID&, const std::string&)>
      GetMessageForRetry;
  std::function<bool(const events::Receipt&, const std::string&, int, const proto::Message&)> PreRetryCallback;
  // Called with the new device JID, platform and business name before a
  // pairing is saved; false rejects it.
  std::function<bool(const types::JID&, const std::string&, const std::string&)> PrePairCallback;
  // Replaces the device's own login/registration payload when set.
  std::function<proto::ClientPayload()> GetClientPayload;
  // Messenger token refresh; when set, 413/414 failures call it.
  std::function<Error()> RefreshCAT;

  // Where and how to connect. Tests point these at a local server.
  std::string WebSocketURL;
  std::string Origin;
  std::optional<socket::DialerSettings> wsDialer;
  std::string ExtraRootCertsPEM;
  // Root of the server's certificate chain; the production key by default.
  std::optional<std::array<uint8_t, 32>> ServerRootKey;

  ClientTiming Timing;

  // ---- connection state --------------------------------------------------
  const std::shared_ptr<store::Device> Store;
  log::LoggerPtr Log;
  log::LoggerPtr recvLog;
  log::LoggerPtr sendLog;

  // ---- the application's API ---------------------------------------------
  // Connects. With InitialAutoReconnect and EnableAutoReconnect set, a
  // network failure of the first attempt is reported as success and retried
  // in the background.
  Error Connect();
  // Closes the connection from this side: no event, no reconnect.
  void Disconnect();
  bool IsConnected() const;
  bool IsLoggedIn() const { return isLoggedIn.load(); }
  // Whether a connection is set up (from the end of its handshake until its
  // end is handled). Reads one atomic and never waits, unlike IsConnected,
  // which waits while a connect or disconnect is under way: for displays
  // that must answer at once.
  bool ConnectionUp() const { return socketSet_.load(); }
  // True as soon as the client is connected and logged in; false when
  // timeout passes first.
  bool WaitForConnection(Duration timeout);
  // Unlinks this device from the account and deletes its data.
  Error Logout(const Context& ctx);
  // Registers an event handler; handlers run in registration order.
  uint32_t AddEventHandler(EventHandler handler);
  bool RemoveEventHandler(uint32_t id);
  // Tells the server whether this device is passive.
  Error SetPassive(const Context& ctx, bool passive);

  SystemTime LastSuccessfulConnect() const;
  int AutoReconnectErrors() const { return autoReconnectErrors.load(); }

  // ---- used by the client's protocol handlers (pairing, messaging) ------
  // Raises an event on the calling thread: every handler in order; a
  // handler that throws is logged and ends this event's dispatch.
  void dispatchEvent(const events::EventPtr& evt);
  // Raises an event on a short task of its own.
  void dispatchEventAsync(events::EventPtr evt);
  // Runs fn on a thread of its own owned by this client (joined at
  // destruction), for the long-lived tasks listed at the top. False when the
  // client is shutting down and fn was not started.
  bool go(std::function<void()> fn);
  // Runs fn on the bounded pool of short tasks (see the top); queued while
  // every worker is busy, never blocking the caller. fn must not wait for
  // another task of the pool. False when the client is shutting down.
  bool goShort(std::function<void()> fn);
  // Threads of the short-task pool now, and the most there were at once.
  size_t ShortTaskThreads() { return shortTasks_.Threads(); }
  size_t PeakShortTaskThreads() { return shortTasks_.PeakThreads(); }

  Result<std::vector<uint8_t>> sendNodeAndGetData(const binary::Node& node);
  // The same, and the number of the connection it was written on.
  Result<std::vector<uint8_t>> sendNodeAndGetData(const binary::Node& node, uint64_t* epoch);
  // Several nodes in order, with one write: payloads gets the bytes of each
  // node written, *epoch the number of the connection. The error is that of
  // the first node not written; those after it are not written either.
  Error sendNodesAndGetData(std::span<const binary::Node* const> nodes, std::vector<std::vector<uint8_t>>& payloads,
                            uint64_t* epoch);
  // Writes an encoded frame on the current connection if it is logged in;
  // gives the connection's number.
  Result<uint64_t> writeFrameLoggedIn(const std::vector<uint8_t>& data);
  Error sendNode(const binary::Node& node);

  std::string generateRequestID();
  // Sends the request; gives its answer queue and the encoded bytes.
  Error sendIQAsyncAndGetData(infoQuery& query, ResponseQueuePtr& queue, std::vector<uint8_t>& data);
  Result<ResponseQueuePtr> sendIQAsync(infoQuery query);
  // Sends the request and waits for its answer (one resend after a
  // reconnect unless NoRetry).
  Result<binary::Node> sendIQ(infoQuery query);
  // Hands an answer to its waiter; false when nobody waits for it.
  bool receiveResponse(const binary::Node& node);
  // Wakes every waiter with node (the end of the connection).
  void clearResponseWaiters(const binary::Node& node);
  // Connection epoch ended with node (the end-of-stream marker or a stream
  // error): sends written on it and not acknowledged are cut off. Called by
  // the places that own the socket.
  void connectionEnded(const binary::Node& node, uint64_t epoch);
  ResponseQueuePtr waitResponse(const std::string& id);
  void cancelResponse(const std::string& id, const ResponseQueuePtr& queue);
  Result<binary::Node> retryFrame(const std::string& kind, const std::string& id,
                                  const std::vector<uint8_t>& data, const binary::Node& broke, const Context& ctx,
                                  Duration timeout);

  // Prekeys.
  Result<int> getServerPreKeyCount(const Context& ctx);
  void uploadPreKeys(const Context& ctx);
  Result<std::map<types::JID, PreKeyResp>> fetchPreKeys(const Context& ctx, const std::vector<types::JID>& users);

  // Connection lifecycle, driven by the socket.
  // A decrypted frame of connection epoch.
  void handleFrame(std::vector<uint8_t> frame, uint64_t epoch);
  void onDisconnect(const std::shared_ptr<socket::NoiseSocket>& ns, bool remote);
  void autoReconnect();
  void closeSocketWaitChan();

  // Node handlers of the table below.
  void handleConnectSuccess(const binary::Node& node);
  // A refusal ("failure") or stream error of connection epoch, as it
  // arrives: the close it announces is marked expected for that connection
  // alone, and its handler runs on a task of its own, not behind the handler
  // queue, whose loop ends with the connection this close ends.
  void handleConnectionVerdict(binary::Node node, uint64_t epoch);
  // The refusal of connection epoch's login.
  void handleConnectFailure(const binary::Node& node, uint64_t epoch);
  // A stream error of connection epoch: only the end of that connection
  // counts, whatever connection is up when it is handled.
  void handleStreamError(const binary::Node& node, uint64_t epoch);
  void handleIB(const binary::Node& node);
  void handleIQ(const binary::Node& node);

  // Incoming node tag -> handler. Filled by installNodeHandlers
  // (handlers.cpp), which later protocol files extend.
  std::unordered_map<std::string, QueuedNodeHandler> nodeHandlers;
  // "iq" requests from the server: the tag of their single child -> handler
  // (pairing adds "pair-device" and "pair-success").
  std::unordered_map<std::string, NodeHandler> iqHandlers;

  // Atomic flags read by every task.
  std::atomic<bool> isLoggedIn{false};
  std::atomic<bool> expectedDisconnect{false};
  // The number of a connection whose end was announced (a refusal, a
  // replaced stream, a removed device): its close raises nothing and
  // reconnects nothing. Kept per connection, so that a late verdict never
  // marks the next one.
  std::atomic<uint64_t> expectedEnd_{0};
  void expectEnd(uint64_t epoch) { expectedEnd_ = epoch; }
  std::atomic<int> autoReconnectErrors{0};

  // Guards prekey uploads; lastPreKeyUpload is written under it.
  std::mutex uploadPreKeysLock;
  SystemTime lastPreKeyUpload{};

  // ---- messaging: device lists, receiving, receipts, sending --------------
  // (usync.cpp, message.cpp, receipt.cpp, send.cpp)
  // Sends one message and waits for the server's ack. The response is
  // filled as far as the send got, also when an error comes back. Must not
  // be called from a SendMessageAsync callback.
  std::pair<SendResponse, Error> SendMessage(const Context& ctx, const types::JID& to, const proto::Message& message,
                                             const std::vector<SendRequestExtra>& extra = {});
  // Sends one message without waiting for its ack: returns once the node is
  // written (no error) or the send failed before that (why). done is called
  // exactly once, always from the client's send thread: with the ack's
  // result, an ack error, a time-out, a disconnection (one re-send after a
  // reconnect first), or the error returned here. Callbacks must be quick
  // and must not send. Waits first while MaxSendsInFlight sends wait for
  // their acks. Sends made one after the other are written in that order.
  Error SendMessageAsync(const Context& ctx, const types::JID& to, const proto::Message& message, SendCallback done,
                        const std::vector<SendRequestExtra>& extra = {});
  // Sends several messages as SendMessageAsync does each, in their order,
  // with one store commit for the Signal state of all of them (and what
  // their Record hooks write): their device lists and prekey bundles are
  // fetched first, then every copy is encrypted in one store transaction,
  // committed, and only then are the nodes written, in order. A message that
  // fails before that (a bad address, no device, no session) fails alone.
  // When the shared transaction cannot be committed, each message is
  // encrypted again in a transaction of its own. Gives, per message, what
  // SendMessageAsync would have returned.
  std::vector<Error> SendMessagesAsync(const Context& ctx, std::vector<OutgoingMessage> messages);
  // Sends waiting for their acks at most; read at the first send.
  std::atomic<size_t> MaxSendsInFlight{DefaultMaxSendsInFlight};
  // Every device of the given users: cached lists first, then one query
  // (one per UsyncMaxUsers users).
  Result<std::vector<types::JID>> GetUserDevicesContext(const Context& ctx, const std::vector<types::JID>& jids);
  // The device lists of users (each without agent and device), for a batch
  // of sends: cached ones, and the others with one query per UsyncMaxUsers
  // users. A failed query fails its users alone.
  DeviceLists getDeviceLists(const Context& ctx, const std::vector<types::JID>& users);
  // Asks the server for the device lists of users and caches them; gives
  // them in the order of the answer.
  Result<std::vector<std::pair<types::JID, std::vector<types::JID>>>> queryDeviceLists(
      const Context& ctx, const std::vector<types::JID>& users);
  Result<binary::Node> usync(const Context& ctx, const std::vector<types::JID>& jids, const std::string& mode,
                             const std::string& context, binary::Value::Nodes query,
                             const std::vector<UsyncBotPersona>& bots = {});
  void StoreLIDPNMapping(const Context& ctx, const types::JID& first, const types::JID& second);
  void handleEncryptedMessage(const binary::Node& node);
  // Message nodes that arrived one after the other: decrypted in one store
  // transaction, then handled in order. When one of them fails to decrypt,
  // each is decrypted again on its own.
  void handleEncryptedMessages(std::span<const binary::Node> nodes);
  void handleReceipt(const binary::Node& node);
  void handleNotification(const binary::Node& node);
  // The ack of node, now on a task (returning a no-op) or, with
  // SynchronousAck, by the returned action.
  std::function<void()> maybeDeferredAck(const binary::Node& node);
  void sendAck(const binary::Node& node);
  void sendMessageReceipt(const events::MessageInfo& info);
  void installMessagingHandlers();

  // Guards userDevicesCache; held only to read or fill it, never across a
  // query to the server.
  std::mutex userDevicesCacheLock;
  DeviceCache userDevicesCache;
  // Held by a send while it takes device lists and prekeys, encrypts and
  // commits its Signal state, and writes its node; not while it waits for
  // the ack.
  std::timed_mutex messageSendLock;
  SendPipeline& sendPipeline();
  // Sends waiting for their acks now.
  size_t SendsInFlight() const;
  // Held across each whole Signal operation (decrypt with its retry, build
  // and encrypt, sender keys, session migration): the handler task and
  // senders touch the same sessions.
  std::recursive_mutex signalLock;
  RecentMessages recentMessages;

  // ---- retry receipts (retry.cpp) -----------------------------------------
  Result<std::shared_ptr<const proto::Message>> getMessageForRetry(const events::Receipt& receipt,
                                                                   const std::string& id);
  // Re-sends the message a peer device could not decrypt.
  Error handleRetryReceipt(const Context& ctx, const events::Receipt& receipt, const binary::Node& node);
  // Whether to fetch new prekeys for device before re-sending, and why.
  std::pair<std::string, bool> shouldRecreateSession(const Context& ctx, int retryCount, const types::JID& device);
  // Asks the sender of a message that failed to decrypt to send it again.
  void sendRetryReceipt(const Context& ctx, const binary::Node& node, const events::MessageInfo& info,
                        bool forceIncludeIdentity);
  void delayedRequestMessageFromPhone(const events::MessageInfo& info);
  void cancelDelayedRequestFromPhone(const std::string& id);
  void clearDelayedMessageRequests();
  proto::MessageKey BuildMessageKey(const types::JID& chat, const types::JID& sender, const std::string& id) const;
  proto::Message BuildUnavailableMessageRequest(const types::JID& chat, const types::JID& sender,
                                                const std::string& id) const;
  RetryState retries;
  std::atomic<bool> sendActiveReceipts{false};
  std::mutex lastDecryptedBufferClearLock;
  SystemTime lastDecryptedBufferClear{};
  // Test seam: when set, outgoing nodes go to it instead of the socket.
  std::function<Error(const binary::Node&)> sendNodeHook;

  // ---- media download and history sync ------------------------------------
  // (download.cpp, mediaconn.cpp, historysync.cpp)
  // The plaintext of a downloadable message.
  Result<MediaBytes> Download(const Context& ctx, const DownloadableMessage& msg);
  // Downloads from each media host in turn; an empty MMS type is looked up
  // from the media type.
  Result<MediaBytes> DownloadMediaWithPath(const Context& ctx, const std::string& directPath,
                                           std::span<const uint8_t> encFileHash, int64_t fileLength,
                                           std::span<const uint8_t> fileHash, std::span<const uint8_t> mediaKey,
                                           std::string_view mediaType, std::string_view mmsType = {});
  Result<MediaBytes> downloadAndDecrypt(const Context& ctx, const std::string& url, std::span<const uint8_t> mediaKey,
                                        int64_t fileLength, std::string_view mediaType,
                                        std::span<const uint8_t> encFileHash, std::span<const uint8_t> fileHash);
  // The cached media connection while it is fresh, else a new one.
  Result<std::shared_ptr<const MediaConn>> refreshMediaConn(const Context& ctx, bool force);
  Result<std::shared_ptr<const MediaConn>> queryMediaConn(const Context& ctx);
  // Hands a notification of the own phone to the history-sync task (started
  // when it does not run). Never waits.
  void queueHistorySyncNotification(proto::HistorySyncNotification notif);
  void handleHistorySyncNotificationLoop();
  void handleHistorySyncNotification(const Context& ctx, const proto::HistorySyncNotification& notif);

  MediaSettings Media;
  std::mutex mediaConnLock;
  std::shared_ptr<const MediaConn> mediaConnCache;  // under mediaConnLock
  BoundedQueue<proto::HistorySyncNotification> historySyncNotifications{HistorySyncQueueSize};
  std::atomic<bool> historySyncHandlerStarted{false};
  // Ends when the client is destroyed: the history-sync task runs under it.
  const Context& lifetimeContext() const { return lifetimeCtx_; }

  // ---- app state sync (appstate.cpp, appstate_dispatch.cpp) ---------------
  // Fetches one collection (appstate::AllPatchNames) and applies its
  // records: from scratch with fullSync; with onlyIfNotSynced only when it
  // was never synced.
  Error FetchAppState(const Context& ctx, std::string_view name, bool fullSync, bool onlyIfNotSynced);
  Result<appstate::PatchList> fetchAppStatePatches(const Context& ctx, std::string_view name, uint64_t fromVersion,
                                                   bool snapshot);
  // Stores keys the own phone shared and fetches the collections.
  void handleAppStateSyncKeyShare(const Context& ctx, const proto::AppStateSyncKeyShare& share);
  // Asks the own phone for the keys of list that are missing, each at most
  // once a day; a key whose request could not be sent is asked for again
  // the next time.
  void requestMissingAppStateKeys(const Context& ctx, const appstate::PatchList& list);
  // Sends one key request to the own phone; the send's error.
  Error requestAppStateKeys(const Context& ctx, const std::vector<std::vector<uint8_t>>& keyIDs);
  // Raises the events of one decoded record and applies it to the store.
  void dispatchAppState(const Context& ctx, const appstate::Mutation& mutation, bool fullSync, bool emitOnFullSync);

  // The mute end stored for a chat muted without an end time: the last
  // second the store's clock can hold.
  static inline const store::TimePoint MutedForever =
      std::chrono::time_point_cast<std::chrono::seconds>(store::TimePoint::max());
  // One collection fetch at a time.
  std::mutex appStateSyncLock;
  // Key id (lower-case hexadecimal) -> when it was last asked for.
  std::shared_mutex appStateKeyRequestsLock;
  std::map<std::string, SystemTime> appStateKeyRequests;
  std::unique_ptr<appstate::Processor> appStateProc;

 private:
  // Per connection: the context its tasks run under, ended when it is over.
  struct Connection {
    std::shared_ptr<socket::NoiseSocket> ns;
    Context ctx = Context::Background();
    Context::CancelFunc cancel;
  };
  struct Lifeline;
  // Lets an acknowledgement held by an event handler reach the client while
  // it exists; the client clears it first when it is destroyed.
  struct AckLink {
    std::mutex mu;
    Client* client;
  };
  std::shared_ptr<AckLink> ackLink_;
  // The plaintexts of acknowledged messages are cleared from the event
  // buffer by a deferred store write.
  void queueBufferClear(std::vector<store::CiphertextHash> hashes);
  // The acknowledgement of a message node, held until its events let go.
  std::shared_ptr<events::MessageAck> holdMessageAck(const binary::Node& node, const std::string& id,
                                                     std::shared_ptr<std::vector<store::CiphertextHash>> hashes);
 public:
  // A deferred store write and its completion (see DeferStoreWrite).
  struct StoreWrite {
    std::function<Error(const Context&)> write;
    std::function<void(Error)> done;
  };
  // For the decryption path (message.cpp): deferred writes taken to ride with
  // a transaction, run in it, and settled after it ended.
  std::vector<StoreWrite> takeDeferredWrites();
  // Runs writes in tx's transaction; errs gets each write's own error.
  void runDeferredWrites(const std::vector<StoreWrite>& writes, const Context& tx, std::vector<Error>& errs);
  // The transaction that held writes committed: each is done.
  void deferredWritesCommitted(std::vector<StoreWrite>& writes, const std::vector<Error>& errs);
  // Commits writes in a transaction of their own; when that fails for
  // another reason than a store that cannot write, each is committed on
  // its own, so that one failing write costs the others nothing.
  void commitDeferredWrites(std::vector<StoreWrite> writes);
  // Queued again, ahead of the writes queued since (the store could not
  // write them).
  void putBackDeferredWrites(std::vector<StoreWrite> writes);
  // The store could not write (err): told once, probed with the deferred
  // writes until it writes again.
  void noteStoreUnwritable(const Error& err);
  // A commit went through: after a failure, the client connects anew so
  // that the server delivers what was left unacknowledged.
  void noteStoreWritable();

 private:
  void queueStoreProbe();
  void deferredWriteTimer();
  std::mutex deferredMu_;
  std::vector<StoreWrite> deferred_;  // guarded by deferredMu_
  bool deferredTimerRunning_ = false;  // guarded by deferredMu_
  std::atomic<bool> storeUnwritable_{false};

  void installNodeHandlers();
  Error connect();
  // Clears the socket and wakes waiters; caller holds socketLock for writing.
  void unlockedDisconnect();
  void startConnectionTasks(const std::shared_ptr<Connection>& conn);
  void handlerQueueLoop(std::shared_ptr<Connection> conn);
  // A node waiting for its handler, with the number of its connection.
  struct QueuedNode {
    binary::Node node;
    uint64_t epoch = 0;
  };
  void runNodeHandler(QueuedNode queued, std::shared_ptr<struct HandlerWorker>& worker);
  // Runs job on the handler worker; describe names it in the logs.
  void runHandlerJob(std::function<void()> job, std::function<std::string()> describe,
                     std::shared_ptr<struct HandlerWorker>& worker);
  void queueNode(QueuedNode queued);
  void drainOverflow();
  void keepAliveLoop(std::shared_ptr<Connection> conn);
  bool sendKeepAlive(const Context& connCtx);
  void postLogin();
  // After a refused login: closes that connection (number epoch) and
  // connects again after delay, unless the client connected meanwhile.
  void reconnectAfterRefusal(uint64_t epoch, Duration delay);
  std::shared_ptr<socket::NoiseSocket> currentSocket() const;
  SystemTime now() const;
  Error deleteStore();

  // The connection and what belongs to it.
  mutable std::shared_mutex socketLock;
  std::shared_ptr<socket::NoiseSocket> socket;
  // Whether socket is set, published for readers that must never wait for
  // socketLock (which connect holds through the dial and the handshake).
  std::atomic<bool> socketSet_{false};
  void setSocket(std::shared_ptr<socket::NoiseSocket> s) {
    socketSet_ = s != nullptr;
    socket = std::move(s);
  }
  // Number of the current (or last) connection; bumped under socketLock.
  std::atomic<uint64_t> connEpoch_{0};
  std::shared_ptr<Connection> conn_;
  bool closing_ = false;  // set under socketLock by the destructor

  // socketWait: a generation counter bumped by closeSocketWaitChan.
  std::mutex socketWaitMu;
  std::condition_variable socketWaitCv;
  uint64_t socketWaitGen = 0;

  mutable std::mutex lastConnectMu;
  SystemTime lastSuccessfulConnect{};
  // Logins refused in a row for a reason that may pass; reset by a login.
  std::atomic<int> refusedLogins_{0};

  // Nodes waiting for their handler. When it is full, later nodes go to the
  // overflow list in order, which one task drains into the queue.
  BoundedQueue<QueuedNode> handlerQueue{HandlerQueueSize};
  std::mutex overflowMu;
  std::deque<QueuedNode> overflow;
  bool overflowDraining = false;
  // Only one handler queue loop runs handlers at a time.
  std::mutex handlerRunMu;

  std::shared_mutex eventHandlersLock;
  std::vector<std::pair<EventHandler, uint32_t>> eventHandlers;

  std::mutex responseWaitersLock;
  std::unordered_map<std::string, ResponseQueuePtr> responseWaiters;
  std::string uniqueID;
  std::atomic<uint64_t> idCounter{0};

  // Frames above this size have their memory handed back to the system
  // once they are handled.
  static constexpr size_t kLargeFrame = 1 << 20;
  std::atomic<bool> trimAfterHandler_{false};

  // Created by the first send; stopped before the client goes.
  mutable std::mutex pipelineMu_;
  std::unique_ptr<SendPipeline> pipeline_;
  std::atomic<SendPipeline*> pipelinePtr_{nullptr};

  Context lifetimeCtx_ = Context::Background();
  Context::CancelFunc cancelLifetime_;
  std::shared_ptr<Lifeline> lifeline_;
  TaskGroup tasks_;
  TaskGroup shortTasks_{TaskGroup::kDefaultIdleTimeout, ShortTaskWorkers};
};

// A new client for device; a missing logger discards everything.
std::unique_ptr<Client> NewClient(std::shared_ptr<store::Device> device, log::LoggerPtr log = nullptr);

// The node that stands for the end of the connection when given to a waiter.
const binary::Node& xmlStreamEndNode();
// A stream-ending node that means the login itself is gone.
bool isAuthErrorDisconnect(const binary::Node& node);

}  // namespace tessera
