#include "libs/store_pruner.hpp"

#include "libs/console.hpp"

namespace lintas {

StorePruner::StorePruner(PrunerLink link, PruneLimits limits)
    : link_(std::move(link)), limits_(limits), thread_([this] { loop(); }) {}

StorePruner::~StorePruner() { Stop(); }

void StorePruner::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void StorePruner::loop() {
  std::unique_lock<std::mutex> l(mu_);
  while (!cv_.wait_for(l, limits_.interval, [this] { return stop_; })) {
    l.unlock();
    PruneOnce();
    l.lock();
  }
}

void StorePruner::PruneOnce(std::chrono::system_clock::time_point now) {
  std::lock_guard<std::mutex> round(roundMu_);
  if (auto store = link_.store ? link_.store() : nullptr) {
    const auto bg = tessera::Context::Background();
    auto since = link_.loggedInSince ? link_.loggedInSince() : std::nullopt;
    if (since && now - *since >= limits_.settledAge) settledBefore_ = std::max(settledBefore_, now - limits_.settledAge);
    tessera::Error err = store->PruneSentTexts(bg, now - limits_.sentTextAge, limits_.sentTextsKept);
    if (!err) err = store->PruneHandledInboundRecords(bg, settledBefore_, limits_.inboundRecordsKept);
    if (!err) err = store->PruneClearedBufferedEvents(bg, settledBefore_, limits_.bufferedEventsKept);
    // Reported once until a round succeeds again: the next minute tries anew.
    if (err && !reported_) PrintDiag("Error pruning the device store:  " + err.Message());
    reported_ = static_cast<bool>(err);
  }
  std::lock_guard<std::mutex> l(mu_);
  ++rounds_;
  cv_.notify_all();
}

uint64_t StorePruner::Rounds() {
  std::lock_guard<std::mutex> l(mu_);
  return rounds_;
}

bool StorePruner::WaitForRounds(uint64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return rounds_ >= n; });
}

}  // namespace lintas
