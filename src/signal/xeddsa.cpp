/*
 * Signs and verifies through the library's curve functions, converting raw 32-byte keys to its key
 * objects first. Signing has no error to return, so a failure ends the process; verifying answers
 * false instead.
 */
#include "signal/xeddsa.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "signal/context.hpp"
#include "signal/keyconv.hpp"
#include "signal/ref.hpp"

namespace tessera::libsignal {

std::array<uint8_t, 64> CalculateSignature(const std::array<uint8_t, 32>& priv, std::span<const uint8_t> message) {
  Ref<ec_private_key> key = DecodePrivateKey(priv);
  Buffer sig;
  int rc = key ? curve_calculate_signature(GlobalContext(), sig.out(), key.get(), message.data(), message.size())
               : SG_ERR_NOMEM;
  // A key that could not be made arrives here as SG_ERR_NOMEM, so one check covers each failure
  // before the fixed 64-byte copy.
  if (rc != SG_SUCCESS || sig.span().size() != 64) {
    std::fputs("failed to calculate XEdDSA signature\n", stderr);
    std::abort();
  }
  std::array<uint8_t, 64> out;
  std::memcpy(out.data(), sig.span().data(), 64);
  return out;
}

bool VerifySignature(const std::array<uint8_t, 32>& pub, std::span<const uint8_t> message,
                     std::span<const uint8_t> sig) {
  if (sig.size() != 64) return false;
  Ref<ec_public_key> key = DecodePublicKey(pub);
  if (!key) return false;
  // The library gives 1 for valid, 0 for invalid and a negative code on error; only the first
  // counts as true.
  return curve_verify_signature(key.get(), message.data(), message.size(), sig.data(), sig.size()) > 0;
}

}  // namespace tessera::libsignal
