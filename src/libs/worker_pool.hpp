#pragma once
// A fixed set of worker threads taking jobs from one bounded queue. Submit
// waits while the queue is full, so a burst of work never creates more
// threads or unbounded memory.
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "tessera/util/context.hpp"
#include "tessera/util/queue.hpp"

namespace lintas {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  WorkerPool(size_t workers, size_t queueCapacity);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues job, waiting for room. Fails with tessera::ErrQueueClosed after
  // Stop, or with the context's error.
  tessera::Error Submit(Job job, const tessera::Context& ctx = tessera::Context::Background());
  // Refuses new jobs, lets the workers finish the running ones, drops those
  // still queued and joins the workers. Idempotent.
  void Stop();
  size_t Workers() const { return threads_.size(); }
  // Jobs waiting for a worker (not counting those running).
  size_t Queued() const { return queue_.Size(); }

 private:
  void run();

  tessera::BoundedQueue<Job> queue_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
};

}  // namespace lintas
