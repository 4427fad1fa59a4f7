#pragma once
// The last N (sender, message id) pairs seen, so that a message the server
// delivers twice gives one inbox row. Oldest pairs are forgotten first.
#include <cstddef>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace lintas {

class RecentMessages {
 public:
  explicit RecentMessages(size_t capacity = 4096) : cap_(capacity ? capacity : 1) {}

  // True when the pair was not known; it is remembered from now on.
  bool Add(const std::string& sender, const std::string& id);
  // Forgets a pair (its row could not be written, so a redelivery may try again).
  void Remove(const std::string& sender, const std::string& id);
  size_t Size() const;

 private:
  using Key = std::pair<std::string, std::string>;
  const size_t cap_;
  mutable std::mutex mu_;
  std::set<Key> set_;
  std::deque<Key> order_;
};

}  // namespace lintas
