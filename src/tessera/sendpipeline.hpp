#pragma once
// The sends that wait for the server's acknowledgement.
//
// A send holds the client's send lock only while it is prepared and written;
// it then waits here, so the next send can go out before the first one is
// acknowledged. At most a fixed number wait at once (a send beyond that waits
// for room before it takes the send lock).
//
// One thread, owned by the pipeline, ends every send: it runs the callbacks
// (acknowledgement, error, time-out), watches the deadlines, and writes the
// sends cut off by a broken connection once more after the reconnect, in the
// order they were first written. The socket's reader only hands the
// acknowledgement over.
//
// Connections are numbered (epochs). A send remembers the epoch it was
// written on; when that connection ends before its acknowledgement, the send
// is written again once, on a later connection, and a second break ends it
// with a disconnection error. So no send is written twice on one connection.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tessera/binary/node.hpp"
#include "tessera/proto/message.pb.h"
#include "tessera/send.hpp"
#include "tessera/util/context.hpp"
#include "tessera/util/log/log.hpp"
#include "tessera/util/result.hpp"

namespace tessera {

// How a send ends: its response, filled as far as the send got, and nil or
// the error.
using SendCallback = std::function<void(SendResponse, Error)>;

// One message of a batch given to Client::SendMessagesAsync.
struct OutgoingMessage {
  types::JID To;
  proto::Message Message;
  SendRequestExtra Extra;  // its ID, Timeout...; Peer is sent on its own
  // Runs inside the store transaction that holds this message's Signal
  // state, with that transaction's context, once its copies are encrypted
  // and before its node is written: what must be durable when the message
  // leaves (the record of its id and text) commits with it. An error stops
  // this message (nothing of it is written; done gets the error).
  std::function<Error(const Context& tx)> Record;
  SendCallback Done;
};

// Sends waiting for the server's acknowledgement at once, by default.
inline constexpr size_t DefaultMaxSendsInFlight = 256;

class SendPipeline {
 public:
  struct Hooks {
    // Takes the client's send lock if it is free now (false otherwise).
    std::function<bool()> tryLockSend;
    std::function<void()> unlockSend;
    // Writes bytes on the current logged-in connection; gives its epoch.
    std::function<Result<uint64_t>(const std::vector<uint8_t>& data)> writeFrame;
    // Whether a connection is up and logged in now.
    std::function<bool()> ready;
    // Whether the node that ended a connection means the login is gone.
    std::function<bool(const binary::Node& node)> authError;
  };

  SendPipeline(Hooks hooks, log::LoggerPtr log, size_t maxInFlight, Duration reconnectWait);
  ~SendPipeline();  // Stop()
  SendPipeline(const SendPipeline&) = delete;
  SendPipeline& operator=(const SendPipeline&) = delete;

  // Waits for room for one more send; the context's error, or an error when
  // the pipeline is stopping.
  Error Reserve(const Context& ctx);
  // Room for up to want sends at once (want >= 1): as many as there is room
  // for now, without waiting, when there is any. When there is none, waits
  // until there is room for want of them or a quarter of the whole, so that
  // sends held back by a full pipeline go on in groups rather than one by
  // one. Gives how many were taken (0 with an error, as Reserve).
  Result<size_t> ReserveUpTo(const Context& ctx, size_t want);
  // Gives back a reservation whose send was never written.
  void Release();

  struct Send {
    std::string id;
    types::JID to;
    SendResponse resp;
    Context ctx = Context::Background();
    Duration timeout{};  // > 0: limit of each wait; otherwise none
    SendCallback done;
  };
  // Registers a send (reserved before) under its id, before its node is
  // written, so that an early acknowledgement finds it. Gives the token the
  // two calls below take; an error when a send with this id is already
  // waiting.
  Result<uint64_t> Begin(Send send);
  // The node of id was written on connection epoch, as data. Call under the
  // send lock, before the next send is written.
  // timings replace those of the response given to Begin.
  void Written(const std::string& id, uint64_t seq, uint64_t epoch, std::vector<uint8_t> data,
               const MessageDebugTimings& timings);
  // The node of id could not be written: forget it and free its room. True
  // when the caller is to report the error itself (false: the send has
  // already ended, its callback ran or runs).
  bool Abort(const std::string& id, uint64_t seq);
  // Ends a send that never got as far as its node (refused by a check, no
  // room, nothing written): done runs on the pipeline's thread like every
  // other end of a send; once the pipeline has stopped, on this thread.
  void Refused(SendResponse resp, Error err, SendCallback done);

  // An acknowledgement from the server; false when no send waits for it.
  bool OnAck(const binary::Node& node);
  // The connection of epoch ended with node (the end-of-stream marker or a
  // stream error).
  void OnConnectionEnd(const binary::Node& node, uint64_t epoch);
  // A connection is up and logged in: cut-off sends may be written again.
  void OnReady();
  // Under the send lock: writes every cut-off send again, oldest first.
  void FlushResends();

  size_t InFlight() const;
  // Ends every waiting send with a disconnection error, joins the thread.
  // Later sends fail at Reserve. Idempotent.
  void Stop();

 private:
  // A send's life: its node is being written (Writing), then it waits for
  // its ack (AwaitAck). When its connection ends first it waits for the
  // next one (CutOffAwaitingReconnect), is written again once
  // (Rewriting) and waits for its ack on that connection
  // (RewrittenAwaitingAck); a second break ends it.
  enum class State { Writing, AwaitAck, CutOffAwaitingReconnect, Rewriting, RewrittenAwaitingAck };
  struct Entry {
    Send send;
    State state = State::Writing;
    uint64_t seq = 0;
    uint64_t epoch = 0;
    std::vector<uint8_t> data;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point waitStart{};
    Clock::time_point retryStart{};
    std::optional<binary::Node> broke;  // what ended its connection
    uint64_t cancelHook = 0;
  };
  using EntryPtr = std::shared_ptr<Entry>;
  struct Completion {
    EntryPtr entry;
    std::optional<binary::Node> ack;
    Error err;
  };

  void loop();
  // Takes e out of the table (under mu_) and queues its end.
  void completeLocked(EntryPtr e, std::optional<binary::Node> ack, Error err);  // e by value: it may be the table's own
  void expireLocked(Clock::time_point now);
  Clock::time_point nextDeadlineLocked() const;
  Clock::time_point waitDeadline(const Entry& e, Duration limit) const;
  void finish(Completion& c);
  void onCancel(const std::string& id, uint64_t seq);

  const Hooks hooks_;
  const log::LoggerPtr log_;
  const size_t maxInFlight_;
  const Duration reconnectWait_;

  mutable std::mutex mu_;
  std::condition_variable cv_;    // the thread
  std::condition_variable room_;  // Reserve
  std::unordered_map<std::string, EntryPtr> byId_;
  size_t reserved_ = 0;
  uint64_t nextSeq_ = 0;
  uint64_t endedEpoch_ = 0;  // every connection up to this one has ended
  bool resendWanted_ = false;
  size_t cutOff_ = 0;  // entries in State::CutOffAwaitingReconnect
  bool stopping_ = false;
  std::deque<Completion> completions_;
  std::thread thread_;
};

}  // namespace tessera
