#pragma once
// Telling systemd how the gateway is (sd_notify): READY=1 once start-up is
// done, STATUS= the one-line state whenever it changes, WATCHDOG=1 while the
// program is alive, and STOPPING=1 at shutdown. Without NOTIFY_SOCKET in the
// environment nothing is sent and nothing changes.
//
// Threads: everything here runs on the main thread, which owns start-up,
// the prompt or the service loop and shutdown. Tick is called from those
// loops; a main thread that hangs therefore stops the watchdog pings too.
//
// The watchdog is fed only when the gateway's workers are not stuck: the
// client's handler queue is taken from, the outbox poller reads, the inbox
// writer takes rows, each within its own bound (a test build of the program
// sets all three with LINTAS_STALL_BOUND_MS at compile time).
#include <chrono>
#include <string>

namespace tessera {
class Client;
}

namespace lintas {

class ServiceNotifier {
 public:
  static ServiceNotifier& Get();

  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and the test seam. Call once in main.
  void Init();
  bool Enabled() const { return enabled_; }
  // How long a loop may wait before its next Tick; -1 when disabled.
  int TickMs() const;
  // Start-up is over (connected, or a QR code waits): READY=1.
  void Started();
  // Sends the state when it changed, and feeds the watchdog when nothing is
  // stuck; does nothing when called again within the tick interval.
  void Tick();
  // Shutdown began: STOPPING=1 with what it waits for.
  void Stopping(const std::string& status);
  // The client whose handler queue is watched; nullptr before it goes.
  void Watch(tessera::Client* client) { client_ = client; }

 private:
  void send(const std::string& message);
  std::string stuck();

  bool enabled_ = false;
  bool ready_ = false;
  std::chrono::microseconds watchdog_{0};
  std::chrono::milliseconds interval_{1000};
  std::chrono::steady_clock::duration handlerBound_, outboxBound_, inboxBound_;
  std::chrono::steady_clock::time_point nextTick_{};
  std::string lastStatus_, lastStuck_;
  tessera::Client* client_ = nullptr;
};

}  // namespace lintas
