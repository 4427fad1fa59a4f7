#pragma once
// Retry receipts: the bookkeeping behind answering a peer that could not
// decrypt a message of ours, and behind asking a sender again for a message
// this device could not decrypt.
//
// Every map here is bounded: once full, the entry written longest ago is
// forgotten, so a peer that sends endless retry receipts (or endless
// undecryptable messages) cannot grow memory. Forgetting an entry only
// resets its counter or time, as a restart of the client would.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "tessera/types/jid.hpp"
#include "tessera/util/context.hpp"

namespace tessera {

// Delay before the own phone is asked for a message this device could not
// decrypt; the sender's re-send usually arrives first and cancels it.
inline constexpr auto RequestFromPhoneDelay = std::chrono::seconds(5);
// A session with a device is rebuilt for a retry at most once in this time
// (unless there is no session at all).
inline constexpr auto SessionRecreateInterval = std::chrono::hours(1);
// A peer device gets at most this many re-sends of one message, minus one.
inline constexpr int MaxIncomingRetryRequests = 10;
// At most this many retry receipts go out for one message.
inline constexpr int MaxRetryReceipts = 4;

// A map that keeps at most `capacity` keys; inserting a new key beyond that
// forgets the one inserted first. Not locked: each user holds its own lock.
template <typename K, typename V>
class BoundedMap {
 public:
  explicit BoundedMap(size_t capacity) : capacity_(capacity) {}

  // The value for key, created as V{} when absent.
  V& operator[](const K& key) {
    auto it = map_.find(key);
    if (it != map_.end()) return it->second.first;
    if (map_.size() >= capacity_ && !order_.empty()) {
      map_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    auto pos = std::prev(order_.end());
    return map_.emplace(key, std::make_pair(V{}, pos)).first->second.first;
  }
  const V* find(const K& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.first;
  }
  size_t size() const { return map_.size(); }

 private:
  size_t capacity_;
  std::list<K> order_;
  std::map<K, std::pair<V, typename std::list<K>::iterator>> map_;
};

// The client's retry state (one per Client); each map with its own lock.
struct RetryState {
  static constexpr size_t kMaxTracked = 4096;

  // (requesting device, message id) -> retry receipts it sent for the message.
  std::mutex incomingRetryRequestCounterLock;
  BoundedMap<std::pair<types::JID, std::string>, int> incomingRetryRequestCounter{kMaxTracked};

  // message id -> retry receipts this client sent for it.
  std::mutex messageRetriesLock;
  BoundedMap<std::string, int> messageRetries{kMaxTracked};

  // device -> when its session was last rebuilt to answer a retry.
  std::mutex sessionRecreateHistoryLock;
  BoundedMap<types::JID, std::chrono::system_clock::time_point> sessionRecreateHistory{kMaxTracked};

  // message id -> the cancel action of its delayed request to the phone.
  std::shared_mutex pendingPhoneRerequestsLock;
  std::map<std::string, Context::CancelFunc> pendingPhoneRerequests;
};

}  // namespace tessera
