#pragma once
// NoiseHandshake: the symmetric state of a Noise handshake over Curve25519,
// AES-256-GCM and SHA-256 (running hash, chaining key, current cipher and
// its nonce counter). The XX message flow itself is in handshake.hpp.
#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "tessera/socket/crypto.hpp"
#include "tessera/socket/noisesocket.hpp"

namespace tessera::socket {

class NoiseHandshake {
 public:
  // h = pattern when it is exactly 32 bytes, else SHA-256(pattern); hash =
  // salt = h, key = h; then Authenticate(prologue).
  Error Start(ByteView pattern, ByteView prologue);
  // hash = SHA-256(hash || data).
  void Authenticate(ByteView data);
  // Seals with hash as associated data, then authenticates the ciphertext.
  Result<Bytes> Encrypt(ByteView plaintext);
  // Opens with hash as associated data; on success authenticates the
  // ciphertext. The counter moves on also on failure.
  Result<Bytes> Decrypt(ByteView ciphertext);
  // MixIntoKey(X25519(priv, pub)).
  Error MixSharedSecretIntoKey(const Key32& priv, ByteView pub);
  // counter = 0; HKDF(salt, data) -> new salt (32 bytes), new key (32 bytes).
  Error MixIntoKey(ByteView data);
  // HKDF(salt, empty): the first cipher, then the second. The initiator
  // writes with the first; a responder writes with the second.
  Result<std::pair<GCMCipher, GCMCipher>> Split();
  // Split into a NoiseSocket over fs that writes with the first cipher.
  Result<std::shared_ptr<NoiseSocket>> Finish(std::shared_ptr<FrameSocket> fs, FrameHandler onFrame,
                                              DisconnectHandler onDisconnect, log::LoggerPtr log = log::Noop());

  const Key32& Hash() const { return hash_; }
  uint32_t Counter() const { return counter_.load(); }

 private:
  Key32 hash_{};
  Key32 salt_{};
  std::optional<GCMCipher> key_;
  std::atomic<uint32_t> counter_{0};
};

}  // namespace tessera::socket
