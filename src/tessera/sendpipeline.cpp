/*
 * Follows each message from before it is written until an ack, a cancel, a timeout, a lost
 * connection or the stop ends it, and then runs its callback. A sender reserves a slot, calls
 * Begin, writes the node and reports with Written, or takes the send back with Abort. A send cut
 * off by a lost connection is written once more after the reconnect. Entries live in byId_ under
 * mu_; ending one frees its slot and queues a completion, which the pipeline's own thread delivers
 * without the lock. Connections are told apart by epoch, and endedEpoch_ is the highest one known
 * to be over.
 */
#include "tessera/sendpipeline.hpp"

#include <algorithm>

#include "tessera/client.hpp"
#include "tessera/errors.hpp"
#include "tessera/message.hpp"

namespace tessera {

using binary::Node;

namespace {

// How long the thread waits before it tries the send lock again when a
// sender holds it (that sender writes the cut-off sends itself, before its
// own node).
constexpr auto kLockPoll = std::chrono::milliseconds(20);

// Given to callers of ReserveUpTo and Begin once Stop has run.
const Error ErrPipelineStopped = Error::New("client is closed");

}  // namespace

// A limit of 0 is raised to 1, since ReserveUpTo could otherwise never find room. The thread
// starts in the body, when the members it uses are already initialised.
SendPipeline::SendPipeline(Hooks hooks, log::LoggerPtr log, size_t maxInFlight, Duration reconnectWait)
    : hooks_(std::move(hooks)),
      log_(std::move(log)),
      maxInFlight_(maxInFlight ? maxInFlight : 1),
      reconnectWait_(reconnectWait) {
  thread_ = std::thread([this] { loop(); });
}

SendPipeline::~SendPipeline() { Stop(); }

// The first call ends all tracked sends; later calls only wake the waiters and join. The thread
// delivers the queued callbacks before it returns, so the join also waits for them.
void SendPipeline::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!stopping_) {
      stopping_ = true;
      // Copied out first because completeLocked erases from byId_, which would break the
      // iteration. Sorting by seq makes the callbacks run in the order of the Begin calls.
      std::vector<EntryPtr> all;
      for (auto& [id, e] : byId_) all.push_back(e);
      std::sort(all.begin(), all.end(), [](const EntryPtr& a, const EntryPtr& b) { return a->seq < b->seq; });
      for (auto& e : all) completeLocked(e, std::nullopt, NewDisconnectedError("message send", e->broke));
    }
  }
  cv_.notify_all();
  room_.notify_all();
  // A callback may call Stop on the pipeline's own thread; joining there would wait for itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Counts sends between Begin and their end. Slots reserved but not yet begun, and ended sends
// whose callback is still queued, are not included.
size_t SendPipeline::InFlight() const {
  std::lock_guard<std::mutex> l(mu_);
  return byId_.size();
}

Error SendPipeline::Reserve(const Context& ctx) {
  auto got = ReserveUpTo(ctx, 1);
  return got ? Error{} : got.error();
}

// Hands out between 1 and want slots, so the caller must look at the result. With a limit of 64
// and 60 taken, a want of 10 gets 4 at once. Slots that never reach a successful Begin must be
// given back with Release.
Result<size_t> SendPipeline::ReserveUpTo(const Context& ctx, size_t want) {
  if (want == 0) return size_t{0};
  // Call with mu_ held and at least one slot free; the subtraction relies on reserved_ not
  // exceeding maxInFlight_.
  auto take = [&]() -> size_t {
    const size_t n = std::min(want, maxInFlight_ - reserved_);
    reserved_ += n;
    return n;
  };
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) return ErrPipelineStopped;
    if (reserved_ < maxInFlight_) return take();
  }
  if (auto err = ctx.Err()) return err;
  // Full: wait for room, the context's end or the stop.
  const size_t enough = std::min(want, std::max<size_t>(1, maxInFlight_ / 4));
  // The hook takes mu_ before it notifies, so the wake-up cannot fall between a waiter's check of
  // the context and its wait. It is registered without mu_ held, because a context already
  // cancelled runs it at once.
  const uint64_t hook = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> l(mu_);
    room_.notify_all();
  });
  const auto deadline = ctx.Deadline();
  Error err;
  size_t got = 0;
  {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (stopping_) {
        err = ErrPipelineStopped;
        break;
      }
      if (maxInFlight_ - reserved_ >= enough) {
        got = take();
        break;
      }
      if ((err = ctx.Err())) break;
      if (deadline) {
        room_.wait_until(l, *deadline);
      } else {
        room_.wait(l);
      }
    }
  }
  if (hook) ctx.RemoveOnCancel(hook);
  if (err) return err;
  return got;
}

