/*
 * Decrypts AES-256-CBC with one OpenSSL context reused across calls. New fixes the cipher once,
 * and each Decrypt sets only key and iv, then strips the padding itself. Calls share that context,
 * so one object must not be used from two threads at once.
 */
#include "tessera/appstate/cbc.hpp"

#include <openssl/evp.h>

#include <utility>

namespace tessera::appstate {

namespace {
constexpr size_t kBlock = 16;
}  // namespace

Result<CBCDecrypter> CBCDecrypter::New() {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return Error::New("failed to create AES context");
  // Takes ownership at once, so the error return below frees the context.
  CBCDecrypter d(ctx);
  if (EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, nullptr, nullptr) != 1) {
    return Error::New("failed to initialize AES cipher");
  }
  // OpenSSL then returns the full plaintext, padding included, for Decrypt to cut.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  return d;
}

// The source is left with null, which EVP_CIPHER_CTX_free accepts.
CBCDecrypter::CBCDecrypter(CBCDecrypter&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

CBCDecrypter& CBCDecrypter::operator=(CBCDecrypter&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}

CBCDecrypter::~CBCDecrypter() { EVP_CIPHER_CTX_free(ctx_); }

Result<std::vector<uint8_t>> CBCDecrypter::Decrypt(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> iv,
                                                   std::span<const uint8_t> ciphertext) {
  if (ciphertext.size() < kBlock) {
    return Error::Format("ciphertext is shorter then block size: {} / {}", ciphertext.size(), kBlock);
  }
  if (ciphertext.size() % kBlock != 0) {
    return Error::Format("ciphertext is not a multiple of the block size: {} / {}", ciphertext.size(), kBlock);
  }
  // EVP_DecryptUpdate takes its length as an int.
  if (ciphertext.size() > static_cast<size_t>(INT32_MAX)) return Error::New("ciphertext too long");
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, key.data(), iv.data()) != 1) {
    return Error::New("failed to initialize AES cipher");
  }
  std::vector<uint8_t> out(ciphertext.size());
  int n = 0;
  if (EVP_DecryptUpdate(ctx_, out.data(), &n, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1 ||
      static_cast<size_t>(n) != out.size()) {
    return Error::New("AES decryption failed");
  }
  // The last byte gives the number of bytes to cut: 32 bytes ending in 5 leave 27. The size check
  // above guarantees that a last byte exists.
  const size_t pad = out.back();
  if (pad > out.size()) return Error::Format("padding is greater then the length: {} / {}", pad, out.size());
  out.resize(out.size() - pad);
  return out;
}

}  // namespace tessera::appstate
