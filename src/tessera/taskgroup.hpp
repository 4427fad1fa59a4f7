#pragma once
// TaskGroup: the owner of short-lived threads. Each Go starts one thread;
// finished threads are joined as new ones start, and Close waits for every
// thread still running (also those started meanwhile by running tasks).
// After Close no new task starts.
#include <functional>
#include <list>
#include <mutex>
#include <condition_variable>
#include <thread>

namespace tessera {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Close(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of its own; false (fn not run) after Close.
  bool Go(std::function<void()> fn);
  // Refuses new tasks and joins every running one. A task that calls Close
  // itself is detached instead of joined.
  void Close();
  // Threads started and not yet joined.
  size_t Running();

 private:
  struct Task {
    std::thread t;
    bool done = false;
  };
  void reapLocked(std::unique_lock<std::mutex>& l);

  std::mutex mu_;
  std::list<Task> tasks_;
  bool closed_ = false;
};

}  // namespace tessera
