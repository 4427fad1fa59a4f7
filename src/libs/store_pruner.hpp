#pragma once
// Keeps the device store's records bounded in a run of months: once a
// minute it drops what can no longer serve, each kind by age and by a cap
// (the oldest go first beyond it).
//
// - Sent texts answer a peer's request for a message again (a retry
//   receipt); a device that was offline asks within hours of coming back.
//   They are kept a day.
// - Records of handled messages and the hashes of buffered events that were
//   let go tell a message delivered again from a new one. A message comes
//   again only when the server did not get its acknowledgement: the
//   acknowledgement went out when the message was settled, so once the
//   client has stayed logged in for settledAge after that (or logged in
//   again and stayed so for settledAge, the server delivering what was not
//   acknowledged at the login), nothing settled before can come again.
//   Records of messages still in hand (Pending, or a plaintext still held)
//   are never dropped.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tessera/store/store.hpp"

namespace lintas {

struct PruneLimits {
  std::chrono::milliseconds interval = std::chrono::minutes(1);
  std::chrono::milliseconds sentTextAge = std::chrono::hours(24);
  size_t sentTextsKept = 50000;
  // How long the client must have been logged in after a message was
  // settled before its record and its buffered hash go.
  std::chrono::milliseconds settledAge = std::chrono::hours(1);
  size_t inboundRecordsKept = 200000;
  size_t bufferedEventsKept = 200000;
};

struct PrunerLink {
  // The store's pruning; null while there is none (no paired device yet).
  std::function<std::shared_ptr<tessera::store::RecordPruning>()> store;
  // Since when the client has been logged in without a break; nullopt when
  // it is not logged in now.
  std::function<std::optional<std::chrono::system_clock::time_point>()> loggedInSince;
};

class StorePruner {
 public:
  // Starts the pruning thread; its first round runs after one interval.
  StorePruner(PrunerLink link, PruneLimits limits = {});
  ~StorePruner();  // Stop()
  StorePruner(const StorePruner&) = delete;
  StorePruner& operator=(const StorePruner&) = delete;

  // Ends the thread and waits for it. Idempotent.
  void Stop();
  // One round at now; exposed for tests, the thread calls it.
  void PruneOnce(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // The rounds run so far, and a wait until at least n have (false when
  // timeout passes first).
  uint64_t Rounds();
  bool WaitForRounds(uint64_t n, std::chrono::milliseconds timeout);

 private:
  void loop();

  const PrunerLink link_;
  const PruneLimits limits_;
  // Everything settled before this can no longer come again (it only grows).
  std::chrono::system_clock::time_point settledBefore_{};  // PruneOnce only
  bool reported_ = false;                                   // PruneOnce only

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  uint64_t rounds_ = 0;
  std::mutex roundMu_;  // one round at a time
  std::thread thread_;
};

}  // namespace lintas