// Gives back one slot that was reserved but not used by a send. Not for a send that has begun:
// completeLocked or Abort returns that slot.
void SendPipeline::Release() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (reserved_ > 0) --reserved_;
  }
  room_.notify_all();
}

// The earlier of now plus limit and the context's own deadline. A limit of zero or less adds none,
// and time_point::max() means no deadline: 75 s with a context that ends in 30 s gives 30 s.
Clock::time_point SendPipeline::waitDeadline(const Entry& e, Duration limit) const {
  auto t = Clock::time_point::max();
  if (limit > Duration::zero()) t = Clock::now() + limit;
  if (auto d = e.send.ctx.Deadline(); d && *d < t) t = *d;
  return t;
}

// Runs before the node is written so that a quick ack already finds its entry. The caller must
// hold a reserved slot, which stays with the caller if this fails. The returned seq tells this
// send from a later one with the same id, and the calls that follow must pass it.
Result<uint64_t> SendPipeline::Begin(Send send) {
  auto e = std::make_shared<Entry>();
  // Copied before send is moved into the entry, as both are needed after the lock is released.
  const Context ctx = send.ctx;
  const std::string id = send.id;
  uint64_t seq;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) return ErrPipelineStopped;
    // Acks are matched by id alone, so two live sends must not share one.
    if (byId_.count(id)) return Error::Format("message {} is already being sent", id);
    e->send = std::move(send);
    e->seq = seq = ++nextSeq_;
    byId_[id] = e;
  }
  // Outside the lock: an already cancelled context runs the hook at once.
  const uint64_t hook = ctx.OnCancel([this, id, seq] { onCancel(id, seq); });
  if (hook) {
    bool over;
    {
      // The send may have ended before its hook could be stored, for example when the hook ran at
      // once. finish then had nothing to remove, so the hook is removed here; otherwise the entry
      // keeps it for finish or Abort.
      std::lock_guard<std::mutex> l(mu_);
      auto it = byId_.find(id);
      over = it == byId_.end() || it->second != e;
      if (!over) e->cancelHook = hook;
    }
    if (over) ctx.RemoveOnCancel(hook);
  }
  return seq;
}

void SendPipeline::onCancel(const std::string& id, uint64_t seq) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = byId_.find(id);
  // The id may have been used again since; the seq check keeps an old hook from ending the newer
  // send.
  if (it == byId_.end() || it->second->seq != seq) return;
  auto e = it->second;
  completeLocked(e, std::nullopt, e->send.ctx.Err() ? e->send.ctx.Err() : ErrCanceled);
}

// Starts the wait for the ack once the bytes are out. The bytes are kept in the entry because
// FlushResends may have to write them again.
void SendPipeline::Written(const std::string& id, uint64_t seq, uint64_t epoch, std::vector<uint8_t> data,
                           const MessageDebugTimings& timings) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = byId_.find(id);
    if (it == byId_.end() || it->second->seq != seq) return;  // already over (ack, cancel, stop)
    Entry& e = *it->second;
    // An ack that came before this point is answered with the timings
    // given to Begin; the wait and what follows are measured from here.
    e.send.resp.DebugTimings = timings;
    e.epoch = epoch;
    e.data = std::move(data);
    e.waitStart = Clock::now();
    // OnConnectionEnd passes over entries still being written, so an end that came first is
    // noticed here: a node written on epoch 3 with endedEpoch_ at 3 is cut off.
    if (epoch <= endedEpoch_) {
      // The connection ended while the node was being written: it goes out
      // again after the reconnect, like any send cut off.
      e.state = State::CutOffAwaitingReconnect;
      ++cutOff_;
      e.broke = xmlStreamEndNode();
      // The zero limit leaves the send's own ack timeout out: only the reconnect wait and the
      // context count while it is cut off.
      e.deadline = std::min(Clock::now() + reconnectWait_, waitDeadline(e, Duration::zero()));
      // The reconnect may already have been announced by OnReady, so the thread is asked to look
      // again.
      resendWanted_ = true;
    } else {
      e.state = State::AwaitAck;
      e.deadline = waitDeadline(e, e.send.timeout);
    }
  }
  // The thread may be sleeping towards a later deadline and has to work out its wait anew.
  cv_.notify_one();
}

