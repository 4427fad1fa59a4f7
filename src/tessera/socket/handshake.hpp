#pragma once
// The client side of the Noise XX handshake with the chat server, with the
// check of the server's certificate chain.
#include <functional>
#include <memory>

#include "tessera/proto/clientpayload.pb.h"
#include "tessera/socket/noisehandshake.hpp"
#include "tessera/socket/noisesocket.hpp"
#include "tessera/util/keys/keys.hpp"

namespace tessera::socket {

struct HandshakeParams {
  // Fresh pair made for this connection.
  keys::KeyPair Ephemeral;
  // The device's long-term Noise key.
  keys::KeyPair NoiseKey;
  // Sent, encrypted, in the last handshake message.
  proto::ClientPayload Payload;
  // Root of the server's certificate chain.
  Key32 RootKey = WACertPubKey;
  Duration ResponseTimeout = NoiseHandshakeResponseTimeout;
  FrameHandler OnFrame;
  DisconnectHandler OnDisconnect;
  log::LoggerPtr Log = log::Noop();
};

// Runs the handshake over an open frame socket and gives the NoiseSocket that
// carries every later frame. On failure the caller closes fs.
Result<std::shared_ptr<NoiseSocket>> DoHandshake(const std::shared_ptr<FrameSocket>& fs, const HandshakeParams& p);

// Checks the server's certificate chain (the decrypted handshake payload)
// against rootKey and the decrypted server static key.
Error VerifyServerCert(ByteView certChain, ByteView serverStatic, const Key32& rootKey);

}  // namespace tessera::socket
