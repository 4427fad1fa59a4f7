/*
 * Starts the workers in the constructor and ends them through Stop, with the bounded queue as the
 * one path from Submit to run.
 */
#include "libs/worker_pool.hpp"

namespace lintas {

WorkerPool::WorkerPool(size_t workers, size_t queueCapacity) : queue_(queueCapacity) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { Stop(); }

tessera::Error WorkerPool::Submit(Job job, const tessera::Context& ctx) { return queue_.Push(std::move(job), ctx); }

void WorkerPool::Stop() {
  // Set before the queue closes, so a worker that then pops a leftover job drops it.
  stopping_ = true;
  queue_.Close();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::run() {
  while (auto job = queue_.Pop()) {
    if (stopping_) continue;  // drain without running
    (*job)();
  }
}

}  // namespace lintas
