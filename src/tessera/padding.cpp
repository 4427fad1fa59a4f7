/*
 * Appends n bytes of value n and strips them again; the last byte alone tells unpadMessage how
 * much to drop.
 */
#include "tessera/padding.hpp"

#include <openssl/rand.h>

#include <cstdlib>

namespace tessera {

std::vector<uint8_t> padMessage(std::span<const uint8_t> plaintext) {
  uint8_t b = 0;
  if (RAND_bytes(&b, 1) != 1) std::abort();  // no safe way on without randomness
  // The low four bits give 0 to 15 and 0 becomes 15, so at least one byte is added: 0x23 gives 3,
  // 0x20 gives 15.
  uint8_t n = b & 0x0F;
  if (n == 0) n = 15;
  std::vector<uint8_t> out(plaintext.begin(), plaintext.end());
  out.insert(out.end(), n, n);
  return out;
}

bool isValidPadding(std::span<const uint8_t> plaintext) {
  if (plaintext.empty()) return false;
  const uint8_t n = plaintext.back();
  // Keeps the subtraction below from wrapping, as with 4 bytes ending in 9.
  if (n > plaintext.size()) return false;
  for (size_t i = plaintext.size() - n; i < plaintext.size(); ++i) {
    if (plaintext[i] != n) return false;
  }
  return true;
}

Result<std::vector<uint8_t>> unpadMessage(std::span<const uint8_t> plaintext, int version) {
  if (version == 3) return std::vector<uint8_t>(plaintext.begin(), plaintext.end());
  if (plaintext.empty()) return Error::New("plaintext is empty");
  if (!isValidPadding(plaintext)) return Error::New("plaintext doesn't have expected padding");
  return std::vector<uint8_t>(plaintext.begin(), plaintext.end() - plaintext.back());
}

}  // namespace tessera
