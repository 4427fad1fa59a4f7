#pragma once
// Cancellation contexts with optional deadlines and carried values.
// A Context is a cheap, copyable handle; children end when their parent ends.
// Waiting never spins: waiters sleep on a condition variable and are woken by
// cancel, or sleep until the deadline.
#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessera/util/error.hpp"

namespace tessera {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::steady_clock::duration;

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using CancelFunc = std::function<void()>;

  // A context that never ends.
  static Context Background();

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t);
  // A child carrying one value under key; lookups walk up to the root.
  static Context WithValue(const Context& parent, const void* key, std::any value);

  // Nil when still running, else ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;
  // The value stored under key by this context or an ancestor.
  const std::any* Value(const void* key) const;

  // Blocks until the context ends or d passes; returns Err().
  Error WaitFor(Duration d) const;
  // Blocks until the context ends.
  Error Wait() const;

  // Registers f to run once when the context is cancelled (or at once, if it
  // already is). Deadlines do not fire callbacks; waiters use Deadline().
  // The returned id removes the callback with RemoveOnCancel.
  uint64_t OnCancel(std::function<void()> f) const;
  void RemoveOnCancel(uint64_t id) const;

  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tessera
