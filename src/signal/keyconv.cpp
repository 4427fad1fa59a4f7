/*
 * Public keys gain or lose the library's leading type byte here, while private keys are 32 bytes
 * in both forms. Decoding reports failure as an empty Ref and byte extraction reports it as an
 * all-zero array, so neither direction gives callers an error code.
 */
#include "signal/keyconv.hpp"

#include <cstring>

#include "signal/context.hpp"

namespace tessera::libsignal {

Ref<ec_public_key> DecodePublicKey(const Key32& pub) {
  uint8_t data[33];
  data[0] = 0x05;  // DJB_TYPE
  std::memcpy(data + 1, pub.data(), 32);
  Ref<ec_public_key> key;
  if (curve_decode_point(key.out(), data, sizeof data, GlobalContext()) != SG_SUCCESS) return {};
  return key;
}

Ref<ec_private_key> DecodePrivateKey(const Key32& priv) {
  Ref<ec_private_key> key;
  if (curve_decode_private_point(key.out(), priv.data(), priv.size(), GlobalContext()) != SG_SUCCESS) return {};
  return key;
}

Ref<ec_key_pair> MakeKeyPair(const Key32& pub, const Key32& priv) {
  Ref<ec_public_key> p = DecodePublicKey(pub);
  Ref<ec_private_key> s = DecodePrivateKey(priv);
  // Either half may have failed to decode. The pair takes its own references to both, so p and s
  // can be released on return.
  if (!p || !s) return {};
  Ref<ec_key_pair> pair;
  if (ec_key_pair_create(pair.out(), p.get(), s.get()) != SG_SUCCESS) return {};
  return pair;
}

Key32 PublicKeyBytes(const ec_public_key* key) {
  Key32 out{};
  Buffer b;
  if (ec_public_key_serialize(b.out(), key) == SG_SUCCESS && b.span().size() == 33)
    std::memcpy(out.data(), b.span().data() + 1, 32);
  return out;
}

Key32 PrivateKeyBytes(const ec_private_key* key) {
  Key32 out{};
  Buffer b;
  if (ec_private_key_serialize(b.out(), key) == SG_SUCCESS && b.span().size() == 32)
    std::memcpy(out.data(), b.span().data(), 32);
  return out;
}

std::optional<Key32> ParsePublicKey(std::span<const uint8_t> data) {
  Key32 out;
  // A 33-byte input with a different first byte matches neither branch and ends as nullopt, so a
  // key of another type is not cut down to 32 bytes.
  if (data.size() == 33 && data[0] == 0x05) {
    std::memcpy(out.data(), data.data() + 1, 32);
    return out;
  }
  if (data.size() == 32) {
    std::memcpy(out.data(), data.data(), 32);
    return out;
  }
  return std::nullopt;
}

}  // namespace tessera::libsignal
