#pragma once
// When an outbox row whose send failed with nothing written (a device-list
// query that timed out, a store commit that failed, a connection that broke
// before the write) may be tried again: after a delay that doubles with each
// failure of the row, from seconds up to minutes.
//
// A row is known by its id and its content key (OutboxRowKey): a new row
// under the id of an earlier one starts afresh. The state is bounded by the
// outbox table: each read forgets the rows no longer in it (Keep), and a row
// that went out is forgotten at once.
//
// Thread-safe: the poller asks and forgets, the client's send thread
// reports failures.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace lintas {

class OutboxRetry {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    Clock::duration first = std::chrono::seconds(5);
    Clock::duration max = std::chrono::minutes(5);
  };

  OutboxRetry() : OutboxRetry(Options{}) {}
  explicit OutboxRetry(Options opts) : opts_(opts) {}

  struct Failure {
    Clock::duration delay;  // until the row is due again
    bool first = false;     // the row's first failure: worth telling the operator
  };
  // The row's send failed with nothing written, at now.
  Failure Failed(int64_t id, const std::string& key, Clock::time_point now);
  // Whether the row may be sent at now: never failed, or its delay is over.
  bool Due(int64_t id, const std::string& key, Clock::time_point now) const;
  // The row went out: nothing more to wait for.
  void Forget(int64_t id);
  // Forgets every row whose id is not among present (the ids just read).
  void Keep(const std::unordered_set<int64_t>& present);
  size_t Size() const;

 private:
  struct Entry {
    std::string key;
    int failures = 0;
    Clock::time_point due;
  };
  const Options opts_;
  mutable std::mutex mu_;
  std::unordered_map<int64_t, Entry> rows_;
};

}  // namespace lintas
