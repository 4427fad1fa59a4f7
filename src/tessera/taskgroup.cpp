#include "tessera/taskgroup.hpp"

#include <vector>

namespace tessera {

void TaskGroup::reapLocked(std::unique_lock<std::mutex>& l) {
  std::vector<std::thread> finished;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      finished.push_back(std::move(it->t));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  if (finished.empty()) return;
  // A finished task may still be unwinding its last lines; join outside the
  // lock, which it takes to mark itself done.
  l.unlock();
  for (auto& t : finished) t.join();
  l.lock();
}

bool TaskGroup::Go(std::function<void()> fn) {
  std::unique_lock<std::mutex> l(mu_);
  reapLocked(l);
  if (closed_) return false;
  auto it = tasks_.emplace(tasks_.end());
  // The thread marks its own entry; the entry outlives the thread because
  // only reap (after done) and Close (after join) remove entries.
  it->t = std::thread([this, it, fn = std::move(fn)] {
    fn();
    std::lock_guard<std::mutex> g(mu_);
    it->done = true;
  });
  return true;
}

void TaskGroup::Close() {
  std::unique_lock<std::mutex> l(mu_);
  closed_ = true;
  while (!tasks_.empty()) {
    std::list<Task> running;
    running.splice(running.begin(), tasks_);
    l.unlock();
    for (auto& t : running) {
      if (t.t.get_id() == std::this_thread::get_id()) t.t.detach();
      else if (t.t.joinable()) t.t.join();
    }
    l.lock();
  }
}

size_t TaskGroup::Running() {
  std::unique_lock<std::mutex> l(mu_);
  reapLocked(l);
  return tasks_.size();
}

}  // namespace tessera
