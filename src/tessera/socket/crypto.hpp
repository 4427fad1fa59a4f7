#pragma once
// The few primitives the transport needs, on OpenSSL: AES-256-GCM with a
// reusable context, X25519, HKDF-SHA-256 and SHA-256.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tessera/util/result.hpp"

namespace tessera::socket {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using Key32 = std::array<uint8_t, 32>;

inline constexpr size_t GCMNonceSize = 12;
inline constexpr size_t GCMTagSize = 16;

// The 12-byte nonce of both the handshake and the frame ciphers: eight zero
// bytes, then the counter big-endian.
std::array<uint8_t, GCMNonceSize> GenerateIV(uint32_t counter);

// AES-256-GCM keyed once. Seal and Open reuse one OpenSSL context, so one
// cipher must not be used from two threads at a time (the owners serialise).
class GCMCipher {
 public:
  // Fails with "failed to initialize AES cipher: ..." for a key that is not
  // 32 bytes or an OpenSSL failure.
  static Result<GCMCipher> New(ByteView key);

  GCMCipher(GCMCipher&&) noexcept;
  GCMCipher& operator=(GCMCipher&&) noexcept;
  ~GCMCipher();

  // Ciphertext followed by the 16-byte tag.
  Bytes Seal(ByteView nonce, ByteView plaintext, ByteView ad) const;
  // Appends the sealed bytes to out (no allocation when out has room).
  void SealTo(ByteView nonce, ByteView plaintext, ByteView ad, Bytes& out) const;
  // Fails with "cipher: message authentication failed" on a wrong tag and
  // "ciphertext too short" below 16 bytes.
  Result<Bytes> Open(ByteView nonce, ByteView ciphertext, ByteView ad) const;

 private:
  struct Ctx;
  explicit GCMCipher(std::unique_ptr<Ctx> c);
  std::unique_ptr<Ctx> c_;
};

// X25519(priv, pub). Fails on an all-zero result (a low-order point).
Result<Key32> X25519(const Key32& priv, ByteView pub);
// The public key of a private key.
Key32 X25519Public(const Key32& priv);
// RFC 5869 HKDF-SHA-256 with the given salt, input key material and info.
Result<Bytes> HKDF(ByteView salt, ByteView ikm, ByteView info, size_t length);
Key32 SHA256(ByteView a, ByteView b = {});
// Cryptographically secure random bytes.
void RandomBytes(std::span<uint8_t> out);

}  // namespace tessera::socket
