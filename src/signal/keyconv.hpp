#pragma once
// Conversions between raw 32-byte Curve25519 keys and the library's key objects.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "signal/ref.hpp"

namespace tessera::libsignal {

using Key32 = std::array<uint8_t, 32>;

// Null on allocation failure only.
Ref<ec_public_key> DecodePublicKey(const Key32& pub);
Ref<ec_private_key> DecodePrivateKey(const Key32& priv);
Ref<ec_key_pair> MakeKeyPair(const Key32& pub, const Key32& priv);

// The 32 raw bytes of a library key (without the 0x05 type byte).
Key32 PublicKeyBytes(const ec_public_key* key);
Key32 PrivateKeyBytes(const ec_private_key* key);

// A public key in the library's 33-byte form (0x05 then the 32 bytes), or 32
// raw bytes; anything else is nullopt.
std::optional<Key32> ParsePublicKey(std::span<const uint8_t> data);

}  // namespace tessera::libsignal
