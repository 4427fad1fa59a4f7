/*
 * Derives the keys of a media file, splits the downloaded bytes into ciphertext and MAC, and
 * authenticates and decrypts them. The calls build on each other: ExpandMediaKey gives the keys,
 * SplitEncryptedFile cuts the MAC off the end, and CheckAndDecryptMedia takes what both produced.
 * The file is changed in place throughout, so a large one needs no second buffer.
 */
#include "tessera/mediacrypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "tessera/errors.hpp"
#include "tessera/socket/crypto.hpp"

namespace tessera {

namespace {

constexpr size_t kBlock = 16;

struct MacDeleter {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Computes the HMAC of a followed by b in two updates, which spares joining them in a new buffer.
Result<std::array<uint8_t, 32>> hmacSHA256(std::span<const uint8_t> key, std::span<const uint8_t> a,
                                           std::span<const uint8_t> b) {
  std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return Error::New("failed to fetch HMAC");
  std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return Error::New("failed to create HMAC context");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  std::array<uint8_t, 32> out{};
  size_t outLen = 0;
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), a.data(), a.size()) != 1 || EVP_MAC_update(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &outLen, out.size()) != 1 || outLen != out.size()) {
    return Error::New("failed to compute HMAC");
  }
  return out;
}

Error decryptCBCInPlace(const MediaKeys& keys, std::vector<uint8_t>& data) {
  if (data.size() < kBlock) return Error::Format("ciphertext is shorter then block size: {} / {}", data.size(), kBlock);
  if (data.size() % kBlock != 0) {
    return Error::Format("ciphertext is not a multiple of the block size: {} / {}", data.size(), kBlock);
  }
  std::unique_ptr<EVP_CIPHER_CTX, MacDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, keys.CipherKey.data(), keys.IV.data()) != 1) {
    return Error::New("failed to initialize AES cipher");
  }
  // With padding on, OpenSSL would hold back the last block, and the output length would not match
  // the chunk as checked below.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // In place: with padding off every block comes out as it goes in.
  size_t done = 0;
  while (done < data.size()) {
    // OpenSSL takes the length as an int, so large data goes in pieces of 1 GiB. That is a
    // multiple of 16, so each piece is whole blocks, and the context carries the CBC chaining from
    // one to the next.
    const size_t chunk = std::min<size_t>(data.size() - done, size_t{1} << 30);
    int outLen = 0;
    if (EVP_DecryptUpdate(ctx.get(), data.data() + done, &outLen, data.data() + done, static_cast<int>(chunk)) != 1 ||
        static_cast<size_t>(outLen) != chunk) {
      return Error::New("AES decryption failed");
    }
    done += chunk;
  }
  // The last byte gives the number of bytes to cut: 32 bytes ending in 5 leave 27. The check below
  // keeps the subtraction from wrapping around.
  const size_t pad = data.back();
  if (pad > data.size()) return Error::Format("padding is greater then the length: {} / {}", pad, data.size());
  data.resize(data.size() - pad);
  return {};
}

}  // namespace

Result<MediaKeys> ExpandMediaKey(std::span<const uint8_t> mediaKey, std::string_view mediaType) {
  auto info = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(mediaType.data()), mediaType.size());
  // The 112 bytes are cut in fixed order: 16 for the IV, then 32 each for the cipher, MAC and
  // reference keys.
  TRY_ASSIGN(auto out, socket::HKDF({}, mediaKey, info, 112));
  MediaKeys k;
  std::copy(out.begin(), out.begin() + 16, k.IV.begin());
  std::copy(out.begin() + 16, out.begin() + 48, k.CipherKey.begin());
  std::copy(out.begin() + 48, out.begin() + 80, k.MACKey.begin());
  std::copy(out.begin() + 80, out.begin() + 112, k.RefKey.begin());
  // Wipes the joined copy of the keys; the returned MediaKeys still holds them.
  OPENSSL_cleanse(out.data(), out.size());
  return k;
}

std::array<uint8_t, 32> MediaSHA256(std::span<const uint8_t> data) { return socket::SHA256(data); }

Error SplitEncryptedFile(std::vector<uint8_t>& file, std::span<const uint8_t> encSHA256, std::vector<uint8_t>& mac) {
  // A file of exactly the MAC's length has no ciphertext and is refused too.
  if (file.size() <= MediaMACLength) return ErrTooShortFile;
  if (encSHA256.size() == 32) {
    // The hash covers the file with its MAC, so it is taken before the cut.
    auto got = MediaSHA256(file);
    if (CRYPTO_memcmp(got.data(), encSHA256.data(), 32) != 0) return ErrInvalidMediaEncSHA256;
  }
  mac.assign(file.end() - MediaMACLength, file.end());
  file.resize(file.size() - MediaMACLength);
  return {};
}

Error CheckAndDecryptMedia(const MediaKeys& keys, std::vector<uint8_t>& data, std::span<const uint8_t> mac) {
  // The MAC covers the IV and the ciphertext, and only its first MediaMACLength bytes are
  // compared. This must come before decryption, which overwrites the ciphertext.
  TRY_ASSIGN(auto sum, hmacSHA256(keys.MACKey, keys.IV, data));
  if (mac.size() != MediaMACLength || CRYPTO_memcmp(sum.data(), mac.data(), MediaMACLength) != 0) {
    return ErrInvalidMediaHMAC;
  }
  if (auto err = decryptCBCInPlace(keys, data)) return Error::Wrap("failed to decrypt file", err);
  return {};
}

}  // namespace tessera