// Takes a send back without running its callback; call it in place of Written, not after it. False
// means the send has already ended, and its result goes through the callback instead.
bool SendPipeline::Abort(const std::string& id, uint64_t seq) {
  EntryPtr e;
  uint64_t hook = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = byId_.find(id);
    if (it == byId_.end() || it->second->seq != seq) return false;
    e = it->second;
    byId_.erase(it);
    if (reserved_ > 0) --reserved_;
    hook = e->cancelHook;
  }
  room_.notify_all();
  if (hook) e->send.ctx.RemoveOnCancel(hook);
  return true;
}

// Reports a send that never entered byId_, so no slot is freed. The callback normally runs on the
// pipeline's thread, like those of other sends.
void SendPipeline::Refused(SendResponse resp, Error err, SendCallback done) {
  if (!done) return;
  err = MarkNotWritten(std::move(err));
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!stopping_) {
      auto e = std::make_shared<Entry>();
      e->send.id = resp.ID;
      e->send.resp = std::move(resp);
      e->send.done = std::move(done);
      completions_.push_back(Completion{std::move(e), std::nullopt, std::move(err)});
      cv_.notify_one();
      return;
    }
  }
  // After a stop the thread may be gone and would not empty the queue, so the callback runs on the
  // caller's thread.
  done(std::move(resp), std::move(err));
}

// True when the ack belongs to a tracked send, in whatever state it is, even one still being
// written. An error code inside the ack is read later, in finish.
bool SendPipeline::OnAck(const Node& node) {
  auto it0 = node.Attrs.find("id");
  if (it0 == node.Attrs.end() || !it0->second.AsString()) return false;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = byId_.find(*it0->second.AsString());
    if (it == byId_.end()) return false;
    completeLocked(it->second, node, Error{});
  }
  return true;
}

void SendPipeline::OnConnectionEnd(const Node& node, uint64_t epoch) {
  const bool auth = hooks_.authError && hooks_.authError(node);
  {
    std::lock_guard<std::mutex> l(mu_);
    // Only ever raised: a late report for epoch 4 after one for 5 leaves it at 5.
    if (epoch > endedEpoch_) endedEpoch_ = epoch;
    std::vector<EntryPtr> hit;
    for (auto& [id, e] : byId_) {
      const bool waiting = e->state == State::AwaitAck || e->state == State::RewrittenAwaitingAck;
      // Sends written on a newer connection are left alone. Those being written are passed over
      // too; Written and FlushResends compare their epoch afterwards.
      if (waiting && e->epoch <= endedEpoch_) hit.push_back(e);
    }
    std::sort(hit.begin(), hit.end(), [](const EntryPtr& a, const EntryPtr& b) { return a->seq < b->seq; });
    for (auto& e : hit) {
      // This send has had its one rewrite, so a second cut-off ends it.
      if (e->state == State::RewrittenAwaitingAck) {
        log_->Debugf("Retrying message send {} was interrupted by websocket disconnection ({}), not retrying anymore",
                     e->send.id, node.XMLString());
        completeLocked(e, std::nullopt, NewDisconnectedError("message send (retry)", node));
      } else if (auth) {
        log_->Debugf("{} (message send) was interrupted by websocket disconnection ({}), not retrying as it looks "
                     "like an auth error",
                     e->send.id, node.XMLString());
        completeLocked(e, std::nullopt, NewDisconnectedError("message send", node));
      } else {
        log_->Debugf("{} (message send) was interrupted by websocket disconnection ({}), waiting for reconnect to "
                     "retry...",
                     e->send.id, node.XMLString());
        e->state = State::CutOffAwaitingReconnect;
        ++cutOff_;
        e->broke = node;
        e->send.resp.DebugTimings.Resp = Clock::now() - e->waitStart;
        e->retryStart = Clock::now();
        e->deadline = std::min(Clock::now() + reconnectWait_, waitDeadline(*e, Duration::zero()));
      }
    }
  }
  cv_.notify_one();
}

