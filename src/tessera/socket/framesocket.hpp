#pragma once
// FrameSocket: one WebSocket connection carrying 3-byte length-prefixed
// frames. Outgoing frames are written one per binary message (the first one
// after the connection header); incoming messages are cut back into frames
// whatever their boundaries and handed, one at a time, to the consumer
// through Frames. A FrameSocket is connected at most once.
//
// Boost.Beast stays in framesocket.cpp; this header is cheap to include.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tessera/socket/constants.hpp"
#include "tessera/socket/crypto.hpp"
#include "tessera/util/context.hpp"
#include "tessera/util/log/log.hpp"
#include "tessera/util/queue.hpp"

namespace tessera::socket {

// How to reach the server. An owner that sets FrameSocket::Dialer takes over
// the proxy and the opening time limit.
struct DialerSettings {
  // "http://[user:pass@]host:port" (HTTP CONNECT) or
  // "socks5://[user:pass@]host:port" / "socks5h://..."; empty dials directly.
  std::string Proxy;
  // Bound on TCP connect, proxy, TLS and WebSocket upgrade together; zero
  // means none.
  Duration Timeout{};
};

// The proxy for url from the standard environment variables (HTTPS_PROXY /
// https_proxy for wss, HTTP_PROXY / http_proxy for ws, then ALL_PROXY /
// all_proxy), honouring NO_PROXY / no_proxy. Empty when none applies.
std::string ProxyFromEnvironment(const std::string& url);

using FrameQueue = BoundedQueue<Bytes>;

class FrameSocket : public std::enable_shared_from_this<FrameSocket> {
 public:
  // A socket with the defaults of the chat server: DefaultURL, Origin
  // DefaultOrigin, Header WAConnHeader and a new one-frame hand-off queue.
  static std::shared_ptr<FrameSocket> New(log::LoggerPtr log);
  ~FrameSocket();
  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

  // Settings; change them only before Connect.
  std::string URL;
  std::map<std::string, std::vector<std::string>> HTTPHeaders;
  // Sent in front of the first outgoing frame, then cleared.
  std::optional<Bytes> Header;
  // Write deadline of one SendFrame or SendFrames call, whatever the number
  // of frames, the wait for a write in progress included; zero means none.
  // A write past its deadline closes the connection (the read pump then
  // reports its end).
  Duration WriteTimeout{};
  // The owner's dialer; when unset, the proxy comes from the environment and
  // the opening is bounded by DefaultDialTimeout.
  std::optional<DialerSettings> Dialer;
  // Extra trusted root certificates (PEM) beside the system's, for test
  // servers. Server names are always verified.
  std::string ExtraRootCertsPEM;
  // Complete incoming frames, in order. The read pump blocks until the
  // consumer takes a frame, or until the socket's context ends.
  std::shared_ptr<FrameQueue> Frames;

  // Called once, on a thread of its own, when an open connection ends;
  // remote is true when the socket was closed with code 0 (lost connection).
  // A callback set after the connection ended unheard is called at once (on
  // a thread of its own): an end is never missed because it came early.
  void SetOnDisconnect(std::function<void(bool remote)> fn);

  // Opens the WebSocket. Fails with ErrSocketAlreadyOpen when open, or with
  // "couldn't dial whatsapp web websocket: <cause>".
  Error Connect();
  // Writes one frame. Callers serialise their sends.
  Error SendFrame(ByteView data);
  // Writes the frames in order, each as a WebSocket message of its own, with
  // one hand-over to the connection's thread for all of them. *written gets
  // how many were written: all of them unless an error is returned.
  Error SendFrames(std::span<const ByteView> frames, size_t* written = nullptr);
  // Closes the connection: a close message with code if code > 0 (waiting
  // at most a second for it and for a write in progress), then the network
  // connection; OnDisconnect runs with remote = (code == 0). Closing a
  // socket that is not open does nothing, at once, also while another Close
  // is under way. Returns within about a second: no wait here is unbounded.
  void Close(int code);
  bool IsConnected() const;
  // Made by Connect and ended by Close (it stays, ended, afterwards); empty
  // before Connect.
  std::optional<Context> GetContext() const;

  struct Impl;

 private:
  explicit FrameSocket(log::LoggerPtr log);
  void readPump(std::shared_ptr<Impl> impl, Context ctx);

  log::LoggerPtr log_;
  // Held briefly by Connect and Close, never across a wait.
  std::mutex lock_;
  bool dialing_ = false;             // guarded by lock_
  bool closedWhileDialing_ = false;  // guarded by lock_
  mutable std::mutex stateMu_;  // guards the four fields below
  std::shared_ptr<Impl> conn_;  // set while open
  std::shared_ptr<Impl> last_;  // the connection ever made; its io thread ends with us
  std::optional<Context> ctx_;
  Context::CancelFunc cancel_;
  std::mutex cbLock_;
  std::function<void(bool)> onDisconnect_;
  // Set when the connection ended while no callback was set: its remote flag.
  std::optional<bool> unreported_;
  std::mutex headerLock_;

  std::mutex threadsLock_;
  std::vector<std::thread> threads_;
  void spawn(std::function<void()> fn);
};

}  // namespace tessera::socket
