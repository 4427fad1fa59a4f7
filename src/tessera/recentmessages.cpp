#include "tessera/recentmessages.hpp"

#include <mutex>

namespace tessera {

void RecentMessages::Add(const types::JID& to, const std::string& id, std::shared_ptr<const proto::Message> msg) {
  std::unique_lock l(lock_);
  Key& slot = ring_[ptr_];
  // A key sent again since holds a newer slot; only its own slot forgets it.
  if (!slot.second.empty()) {
    if (auto it = map_.find(slot); it != map_.end() && it->second.second == ptr_) map_.erase(it);
  }
  Key key{to, id};
  map_[key] = {RecentMessage{std::move(msg)}, ptr_};
  slot = std::move(key);
  ptr_ = (ptr_ + 1) % kSize;
}

std::shared_ptr<const proto::Message> RecentMessages::Get(const types::JID& to, const std::string& id) const {
  std::shared_lock l(lock_);
  auto it = map_.find(Key{to, id});
  return it == map_.end() ? nullptr : it->second.first.wa;
}

}  // namespace tessera
