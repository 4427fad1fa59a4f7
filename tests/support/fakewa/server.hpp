#pragma once
// fakewa: an in-process chat server for end-to-end tests. It listens on a
// loopback port (plain ws://, or wss:// with a certificate made at start),
// speaks the frame socket's wire format, answers the Noise XX handshake with
// its own certificate chain, decrypts the client payload and then exchanges
// encrypted frames. Tests script it through Options hooks and Conn.
//
// Threads: one io thread runs every socket; hooks are called on it, so they
// must not block. Conn::SendFrame and friends only queue work and never
// block, so hooks may call them. Stop (or the destructor) closes every
// connection and joins the io thread.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fakewa/certs.hpp"
#include "tessera/proto/clientpayload.pb.h"
#include "tessera/proto/handshake.pb.h"
#include "tessera/socket/crypto.hpp"
#include "tessera/util/context.hpp"
#include "tessera/util/queue.hpp"
#include "tessera/util/result.hpp"

namespace fakewa {

using tessera::Duration;
using tessera::Error;
using tessera::socket::ByteView;
using tessera::socket::Bytes;

extern const Error ErrConnClosed;  // "fake connection closed"

class Conn;

struct Options {
  // Serve wss:// with a self-signed certificate for "localhost"; the client
  // must trust Server::CertPEM().
  bool TLS = false;
  // false: no Noise; frames travel in the clear (frame socket tests).
  bool Handshake = true;
  // Certificates: when unset, a fresh TestPKI.
  std::optional<TestPKI> PKI;
  // The server's static Noise key; when unset, a fresh one.
  std::optional<tessera::keys::KeyPair> StaticKey;
  // Edits the chain before it is encrypted into the server hello.
  std::function<void(tessera::proto::CertChain&)> MutateCertChain;
  // Edits the server's static key before it is encrypted (the leaf
  // certificate still names the real one).
  std::function<void(Bytes&)> MutateStaticPlaintext;
  // false: the client hello is read but never answered.
  bool AnswerHello = true;
  // Asked when a client hello arrives; true ends the TCP connection there,
  // without a close message (a server going away in mid-handshake).
  std::function<bool()> DropAtHello;
  // Asked when a client hello arrives; true leaves it unanswered (a server
  // that stalls in mid-handshake). The hook may keep the connection to drop
  // it later.
  std::function<bool(Conn&)> HoldAtHello;
  // Edits the server hello (already encrypted) before it is sent.
  std::function<void(tessera::proto::HandshakeMessage&)> MutateServerHello;
  // Called once the handshake is complete, before the first frame.
  std::function<void(Conn&, const tessera::proto::ClientPayload&)> OnClientPayload;
  // Every decrypted (or, without Handshake, raw) frame of the client. When
  // unset, frames are queued for Conn::NextFrame.
  std::function<void(Conn&, Bytes)> OnFrame;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Next frame from the client (decrypted after the handshake).
  std::optional<Bytes> NextFrame(Duration timeout);
  // Next whole WebSocket message from the client, exactly as received.
  std::optional<Bytes> NextMessage(Duration timeout);
  // Sends one frame: encrypted with the next write nonce after the
  // handshake, in the clear without Handshake; one WebSocket message.
  Error SendFrame(ByteView plaintext);
  // Encrypts with the next write nonce without sending (to send it later,
  // possibly altered, with SendRaw).
  Bytes Seal(ByteView plaintext);
  // Sends one WebSocket message exactly as given.
  Error SendRaw(ByteView message, bool binary = true);
  // A close message with code (1005: empty payload), then the connection
  // ends once the client answers.
  void Close(int code);
  // Ends the TCP connection without a close message.
  void Drop();
  // Blocks until the connection has ended; false on timeout.
  bool WaitClosed(Duration timeout);
  bool Closed() const;
  // The code of the client's close message; 0 when none came.
  int CloseCode() const;

  // Set once the handshake is done.
  const tessera::proto::ClientPayload& Payload() const { return payload_; }
  const tessera::keys::Key32& ClientStatic() const { return clientStatic_; }
  // The connection header that came before the first frame.
  const Bytes& ConnHeader() const { return header_; }

  struct Transport;
  struct Impl;
  ~Conn();

 private:
  friend class Server;
  Conn() = default;

  std::shared_ptr<Impl> impl_;
  tessera::proto::ClientPayload payload_;
  tessera::keys::Key32 clientStatic_{};
  Bytes header_;
};

class Server {
 public:
  static tessera::Result<std::unique_ptr<Server>> Start(Options opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "ws://127.0.0.1:<port>/ws/chat", or "wss://localhost:<port>/ws/chat".
  std::string URL() const;
  uint16_t Port() const;
  // The root public key the client must be given.
  const tessera::keys::Key32& RootPub() const;
  const TestPKI& PKI() const;
  const tessera::keys::KeyPair& StaticKey() const;
  // PEM of the TLS certificate (TLS only).
  const std::string& CertPEM() const;

  // The next connection that completed the handshake (or, without Handshake,
  // that opened its WebSocket).
  std::shared_ptr<Conn> Accept(Duration timeout);
  // Handshakes that failed on the server side, by their error text.
  std::vector<std::string> HandshakeErrors() const;
  // Connections that reached the WebSocket stage, complete or not.
  int Connections() const;

  void Stop();

  struct Impl;

 private:
  Server() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace fakewa
