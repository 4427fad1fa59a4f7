#pragma once
// XEdDSA signatures over Curve25519 keys, as used for signed prekeys, device
// identities and the server's certificate chain.
#include <array>
#include <cstdint>
#include <span>

namespace tessera::libsignal {

// The 64-byte signature of message by the Curve25519 private key priv.
// Signing draws 64 random bytes; a failure of the random source aborts.
std::array<uint8_t, 64> CalculateSignature(const std::array<uint8_t, 32>& priv, std::span<const uint8_t> message);

// True when sig is a valid signature of message by the Curve25519 public key
// pub. A signature of any length other than 64 is invalid.
bool VerifySignature(const std::array<uint8_t, 32>& pub, std::span<const uint8_t> message,
                     std::span<const uint8_t> sig);

}  // namespace tessera::libsignal
