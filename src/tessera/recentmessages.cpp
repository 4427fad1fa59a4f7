#include "tessera/recentmessages.hpp"

#include <mutex>

namespace tessera {

void RecentMessages::Add(const types::JID& to, const std::string& id, std::shared_ptr<const proto::Message> msg) {
  std::unique_lock l(lock_);
  Key& slot = ring_[ptr_];
  if (!slot.second.empty()) map_.erase(slot);
  Key key{to, id};
  map_[key] = RecentMessage{std::move(msg)};
  slot = std::move(key);
  ptr_ = (ptr_ + 1) % kSize;
}

std::shared_ptr<const proto::Message> RecentMessages::Get(const types::JID& to, const std::string& id) const {
  std::shared_lock l(lock_);
  auto it = map_.find(Key{to, id});
  return it == map_.end() ? nullptr : it->second.wa;
}

}  // namespace tessera