// Only asks for the rewrite; the thread does it once it gets the send lock.
void SendPipeline::OnReady() {
  {
    std::lock_guard<std::mutex> l(mu_);
    resendWanted_ = true;
  }
  cv_.notify_one();
}

// The caller must hold the send lock, so that the old frames do not mix with new ones. The hooks
// are called without mu_, which lets acks and cancels be handled during a slow write.
void SendPipeline::FlushResends() {
  std::vector<EntryPtr> todo;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (cutOff_ == 0) return;  // the common case: nothing was cut off
    for (auto& [id, e] : byId_) {
      if (e->state == State::CutOffAwaitingReconnect) todo.push_back(e);
    }
  }
  if (todo.empty() || !hooks_.ready()) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    std::erase_if(todo, [](const EntryPtr& e) { return e->state != State::CutOffAwaitingReconnect; });
    // In this state expireLocked and OnConnectionEnd leave the entry alone until its write is
    // over.
    for (auto& e : todo) e->state = State::Rewriting;
    cutOff_ -= todo.size();
  }
  std::sort(todo.begin(), todo.end(), [](const EntryPtr& a, const EntryPtr& b) { return a->seq < b->seq; });
  for (auto& e : todo) {
    // Only this thread touches the bytes of a send being written again.
    auto written = hooks_.writeFrame(e->data);
    std::lock_guard<std::mutex> l(mu_);
    auto it = byId_.find(e->send.id);
    if (it == byId_.end() || it->second != e) continue;  // ended meanwhile (cancel, stop)
    if (!written) {
      completeLocked(e, std::nullopt, written.error());
    } else if (*written <= endedEpoch_) {
      // The connection ended during this write, when OnConnectionEnd passed over the entry. It has
      // had its second try, so it ends here.
      completeLocked(e, std::nullopt, NewDisconnectedError("message send (retry)", e->broke));
    } else {
      e->epoch = *written;
      e->state = State::RewrittenAwaitingAck;
      // The ack wait starts afresh after the rewrite. A timeout of 10 s gives another 10 s, while
      // zero or a negative value gives 75 s here.
      const Duration limit = e->send.timeout > Duration::zero() ? e->send.timeout : Duration(DefaultSendTimeout);
      e->deadline = waitDeadline(*e, limit);
    }
  }
  cv_.notify_one();
}

// Needs mu_ held. The callback is only queued, since running it here would block if it called back
// into the pipeline. The entry is passed by value so that it outlives its erasure from byId_.
void SendPipeline::completeLocked(EntryPtr e, std::optional<Node> ack, Error err) {
  if (e->state == State::CutOffAwaitingReconnect && cutOff_ > 0) --cutOff_;
  auto it = byId_.find(e->send.id);
  // The id may by now belong to another entry, which must stay.
  if (it != byId_.end() && it->second == e) byId_.erase(it);
  if (reserved_ > 0) --reserved_;
  room_.notify_all();
  completions_.push_back(Completion{e, std::move(ack), std::move(err)});
  cv_.notify_one();
}

void SendPipeline::expireLocked(Clock::time_point now) {
  std::vector<EntryPtr> due;
  for (auto& [id, e] : byId_) {
    if (e->deadline <= now) due.push_back(e);
  }
  std::sort(due.begin(), due.end(), [](const EntryPtr& a, const EntryPtr& b) { return a->seq < b->seq; });
  for (auto& e : due) {
    const auto ctxDeadline = e->send.ctx.Deadline();
    // Tells the two kinds of timeout apart: if the context's own deadline has passed, its error is
    // reported in place of the send's.
    const bool ctxEnded = ctxDeadline && *ctxDeadline <= now;
    switch (e->state) {
      case State::AwaitAck:
      case State::RewrittenAwaitingAck:
        completeLocked(e, std::nullopt, ctxEnded ? ErrDeadlineExceeded : ErrMessageTimedOut);
        break;
      case State::CutOffAwaitingReconnect:
        if (ctxEnded) {
          completeLocked(e, std::nullopt, ErrDeadlineExceeded);
        } else {
          log_->Debugf("Websocket didn't reconnect within {} seconds of failed message send ({})",
                       std::chrono::duration_cast<std::chrono::seconds>(reconnectWait_).count(), e->send.id);
          completeLocked(e, std::nullopt, NewDisconnectedError("message send", e->broke));
        }
        break;
      case State::Writing:
      case State::Rewriting:
        break;  // their writer sets the next deadline
    }
  }
}

