// Running node handlers one at a time, in arrival order.
#include <fmt/chrono.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <exception>

#include <malloc.h>

#include "tessera/client.hpp"
#include "tessera/handlerqueue_watch.hpp"

namespace tessera {

namespace {

// The running queue loop of each client: its queue and when it last took a
// node. An entry lives while its loop runs, and the queue (the client's)
// outlives every loop of the client.
struct LoopWatch {
  std::function<size_t()> queued;  // the queue's length
  std::chrono::steady_clock::time_point takenAt{};
};
std::mutex watchMu;
std::map<const Client*, LoopWatch>& watches() {
  static std::map<const Client*, LoopWatch> w;
  return w;
}

}  // namespace

Duration HandlerQueueStalledFor(const Client& client) {
  std::lock_guard<std::mutex> l(watchMu);
  auto it = watches().find(&client);
  if (it == watches().end() || it->second.queued() == 0) return Duration::zero();
  return std::chrono::steady_clock::now() - it->second.takenAt;
}

using binary::Node;

// A thread that runs one handler job at a time. When a job hangs, the loop
// retires the worker (it ends after the job) and starts a new one.
struct HandlerWorker {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> job;
  bool busy = false;
  bool quit = false;

  void run() {
    std::unique_lock<std::mutex> l(mu);
    while (true) {
      cv.wait(l, [&] { return job || quit; });
      if (!job) return;
      auto j = std::move(job);
      job = nullptr;
      l.unlock();
      j();
      j = nullptr;  // the node goes with the job, before the loop hears it is done
      l.lock();
      busy = false;
      cv.notify_all();
    }
  }
  void stop() {
    std::lock_guard<std::mutex> l(mu);
    quit = true;
    cv.notify_all();
  }
};

void Client::queueNode(QueuedNode queued) {
  std::lock_guard<std::mutex> l(overflowMu);
  // While the overflow is being drained every node goes behind it, so the
  // order of arrival is kept.
  if (!overflowDraining && handlerQueue.Size() < handlerQueue.Capacity()) {
    handlerQueue.TryPush(std::move(queued));
    return;
  }
  overflow.push_back(std::move(queued));
  if (!overflowDraining) {
    Log->Warnf("Handler queue is full, message ordering is no longer guaranteed");
    overflowDraining = true;
    if (!go([this] { drainOverflow(); })) overflowDraining = false;
  }
}

void Client::drainOverflow() {
  while (true) {
    QueuedNode n;
    {
      std::lock_guard<std::mutex> l(overflowMu);
      if (overflow.empty()) {
        overflowDraining = false;
        return;
      }
      n = std::move(overflow.front());
      overflow.pop_front();
    }
    if (handlerQueue.Push(std::move(n), lifetimeCtx_)) return;  // shutting down
  }
}

// Message nodes that queued up while the previous ones were handled are
// taken together, at most this many: their decryptions share one commit.
constexpr size_t kMessageGroupMax = 64;

void Client::handlerQueueLoop(std::shared_ptr<Connection> conn) {
  // A loop of an earlier connection may still be finishing its last node.
  std::unique_lock<std::mutex> running(handlerRunMu);
  Log->Debugf("Starting handler queue loop");
  auto taken = [this] {
    std::lock_guard<std::mutex> l(watchMu);
    watches()[this] = LoopWatch{[this] { return handlerQueue.Size(); }, std::chrono::steady_clock::now()};
  };
  taken();
  std::shared_ptr<HandlerWorker> worker;
  const bool groupMessages = nodeHandlers.count("message") > 0;
  auto isMessage = [](const QueuedNode& q) { return q.node.Tag == "message"; };
  while (!conn->ctx.Done()) {
    auto node = handlerQueue.Pop(conn->ctx);
    if (!node) break;
    taken();
    // Nothing is waited for: a message alone is handled at once, with the
    // messages already queued behind it.
    std::vector<Node> group;
    if (groupMessages && isMessage(*node)) {
      for (size_t taken = 1; taken < kMessageGroupMax; ++taken) {
        auto more = handlerQueue.TryPopIf(isMessage);
        if (!more) break;
        if (group.empty()) group.push_back(std::move(node->node));
        group.push_back(std::move(more->node));
      }
    }
    if (group.empty()) {
      runNodeHandler(std::move(*node), worker);
    } else {
      auto shared = std::make_shared<std::vector<Node>>(std::move(group));
      runHandlerJob([this, shared] { handleEncryptedMessages(*shared); },
                    [shared] {
                      return fmt::format("{} messages from {}", shared->size(),
                                         shared->empty() ? std::string() : shared->front().XMLString());
                    },
                    worker);
    }
    // A very large frame was handled and its memory freed: hand it back to
    // the system instead of keeping it for a program that is mostly idle.
    if (trimAfterHandler_.exchange(false)) malloc_trim(0);
  }
  {
    std::lock_guard<std::mutex> l(watchMu);
    watches().erase(this);
  }
  if (worker) worker->stop();
  Log->Debugf("Closing handler queue loop");
}

void Client::runNodeHandler(QueuedNode queued, std::shared_ptr<HandlerWorker>& worker) {
  auto it = nodeHandlers.find(queued.node.Tag);
  if (it == nodeHandlers.end()) return;
  QueuedNodeHandler handler = it->second;
  const uint64_t epoch = queued.epoch;
  // Shared by the job and the logs instead of copied into the job.
  auto shared = std::make_shared<const Node>(std::move(queued.node));
  runHandlerJob([handler, shared, epoch] { handler(*shared, epoch); }, [shared] { return shared->XMLString(); },
                worker);
}

void Client::runHandlerJob(std::function<void()> handle, std::function<std::string()> describe,
                           std::shared_ptr<HandlerWorker>& worker) {
  if (!worker) {
    worker = std::make_shared<HandlerWorker>();
    if (!go([w = worker] { w->run(); })) {
      worker.reset();
      return;
    }
  }
  auto slow = Timing.HandlerSlowTime;
  auto job = [this, handle = std::move(handle), describe, slow] {
    auto start = Clock::now();
    try {
      handle();
    } catch (const std::exception& e) {
      Log->Errorf("Node handler for {} failed: {}", describe(), e.what());
    } catch (...) {
      Log->Errorf("Node handler for {} failed", describe());
    }
    auto took = Clock::now() - start;
    if (took > slow)
      Log->Warnf("Node handling took {} for {}", std::chrono::duration_cast<std::chrono::milliseconds>(took),
                 describe());
  };
  std::unique_lock<std::mutex> l(worker->mu);
  worker->job = std::move(job);
  worker->busy = true;
  worker->cv.notify_all();
  bool done = worker->cv.wait_for(l, Timing.HandlerHangTime, [&] { return !worker->busy; });
  if (!done) {
    Log->Warnf("Node handling is taking long for {} - continuing in background", describe());
    l.unlock();
    worker->stop();
    worker.reset();
  }
}

}  // namespace tessera
