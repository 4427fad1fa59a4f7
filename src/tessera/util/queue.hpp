#pragma once
// A small bounded, closable FIFO queue (the channel of the client's tasks).
// Push blocks while full; Pop blocks while empty; both give up when the queue
// is closed or the context ends. Items still queued at Close can be drained.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "tessera/util/context.hpp"

namespace tessera {

extern const Error ErrQueueClosed;  // "queue closed"

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity ? capacity : 1) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds v, waiting for room. Fails with ErrQueueClosed or the context's error.
  Error Push(T v, const Context& ctx = Context::Background()) {
    std::unique_lock<std::mutex> l(sync_->mu);
    if (!WaitLocked(l, ctx, [&] { return closed_ || q_.size() < cap_; })) return ctx.Err();
    if (closed_) return ErrQueueClosed;
    q_.push_back(std::move(v));
    l.unlock();
    sync_->cv.notify_all();
    return {};
  }

  // Adds v only if there is room now.
  bool TryPush(T v) {
    {
      std::lock_guard<std::mutex> l(sync_->mu);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    sync_->cv.notify_all();
    return true;
  }

  // Takes the oldest item, waiting for one. Empty when closed and drained or
  // when the context ends.
  std::optional<T> Pop(const Context& ctx = Context::Background()) {
    std::unique_lock<std::mutex> l(sync_->mu);
    if (!WaitLocked(l, ctx, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    l.unlock();
    sync_->cv.notify_all();
    return v;
  }

  // Like Pop, but gives up after d.
  std::optional<T> PopFor(Duration d) {
    std::unique_lock<std::mutex> l(sync_->mu);
    sync_->cv.wait_for(l, d, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    l.unlock();
    sync_->cv.notify_all();
    return v;
  }

  // Takes the oldest item when there is one and take(item) holds.
  template <typename Pred>
  std::optional<T> TryPopIf(Pred take) {
    std::unique_lock<std::mutex> l(sync_->mu);
    if (q_.empty() || !take(static_cast<const T&>(q_.front()))) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    l.unlock();
    sync_->cv.notify_all();
    return v;
  }

  std::optional<T> TryPop() {
    std::unique_lock<std::mutex> l(sync_->mu);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    l.unlock();
    sync_->cv.notify_all();
    return v;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> l(sync_->mu);
      closed_ = true;
    }
    sync_->cv.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> l(sync_->mu);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> l(sync_->mu);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  // Waits until pred holds (true) or the context ends (false).
  template <typename Pred>
  bool WaitLocked(std::unique_lock<std::mutex>& l, const Context& ctx, Pred pred) {
    if (pred()) return true;
    if (ctx.Done()) return false;
    // Wake our waiters when the context is cancelled. The callback may run
    // late, after the queue is gone, so it only touches the shared wake-up.
    l.unlock();
    std::weak_ptr<Sync> weak = sync_;
    uint64_t id = ctx.OnCancel([weak] {
      if (auto w = weak.lock()) {
        std::lock_guard<std::mutex> g(w->mu);
        w->cv.notify_all();
      }
    });
    l.lock();
    auto deadline = ctx.Deadline();
    bool ok = true;
    while (!pred()) {
      if (ctx.Done()) { ok = false; break; }
      if (deadline) sync_->cv.wait_until(l, *deadline);
      else sync_->cv.wait(l);
    }
    l.unlock();
    ctx.RemoveOnCancel(id);
    l.lock();
    return ok || pred();
  }

  // Lock and wake-up live apart from the queue so that a late cancel
  // callback never touches freed memory.
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
  };

  const size_t cap_;
  // One condition variable for every state change keeps the waits simple.
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace tessera
