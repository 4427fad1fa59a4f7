#pragma once
// TaskGroup: the owner of the client's short-lived tasks. Tasks run on
// worker threads that are kept for reuse: a new task goes to an idle worker
// when one is free and starts a new worker otherwise, so a task never waits
// behind a busy (possibly blocked) one. A worker idle for longer than the
// idle timeout ends, so an idle program keeps few threads.
//
// A group made with a worker bound never has more workers than that: a task
// that finds them all busy waits in the group's queue (Go never blocks) and
// the first worker to finish takes it. Such a group suits only tasks that
// never wait for another task of the same group: with every worker waiting,
// the task they wait for would stay queued for ever.
//
// Close refuses new tasks and waits for every task accepted before, those
// started meanwhile by running tasks included, and joins every worker. A task
// may call Close (or destroy the group) itself: it waits for the others and
// its own worker is detached; the worker only touches state it shares with
// the group, so it may outlive the group object.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tessera {

class TaskGroup {
 public:
  static constexpr std::chrono::milliseconds kDefaultIdleTimeout{3000};

  static constexpr size_t kUnbounded = 0;

  // maxWorkers: kUnbounded, or the most worker threads at once.
  explicit TaskGroup(std::chrono::milliseconds idleTimeout = kDefaultIdleTimeout, size_t maxWorkers = kUnbounded);
  ~TaskGroup() { Close(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a worker; false (fn not run) after Close, or when no thread
  // could be started.
  bool Go(std::function<void()> fn);
  // Refuses new tasks and waits for every accepted one; joins the workers.
  void Close();
  // Tasks accepted and not yet finished.
  size_t Running();
  // Worker threads alive (running a task or idle).
  size_t Threads();
  // The most worker threads alive at once so far.
  size_t PeakThreads();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessera
