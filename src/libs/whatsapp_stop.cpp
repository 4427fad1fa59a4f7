#include "libs/whatsapp_stop.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace lintas {

namespace {

struct Request {
  std::mutex mu;
  std::atomic<bool> requested{false};
  int status = 0;
  int fds[2] = {-1, -1};

  Request() {
    // Without it the prompt could not learn of a logout: better not to run.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  }
};

Request& request() {
  static Request r;
  return r;
}

// The signal thread only takes signals in and hands SIGUSR1 on to a status
// thread of its own: a status block that is slow to make never holds up a
// stop signal behind it.
struct Watcher {
  std::mutex mu;
  std::condition_variable cv;    // wakes the status thread
  std::function<void()> status;  // SIGUSR1
  bool statusWanted = false;
  bool done = false;  // shutdown began or the watcher was told to end
  std::thread thread;
  std::thread statusThread;

  void stop() {
    {
      std::lock_guard<std::mutex> l(mu);
      done = true;
    }
    cv.notify_all();
    // Wake the signal thread so it sees done and returns.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
      pthread_kill(thread.native_handle(), SIGTERM);
      thread.join();
    }
    if (statusThread.joinable() && statusThread.get_id() != std::this_thread::get_id()) statusThread.join();
  }
  // At exit, a watcher nobody stopped is woken and joined.
  ~Watcher() { stop(); }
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
    {
      std::lock_guard<std::mutex> l(w.mu);
      if (w.done) return;
      if (sig == SIGUSR1) {
        // Several signals while one block is being made give one more block.
        w.statusWanted = true;
        w.cv.notify_all();
        continue;
      }
    }
    RequestShutdown(0);
  }
}

void serveStatus() {
  Watcher& w = watcher();
  std::unique_lock<std::mutex> l(w.mu);
  for (;;) {
    w.cv.wait(l, [&] { return w.statusWanted || w.done; });
    if (w.done) return;
    w.statusWanted = false;
    auto status = w.status;
    l.unlock();
    if (status) status();
    l.lock();
  }
}

bool serviceMode = false;

}  // namespace

void SetServiceMode(bool on) { serviceMode = on; }
bool ServiceMode() { return serviceMode; }

void RequestShutdown(int status) {
  Request& r = request();
  std::lock_guard<std::mutex> l(r.mu);
  if (r.requested.load()) return;
  r.status = status;
  r.requested.store(true);
  const char byte = 1;
  // The pipe is empty until now: the one byte always fits.
  (void)!write(r.fds[1], &byte, 1);
}

int ShutdownStatus() {
  Request& r = request();
  std::lock_guard<std::mutex> l(r.mu);
  return r.status;
}

int ShutdownFd() { return request().fds[0]; }

const std::atomic<bool>& StopRequested() { return request().requested; }

void InstallStopSignals(std::function<void()> status) {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  (void)request();  // the pipe exists before any thread can ask
  Watcher& w = watcher();
  std::lock_guard<std::mutex> l(w.mu);
  w.status = std::move(status);
  if (!w.thread.joinable()) w.thread = std::thread(watch);
  if (!w.statusThread.joinable()) w.statusThread = std::thread(serveStatus);
}

bool EnterPrompt() { return StopRequested().load(); }

void LeavePrompt() { watcher().stop(); }

}  // namespace lintas
