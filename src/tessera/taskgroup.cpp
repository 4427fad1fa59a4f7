#include "tessera/taskgroup.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tessera {

namespace {
struct Worker {
  std::thread t;
  bool exited = false;  // past its last task; only the thread's exit remains
};
}  // namespace

struct TaskGroup::State {
  State(std::chrono::milliseconds idle, size_t max) : idleTimeout(idle), maxWorkers(max) {}

  const std::chrono::milliseconds idleTimeout;
  const size_t maxWorkers;  // 0: no bound
  std::mutex mu;
  std::condition_variable work;     // idle workers wait for a task
  std::condition_variable changed;  // Close waits for workers to end
  std::deque<std::function<void()>> queue;
  std::list<Worker> workers;
  size_t idle = 0;     // workers waiting for a task
  size_t alive = 0;    // workers not exited
  size_t closing = 0;  // workers of this group inside Close
  size_t tasks = 0;    // accepted and not finished
  size_t exited = 0;   // exited entries not yet joined
  size_t peak = 0;     // most workers alive at once
  bool closed = false;

  // Takes the threads of exited workers (other than self) out of the list;
  // the caller joins them outside the lock.
  std::vector<std::thread> TakeExitedLocked(const Worker* self) {
    std::vector<std::thread> out;
    if (exited == 0) return out;
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->exited && &*it != self) {
        if (it->t.joinable()) out.push_back(std::move(it->t));
        it = workers.erase(it);
        --exited;
      } else {
        ++it;
      }
    }
    return out;
  }
};

namespace {

// The group and entry of the worker running on this thread, if any.
thread_local const TaskGroup::State* tState = nullptr;
thread_local Worker* tWorker = nullptr;

void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) t.join();
}

void WorkerLoop(std::shared_ptr<TaskGroup::State> s, std::list<Worker>::iterator self, std::function<void()> fn) {
  tState = s.get();
  tWorker = &*self;
  std::unique_lock<std::mutex> l(s->mu, std::defer_lock);
  for (;;) {
    fn();
    // The task's captures go before it counts as finished: Close returning
    // means nothing of a task is left.
    fn = nullptr;
    l.lock();
    if (--s->tasks == 0) s->changed.notify_all();
    ++s->idle;
    s->work.wait_for(l, s->idleTimeout, [&] { return !s->queue.empty() || s->closed; });
    --s->idle;
    if (!s->queue.empty()) {
      fn = std::move(s->queue.front());
      s->queue.pop_front();
      l.unlock();
      continue;
    }
    break;  // closed, or idle for too long
  }
  self->exited = true;
  ++s->exited;
  --s->alive;
  // Workers that ended before this one are joined here, so an idle program
  // keeps at most one ended thread unjoined (the next Go or Close joins it).
  auto finished = s->TakeExitedLocked(&*self);
  s->changed.notify_all();
  l.unlock();
  JoinAll(finished);
  tState = nullptr;
  tWorker = nullptr;
}

}  // namespace

TaskGroup::TaskGroup(std::chrono::milliseconds idleTimeout, size_t maxWorkers)
    : state_(std::make_shared<State>(idleTimeout, maxWorkers)) {}

bool TaskGroup::Go(std::function<void()> fn) {
  State& s = *state_;
  std::unique_lock<std::mutex> l(s.mu);
  if (s.closed) return false;
  ++s.tasks;
  // Every queued task has an idle worker of its own waiting for it.
  if (s.idle > s.queue.size()) {
    s.queue.push_back(std::move(fn));
    l.unlock();
    s.work.notify_one();
    return true;
  }
  // At the bound: the task waits for the first worker that finishes (a
  // worker takes queued tasks before it goes idle or ends, so a queued task
  // always has a live worker ahead of it).
  if (s.maxWorkers != kUnbounded && s.alive >= s.maxWorkers) {
    s.queue.push_back(std::move(fn));
    return true;
  }
  auto it = s.workers.emplace(s.workers.end());
  ++s.alive;
  s.peak = std::max(s.peak, s.alive);
  try {
    // The entry outlives the thread's use of it: only joins remove entries,
    // after the thread marked itself exited.
    it->t = std::thread(WorkerLoop, state_, it, std::move(fn));
  } catch (const std::system_error&) {
    s.workers.erase(it);
    --s.alive;
    --s.tasks;
    return false;
  }
  auto finished = s.TakeExitedLocked(nullptr);
  l.unlock();
  JoinAll(finished);
  return true;
}

void TaskGroup::Close() {
  State& s = *state_;
  std::unique_lock<std::mutex> l(s.mu);
  s.closed = true;
  s.work.notify_all();
  // A task closing its own group cannot wait for itself; workers inside Close
  // are not waited for (two tasks closing at once must not wait for each other).
  Worker* self = tState == &s ? tWorker : nullptr;
  if (self) ++s.closing;
  s.changed.wait(l, [&] { return s.alive == s.closing; });
  auto finished = s.TakeExitedLocked(self);
  if (self) {
    if (self->t.joinable()) self->t.detach();
    --s.closing;
  }
  l.unlock();
  JoinAll(finished);
}

size_t TaskGroup::Running() {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->tasks;
}

size_t TaskGroup::Threads() {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->alive;
}

size_t TaskGroup::PeakThreads() {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->peak;
}

}  // namespace tessera
