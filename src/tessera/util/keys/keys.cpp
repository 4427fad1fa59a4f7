/*
 * Generates X25519 key pairs through OpenSSL and signs with them through libsignal. New keys go
 * through NewKeyPairFromPrivateKey, which derives Pub from Priv. Failures of the random source or
 * of the key derivation abort the process instead of returning a key.
 */
#include "tessera/util/keys/keys.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "signal/xeddsa.hpp"

namespace tessera::keys {
namespace {

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

Key32 PublicFromPrivate(const Key32& priv) {
  // X25519 clamps the scalar itself, so an unclamped stored key gives the
  // same public key as its clamped form.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  if (!pkey) Fatal("failed to load X25519 private key");
  Key32 pub{};
  size_t len = pub.size();
  int ok = EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len);
  EVP_PKEY_free(pkey);
  if (ok != 1 || len != pub.size()) Fatal("failed to compute X25519 public key");
  return pub;
}

}  // namespace

KeyPair NewKeyPair() {
  Key32 priv;
  if (RAND_bytes(priv.data(), static_cast<int>(priv.size())) != 1) Fatal("failed to read random bytes");
  // Clamping clears the low three bits, making the scalar a multiple of 8, then clears bit 255 and
  // sets bit 254: a last byte of 0xFF becomes 0x7F, and 0x00 becomes 0x40.
  priv[0] &= 0xF8;
  priv[31] &= 0x7F;
  priv[31] |= 0x40;
  return NewKeyPairFromPrivateKey(priv);
}

KeyPair NewKeyPairFromPrivateKey(const Key32& priv) {
  KeyPair kp;
  kp.Priv = priv;
  kp.Pub = PublicFromPrivate(priv);
  return kp;
}

PreKey NewPreKey(uint32_t keyID) {
  PreKey pk;
  // Assigns just the KeyPair base; Signature stays empty until CreateSignedPreKey fills it.
  static_cast<KeyPair&>(pk) = NewKeyPair();
  pk.KeyID = keyID;
  return pk;
}

std::array<uint8_t, 33> SignalPublicKey(const Key32& pub) {
  std::array<uint8_t, 33> out;
  out[0] = 0x05;
  std::memcpy(out.data() + 1, pub.data(), 32);
  return out;
}

PreKey KeyPair::CreateSignedPreKey(uint32_t keyID) const {
  PreKey pk = NewPreKey(keyID);
  // Sign takes pk as a KeyPair, so the signature covers the public key but not keyID.
  pk.Signature = Sign(pk);
  return pk;
}

SignatureBytes KeyPair::Sign(const KeyPair& keyToSign) const {
  auto msg = SignalPublicKey(keyToSign.Pub);
  return SignMessage(Priv, msg);
}

SignatureBytes SignMessage(const Key32& priv, std::span<const uint8_t> message) {
  return libsignal::CalculateSignature(priv, message);
}

bool VerifySignature(const Key32& pub, std::span<const uint8_t> message, std::span<const uint8_t> sig) {
  return libsignal::VerifySignature(pub, message, sig);
}

}  // namespace tessera::keys
