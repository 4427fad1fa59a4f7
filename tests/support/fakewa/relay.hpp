#pragma once
// Relay: a TCP relay on a loopback port in front of another address, as a
// NAT or a proxy on the way to the chat server. Stall makes every link it
// carries stop carrying data without closing (each direction holds what it
// read and reads no more), as a half-open link does; links opened after
// that flow again. Its own receive buffers are small, so that a writer on a
// stalled link soon finds its send buffer full.
//
// Threads: one that accepts and two per link (one per direction), all
// joined by the destructor, which closes every link.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessera/util/result.hpp"

namespace fakewa {

class Relay {
 public:
  // A relay to 127.0.0.1:targetPort.
  static tessera::Result<std::unique_ptr<Relay>> Start(uint16_t targetPort);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  uint16_t Port() const { return port_; }
  // The links open now stop carrying data, for good.
  void Stall();
  // Links accepted so far.
  int Links() const { return links_.load(); }

 private:
  Relay() = default;
  struct Link;
  void acceptLoop();
  void pump(std::shared_ptr<Link> link, int from, int to);

  int listenFd_ = -1;
  uint16_t port_ = 0;
  uint16_t target_ = 0;
  std::atomic<int> links_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::shared_ptr<Link>> open_;  // guarded by mu_
  std::vector<std::thread> threads_;         // guarded by mu_
  std::thread acceptThread_;
};

}  // namespace fakewa
