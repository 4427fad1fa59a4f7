#pragma once
// AES-256-CBC decryption with one reused OpenSSL context. The padding is
// removed the way the media files are unpadded: the last plaintext byte n
// gives the padding length and n bytes are dropped.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tessera/util/result.hpp"

struct evp_cipher_ctx_st;

namespace tessera::appstate {

class CBCDecrypter {
 public:
  static Result<CBCDecrypter> New();
  CBCDecrypter(CBCDecrypter&&) noexcept;
  CBCDecrypter& operator=(CBCDecrypter&&) noexcept;
  ~CBCDecrypter();

  // Fails with "ciphertext is shorter then block size: %d / %d", for a
  // length that is not a multiple of 16, and with "padding is greater then
  // the length: %d / %d".
  Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> iv,
                                       std::span<const uint8_t> ciphertext);

 private:
  explicit CBCDecrypter(evp_cipher_ctx_st* ctx) : ctx_(ctx) {}
  evp_cipher_ctx_st* ctx_ = nullptr;
};

}  // namespace tessera::appstate
