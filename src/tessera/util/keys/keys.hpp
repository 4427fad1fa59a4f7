#pragma once
// Curve25519 key pairs, prekeys and XEdDSA signatures of the device.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tessera::keys {

using Key32 = std::array<uint8_t, 32>;
using SignatureBytes = std::array<uint8_t, 64>;

struct PreKey;

struct KeyPair {
  Key32 Pub{};
  Key32 Priv{};

  // A fresh key pair with keyID whose Signature is this (identity) key's
  // signature over it.
  PreKey CreateSignedPreKey(uint32_t keyID) const;
  // XEdDSA signature by this key over 0x05 followed by keyToSign's public key.
  SignatureBytes Sign(const KeyPair& keyToSign) const;

  bool operator==(const KeyPair&) const = default;
};

struct PreKey : KeyPair {
  uint32_t KeyID = 0;
  // Present only on the signed prekey.
  std::optional<SignatureBytes> Signature;

  bool operator==(const PreKey&) const = default;
};

// 32 bytes from the system CSPRNG clamped as an X25519 private key, and its
// public key. A failure of the random source aborts the process.
KeyPair NewKeyPair();
// The private key kept as given (no clamping), the public key computed from it.
KeyPair NewKeyPairFromPrivateKey(const Key32& priv);
// A fresh one-time prekey with the given id and no signature.
PreKey NewPreKey(uint32_t keyID);

// The 33-byte form of a Curve25519 public key: 0x05 then the key.
std::array<uint8_t, 33> SignalPublicKey(const Key32& pub);

// XEdDSA signature of message by the private key priv.
SignatureBytes SignMessage(const Key32& priv, std::span<const uint8_t> message);
// True when sig (64 bytes) is priv's XEdDSA signature of message, where pub is
// the Curve25519 public key. Wrong lengths are simply invalid.
bool VerifySignature(const Key32& pub, std::span<const uint8_t> message, std::span<const uint8_t> sig);

}  // namespace tessera::keys
