#include "libs/whatsapp_stop.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

namespace lintas {

namespace {

std::atomic<bool> stopRequested{false};

struct Watcher {
  std::mutex mu;
  std::function<void()> shutdown;
  std::function<void()> status;
  bool inPrompt = false;
  bool done = false;  // shutdown ran or the watcher was told to end
  std::thread thread;

  // At exit, a watcher nobody stopped is woken and joined.
  ~Watcher() {
    if (!thread.joinable()) return;
    {
      std::lock_guard<std::mutex> l(mu);
      done = true;
    }
    pthread_kill(thread.native_handle(), SIGTERM);
    thread.join();
  }
};

Watcher& watcher() {
  static Watcher w;
  return w;
}

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

void watch() {
  sigset_t set = stopSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    Watcher& w = watcher();
    std::unique_lock<std::mutex> l(w.mu);
    if (w.done) return;
    if (sig == SIGUSR1) {
      auto fn = w.status;
      l.unlock();
      if (fn) fn();
      continue;
    }
    stopRequested.store(true);
    if (!w.inPrompt) continue;  // start-up sees the flag and shuts down itself
    // The main thread sits in a blocking read of the prompt: shut down here.
    w.done = true;
    auto fn = w.shutdown;
    l.unlock();
    if (fn) fn();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  }
}

}  // namespace

const std::atomic<bool>& StopRequested() { return stopRequested; }

void InstallStopSignals(std::function<void()> shutdown, std::function<void()> status) {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Watcher& w = watcher();
  std::lock_guard<std::mutex> l(w.mu);
  w.shutdown = std::move(shutdown);
  w.status = std::move(status);
  if (!w.thread.joinable()) w.thread = std::thread(watch);
}

bool EnterPrompt() {
  Watcher& w = watcher();
  std::lock_guard<std::mutex> l(w.mu);
  if (stopRequested.load()) {
    w.done = true;
    return true;
  }
  w.inPrompt = true;
  return false;
}

void LeavePrompt() {
  Watcher& w = watcher();
  {
    std::lock_guard<std::mutex> l(w.mu);
    w.done = true;
    w.inPrompt = false;
  }
  // Wake the watcher so it sees done and returns (unless this is the
  // watcher itself, running shutdown).
  if (w.thread.joinable() && w.thread.get_id() != std::this_thread::get_id()) {
    pthread_kill(w.thread.native_handle(), SIGTERM);
    w.thread.join();
  }
}

}  // namespace lintas
