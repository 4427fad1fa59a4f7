/*
 * Implements contexts as a chain of shared State nodes, each pointing to its parent. Cancellation
 * travels down through callbacks that a child registers with its nearest cancellable ancestor,
 * while values are found by walking up. Deadlines are copied into the child on creation and
 * compared with the clock, so passing one sets no flag and wakes nobody. Waiters sleep on the
 * condition variable of the nearest cancellable state.
 */
#include "tessera/util/context.hpp"

#include <map>

namespace tessera {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // effective (min with parent)
  const void* key = nullptr;
  std::any value;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool cancelled = false;
  // Starts at 1 because id 0 means that no callback was registered.
  mutable uint64_t next_id = 1;
  mutable std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t parent_cb = 0;

  bool cancellable = false;

  void Cancel() {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard<std::mutex> l(mu);
      if (cancelled) return;
      cancelled = true;
      // Callbacks are taken out under the lock but run after it is released, since they may lock
      // this mutex again, for example through RemoveOnCancel. The cancelled flag makes a second
      // call return early, so each runs once.
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, f] : cbs) f();
  }

  bool IsCancelled() const {
    for (const State* s = this; s; s = s->parent.get()) {
      if (s->cancellable) {
        std::lock_guard<std::mutex> l(s->mu);
        if (s->cancelled) return true;
      }
    }
    return false;
  }
  // The nearest cancellable ancestor (or self) that owns cancellation.
  const State* CancelOwner() const {
    for (const State* s = this; s; s = s->parent.get())
      if (s->cancellable) return s;
    return nullptr;
  }
};

Context Context::Background() {
  static auto bg = std::make_shared<State>();
  return Context(bg);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  s->deadline = parent.s_->deadline;
  s->cancellable = true;
  // Weak, so the callback held by the parent does not keep an abandoned child alive.
  std::weak_ptr<State> weak = s;
  // Propagate the parent's cancellation to the child.
  if (parent.s_->CancelOwner()) {
    Context p(parent.s_);
    s->parent_cb = p.OnCancel([weak] {
      if (auto c = weak.lock()) c->Cancel();
    });
  }
  Context child(s);
  std::shared_ptr<State> parent_state = parent.s_;
  uint64_t pcb = s->parent_cb;
  CancelFunc cancel = [weak, parent_state, pcb] {
    if (auto c = weak.lock()) c->Cancel();
    // Drops the entry from the ancestor's map; otherwise a long-lived parent would collect one for
    // each child already cancelled.
    if (pcb) Context(parent_state).RemoveOnCancel(pcb);
  };
  return {child, cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point t) {
  auto [ctx, cancel] = WithCancel(parent);
  // A child can only shorten the deadline: with 5 seconds left on the parent, asking for 10 keeps
  // the 5.
  if (!ctx.s_->deadline || t < *ctx.s_->deadline) ctx.s_->deadline = t;
  return {ctx, cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

Context Context::WithValue(const Context& parent, const void* key, std::any value) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  s->deadline = parent.s_->deadline;
  s->key = key;
  s->value = std::move(value);
  return Context(s);
}

Error Context::Err() const {
  // Cancellation is checked first, so a context both cancelled and past its deadline reports
  // ErrCanceled.
  if (s_->IsCancelled()) return ErrCanceled;
  if (s_->deadline && Clock::now() >= *s_->deadline) return ErrDeadlineExceeded;
  return {};
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

// Keys match by address, not content, and the nearest match wins. The pointer stays valid only
// while the state holding the value is alive.
const std::any* Context::Value(const void* key) const {
  for (const State* s = s_.get(); s; s = s->parent.get())
    if (s->key == key && s->value.has_value()) return &s->value;
  return nullptr;
}

uint64_t Context::OnCancel(std::function<void()> f) const {
  const State* owner = s_->CancelOwner();
  if (!owner) return 0;  // never cancelled
  // Checking the flag and adding the callback under one lock means a concurrent Cancel either
  // finds the callback or is noticed here.
  std::unique_lock<std::mutex> l(owner->mu);
  if (owner->cancelled) {
    l.unlock();
    f();
    return 0;
  }
  uint64_t id = owner->next_id++;
  owner->callbacks.emplace(id, std::move(f));
  return id;
}

// Ids are counted per cancellable state, so call this on a context with the same owner as the one
// that registered.
void Context::RemoveOnCancel(uint64_t id) const {
  if (!id) return;
  const State* owner = s_->CancelOwner();
  if (!owner) return;
  std::lock_guard<std::mutex> l(owner->mu);
  owner->callbacks.erase(id);
}

Error Context::WaitFor(Duration d) const {
  auto until = Clock::now() + d;
  // Passing a deadline sends no wake-up, so the sleep itself must end there: with d of 10 seconds
  // and 3 left, it lasts 3.
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  const State* owner = s_->CancelOwner();
  if (!owner) {
    // Not cancellable: only time can pass.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> l(m);
    cv.wait_until(l, until, [] { return false; });
    return Err();
  }
  std::unique_lock<std::mutex> l(owner->mu);
  owner->cv.wait_until(l, until, [&] { return owner->cancelled; });
  // Err locks the same mutex through IsCancelled, so holding it here would deadlock.
  l.unlock();
  return Err();
}

// Sleeps through WaitFor in slices of up to 24 hours; cancellation or the deadline ends a slice
// early.
Error Context::Wait() const {
  const State* owner = s_->CancelOwner();
  if (!owner && !s_->deadline) {
    // Never ends; callers should not do this, but don't spin.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [] { return false; });
  }
  while (!Done()) WaitFor(std::chrono::hours(24));
  return Err();
}

}  // namespace tessera
