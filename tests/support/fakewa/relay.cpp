/*
 * Joins a client and a target port with one blocking thread per direction. acceptLoop pairs each
 * accepted socket with a new connection to the target and starts two pumps on the pair. Stall
 * flags the pairs open at that moment, and a pump looks at the flag between its read and its
 * write. One mutex covers the flags and both lists, and shutting down the sockets wakes the
 * blocked threads at the end.
 */
#include "support/fakewa/relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace fakewa {

// Shared by open_ and both pumps. open_ holds it until the relay is destroyed, so its descriptor
// numbers are not reused while the destructor may still shut them down.
struct Relay::Link {
  int a = -1;  // the client's side
  int b = -1;  // the target's side
  bool stalled = false;  // guarded by the relay's mu_
  ~Link() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

namespace {
constexpr int kSmallBuffer = 4096;
}  // namespace

tessera::Result<std::unique_ptr<Relay>> Relay::Start(uint16_t targetPort) {
  std::unique_ptr<Relay> r(new Relay());
  r->target_ = targetPort;
  r->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (r->listenFd_ < 0) return tessera::Error::New("relay: socket failed");
  // Accepted sockets inherit the small receive buffer (and window).
  int small = kSmallBuffer;
  ::setsockopt(r->listenFd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(r->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(r->listenFd_, 16) != 0)
    return tessera::Error::New("relay: bind or listen failed");
  // The bind used port 0, so the system chose the port and it is read back here.
  socklen_t len = sizeof addr;
  ::getsockname(r->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  r->port_ = ntohs(addr.sin_port);
  Relay* raw = r.get();
  r->acceptThread_ = std::thread([raw] { raw->acceptLoop(); });
  return r;
}

Relay::~Relay() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    for (auto& link : open_) {
      ::shutdown(link->a, SHUT_RDWR);
      ::shutdown(link->b, SHUT_RDWR);
    }
  }
  cv_.notify_all();
  acceptThread_.join();  // no thread is added after this
  for (auto& t : threads_) t.join();
  ::close(listenFd_);
}

void Relay::Stall() {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& link : open_) link->stalled = true;
}

void Relay::acceptLoop() {
  for (;;) {
    int a = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (a < 0) {
      if (errno == EINTR) continue;
      return;  // shut down
    }
    auto link = std::make_shared<Link>();
    link->a = a;
    link->b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, so that the window offered to the target is small from the start.
    int small = kSmallBuffer;
    ::setsockopt(link->b, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(target_);
    if (::connect(link->b, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;  // link closes
    std::lock_guard<std::mutex> l(mu_);
    // The destructor has already walked open_ and would miss this link; returning drops its last
    // reference and closes both sockets.
    if (stopping_) return;
    ++links_;
    open_.push_back(link);
    threads_.emplace_back([this, link] { pump(link, link->a, link->b); });
    threads_.emplace_back([this, link] { pump(link, link->b, link->a); });
  }
}

void Relay::pump(std::shared_ptr<Link> link, int from, int to) {
  char buf[kSmallBuffer];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) break;
    {
      // A stalled link keeps what it read and reads nothing more.
      std::unique_lock<std::mutex> l(mu_);
      // Without the stopping_ test a stalled pump would sleep on and the destructor's join would
      // hang.
      cv_.wait(l, [&] { return !link->stalled || stopping_; });
      if (stopping_) break;
    }
    // A write may take only part: if 1000 of 4096 bytes go out, the next one starts at offset
    // 1000.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
      if (w <= 0) break;
      off += w;
    }
  }
  // One side ended: so does the other.
  ::shutdown(to, SHUT_WR);
}

}  // namespace fakewa
