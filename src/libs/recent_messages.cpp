/*
 * A set tells whether a pair is known, and a deque holds the same pairs in arrival order for
 * eviction; both change together under mu_.
 */
#include "libs/recent_messages.hpp"

#include <algorithm>

namespace lintas {

bool RecentMessages::Add(const std::string& sender, const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  Key k{sender, id};
  // A repeated pair keeps its place in order_, so seeing it again does not postpone its eviction.
  if (!set_.insert(k).second) return false;
  order_.push_back(std::move(k));
  while (order_.size() > cap_) {
    set_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

void RecentMessages::Remove(const std::string& sender, const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  Key k{sender, id};
  if (set_.erase(k) == 0) return;
  auto it = std::find(order_.begin(), order_.end(), k);
  if (it != order_.end()) order_.erase(it);
}

size_t RecentMessages::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return set_.size();
}

}  // namespace lintas
