#pragma once
// NoiseSocket: the encrypted frame channel left by the handshake. Every frame
// is one AES-256-GCM ciphertext under the key of its direction with a counter
// nonce and no associated data. Incoming frames are decrypted in order on a
// consumer thread that calls the frame handler; sends are serialised by a
// write lock so that nonce order and frame order agree.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "tessera/socket/crypto.hpp"
#include "tessera/socket/framesocket.hpp"

namespace tessera::socket {

class NoiseSocket;
using FrameHandler = std::function<void(Bytes plaintext)>;
using DisconnectHandler = std::function<void(const std::shared_ptr<NoiseSocket>& ns, bool remote)>;

class NoiseSocket : public std::enable_shared_from_this<NoiseSocket> {
 public:
  // Takes over fs's disconnect callback and starts the consumer on fs's
  // context and Frames.
  static std::shared_ptr<NoiseSocket> New(std::shared_ptr<FrameSocket> fs, GCMCipher writeKey, GCMCipher readKey,
                                          FrameHandler onFrame, DisconnectHandler onDisconnect,
                                          log::LoggerPtr log = log::Noop());
  // Stops the consumer (without closing the connection) and joins it, unless
  // called from the consumer itself.
  ~NoiseSocket();
  NoiseSocket(const NoiseSocket&) = delete;
  NoiseSocket& operator=(const NoiseSocket&) = delete;

  // Encrypts and sends one frame; the write counter moves on even when the
  // send fails.
  Error SendFrame(ByteView plaintext);
  // Encrypts and sends the frames in order with one write to the frame
  // socket (FrameSocket::SendFrames); *written gets how many were written.
  Error SendFrames(std::span<const Bytes> plaintexts, size_t* written = nullptr);
  // Only the first call acts: ends the consumer, removes the disconnect
  // callback and, with disconnect, closes the frame socket with code 1000.
  // Returns without waiting for a frame handler that is running.
  void Stop(bool disconnect);
  bool IsConnected() const;
  std::optional<Context> GetContext() const;
  const std::shared_ptr<FrameSocket>& Frames() const { return fs_; }

 private:
  NoiseSocket(std::shared_ptr<FrameSocket> fs, GCMCipher writeKey, GCMCipher readKey, FrameHandler onFrame,
              log::LoggerPtr log);
  void consume(Context fsCtx, Context stopCtx);
  void handle(const Bytes& frame);

  std::shared_ptr<FrameSocket> fs_;
  FrameHandler onFrame_;
  log::LoggerPtr log_;
  std::mutex writeLock_;
  GCMCipher writeKey_;
  uint32_t writeCounter_ = 0;
  GCMCipher readKey_;
  std::atomic<uint32_t> readCounter_{0};
  std::atomic<bool> destroyed_{false};
  Context stopCtx_;
  Context::CancelFunc stopConsumer_;
  std::thread consumer_;
  // Set once the consumer has handed on every frame that arrived before the
  // connection ended (or was stopped); the end is reported after that.
  std::shared_ptr<std::promise<void>> handedOn_ = std::make_shared<std::promise<void>>();
  std::shared_future<void> handedOnFuture_ = handedOn_->get_future().share();
};

}  // namespace tessera::socket