// Must skip the same states as expireLocked. A passed deadline that is not acted on would make the
// loop wake at once, over and over.
Clock::time_point SendPipeline::nextDeadlineLocked() const {
  auto t = Clock::time_point::max();
  for (const auto& [id, e] : byId_) {
    if (e->state != State::Writing && e->state != State::Rewriting) t = std::min(t, e->deadline);
  }
  return t;
}

// Each round ends overdue sends, sleeps until there is work, delivers the queued callbacks and
// then tries the rewrites.
void SendPipeline::loop() {
  std::vector<Completion> batch;
  for (;;) {
    bool tryResend = false;
    {
      std::unique_lock<std::mutex> l(mu_);
      for (;;) {
        expireLocked(Clock::now());
        if (!completions_.empty() || resendWanted_ || (stopping_ && byId_.empty())) break;
        const auto next = nextDeadlineLocked();
        if (next == Clock::time_point::max()) {
          cv_.wait(l);
        } else {
          cv_.wait_until(l, next);
        }
      }
      batch.assign(std::make_move_iterator(completions_.begin()), std::make_move_iterator(completions_.end()));
      completions_.clear();
      tryResend = resendWanted_ && !stopping_;
      resendWanted_ = false;
      // Leaves only when nothing is queued, so callbacks queued by Stop are still delivered.
      if (batch.empty() && stopping_ && byId_.empty()) return;
    }
    for (auto& c : batch) finish(c);
    batch.clear();
    // If the client is not ready the request is dropped here; OnReady makes it again.
    if (tryResend && hooks_.ready()) {
      if (hooks_.tryLockSend()) {
        FlushResends();
        hooks_.unlockSend();
      } else {
        // A sender has the lock (and writes the cut-off sends before its
        // own node); look again shortly in case it was past that point,
        // ending sends meanwhile.
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait_for(l, kLockPoll, [this] { return stopping_ || !completions_.empty(); });
        // Keeps the next round from sleeping, so the lock is tried again after at most one poll
        // interval.
        resendWanted_ = true;
      }
    }
  }
}

// Runs on the pipeline's thread, and the callback is called without mu_, so it may use the
// pipeline again.
void SendPipeline::finish(Completion& c) {
  Entry& e = *c.entry;
  uint64_t hook;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Read under mu_ because Begin may have stored it from another thread.
    hook = e.cancelHook;
    e.cancelHook = 0;
  }
  if (hook) e.send.ctx.RemoveOnCancel(hook);
  SendResponse resp = std::move(e.send.resp);
  const auto now = Clock::now();
  if (e.broke) {
    resp.DebugTimings.Retry = now - e.retryStart;
  } else if (e.waitStart != Clock::time_point{}) {
    resp.DebugTimings.Resp = now - e.waitStart;
  }
  Error err = std::move(c.err);
  if (c.ack) {
    auto ag = c.ack->AttrGetter();
    resp.ServerID = ag.OptionalInt("server_id");
    resp.Timestamp = ag.GetUnixTime("t", false).first;
    // One-to-one messages carry no participant hash, so any hash in the ack
    // means the server sees a different device list than the one encrypted
    // for. There is no group list cached for such a chat: the warning is all.
    if (auto phash = ag.OptionalString("phash"); !phash.empty()) {
      log_->Warnf("Server returned different participant list hash when sending to {}. Some devices may not have "
                  "received the message.",
                  e.send.to.String());
    }
    if (auto code = ag.OptionalInt("error"); code != 0) {
      // The server's refusal replaces the empty error queued by OnAck; code 400 becomes the suffix
      // "400". ServerID and Timestamp stay filled in.
      err = errorWithSuffix(ErrServerReturnedError, std::to_string(code));
    }
  }
  if (!e.send.done) return;
  // An exception that left the thread's function would end the whole process, so it is logged
  // here.
  try {
    e.send.done(std::move(resp), std::move(err));
  } catch (const std::exception& ex) {
    log_->Errorf("Send callback for {} failed: {}", e.send.id, ex.what());
  } catch (...) {
    log_->Errorf("Send callback for {} failed", e.send.id);
  }
}

}  // namespace tessera
