/*
 * Keeps one entry per failed row under a mutex: Failed sets when the row is next due, Due checks
 * that time, and Forget and Keep drop entries, so a later failure starts again from the shortest
 * delay.
 */
#include "libs/outbox_retry.hpp"

#include <algorithm>

namespace lintas {

OutboxRetry::Failure OutboxRetry::Failed(int64_t id, const std::string& key, Clock::time_point now) {
  std::lock_guard<std::mutex> l(mu_);
  Entry& e = rows_[id];
  if (e.key != key) e = Entry{key, 0, {}};
  const bool first = e.failures == 0;
  // first, doubled per earlier failure, capped (no overflow: it stops
  // doubling at the cap).
  Clock::duration delay = std::min(opts_.first, opts_.max);
  // With the default 5 s and 5 min, successive failures wait 5, 10, 20, 40, 80, 160 and then 300
  // s, as 320 is cut to the cap.
  for (int i = 0; i < e.failures && delay < opts_.max; ++i) delay = std::min(delay * 2, opts_.max);
  ++e.failures;
  e.due = now + delay;
  return Failure{delay, first};
}

bool OutboxRetry::Due(int64_t id, const std::string& key, Clock::time_point now) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = rows_.find(id);
  return it == rows_.end() || it->second.key != key || now >= it->second.due;
}

void OutboxRetry::Forget(int64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  rows_.erase(id);
}

void OutboxRetry::Keep(const std::unordered_set<int64_t>& present) {
  std::lock_guard<std::mutex> l(mu_);
  std::erase_if(rows_, [&](const auto& kv) { return !present.count(kv.first); });
}

size_t OutboxRetry::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return rows_.size();
}

}  // namespace lintas
