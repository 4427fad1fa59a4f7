#pragma once
// Test helpers for the QR channel: a clock that only moves when the test says
// so, and a task runner that joins everything it started.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tessera/qrchan.hpp"

namespace tessera::testing {

class ManualTimer final : public QRTimer {
 public:
  void Sleep(Duration d, const Context& ctx) override {
    // Registered before taking the lock: an already ended context runs the
    // callback at once.
    uint64_t id = ctx.OnCancel([this] {
      std::lock_guard<std::mutex> g(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    const Duration until = now_ + d;
    ++sleepers_;
    ++calls_;
    cv_.notify_all();
    cv_.wait(l, [&] { return now_ >= until || ctx.Done(); });
    --sleepers_;
    cv_.notify_all();
    l.unlock();
    ctx.RemoveOnCancel(id);
  }

  void Advance(Duration d) {
    std::lock_guard<std::mutex> g(mu_);
    now_ += d;
    cv_.notify_all();
  }

  Duration Now() {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
  }

  // Waits (in real time, up to a few seconds) until Sleep has been entered
  // n times in all and a task is asleep in it.
  bool WaitSleepCalls(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(5), [&] { return calls_ >= n && sleepers_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Duration now_{};
  int sleepers_ = 0;
  int calls_ = 0;
};

class TaskRunner {
 public:
  ~TaskRunner() { JoinAll(); }
  void Go(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    threads_.emplace_back(std::move(fn));
  }
  // Joins every task, including those started by tasks while joining.
  void JoinAll() {
    for (;;) {
      std::thread t;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (threads_.empty()) return;
        t = std::move(threads_.back());
        threads_.pop_back();
      }
      if (t.joinable()) t.join();
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace tessera::testing
