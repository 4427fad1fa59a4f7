#pragma once
// The last 256 messages sent, by recipient and id, so that a peer's retry
// request can be answered with the same content.
#include <array>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "tessera/proto/message.pb.h"
#include "tessera/types/jid.hpp"

namespace tessera {

struct RecentMessage {
  std::shared_ptr<const proto::Message> wa;
};

class RecentMessages {
 public:
  static constexpr size_t kSize = 256;

  // Remembers the message; the oldest of 256 is forgotten.
  void Add(const types::JID& to, const std::string& id, std::shared_ptr<const proto::Message> msg);
  // Nothing when the message is not (or no longer) remembered.
  std::shared_ptr<const proto::Message> Get(const types::JID& to, const std::string& id) const;

 private:
  using Key = std::pair<types::JID, std::string>;
  mutable std::shared_mutex lock_;
  // Each entry with the ring slot that last stored its key.
  std::map<Key, std::pair<RecentMessage, size_t>> map_;
  std::array<Key, kSize> ring_{};
  size_t ptr_ = 0;
};

}  // namespace tessera
