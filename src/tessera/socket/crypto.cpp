/*
 * Wraps OpenSSL for the transport's encryption, key agreement, key derivation, hashing and random
 * bytes. GCMCipher::New keys two contexts once; after that SealTo and Open restart their own
 * context with a fresh nonce for each message, and Seal is SealTo on an empty buffer. Failures
 * that input can cause come back as an Error, while SealTo, X25519Public, SHA256 and RandomBytes
 * abort the process, as they have no way to report one.
 */
#include "tessera/socket/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

namespace tessera::socket {

// Counter 258 gives eight zero bytes and then 0, 0, 1, 2. Equal counters give equal nonces, and
// GCM must not see a nonce twice under one key, so a caller must change keys before its counter
// wraps.
std::array<uint8_t, GCMNonceSize> GenerateIV(uint32_t counter) {
  std::array<uint8_t, GCMNonceSize> iv{};
  iv[8] = static_cast<uint8_t>(counter >> 24);
  iv[9] = static_cast<uint8_t>(counter >> 16);
  iv[10] = static_cast<uint8_t>(counter >> 8);
  iv[11] = static_cast<uint8_t>(counter);
  return iv;
}

// One context per direction, so opening a message leaves the sealing state alone. The free calls
// accept null, which covers a New that failed halfway.
struct GCMCipher::Ctx {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Ctx() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

GCMCipher::GCMCipher(std::unique_ptr<Ctx> c) : c_(std::move(c)) {}
// Defaulted here because unique_ptr needs the complete Ctx to delete it. A moved-from cipher holds
// no Ctx and must not seal or open.
GCMCipher::GCMCipher(GCMCipher&&) noexcept = default;
GCMCipher& GCMCipher::operator=(GCMCipher&&) noexcept = default;
GCMCipher::~GCMCipher() = default;

Result<GCMCipher> GCMCipher::New(ByteView key) {
  if (key.size() != 32) {
    return Error::Wrap("failed to initialize AES cipher", Error::Format("invalid key size {}", key.size()));
  }
  auto c = std::make_unique<Ctx>();
  c->enc = EVP_CIPHER_CTX_new();
  c->dec = EVP_CIPHER_CTX_new();
  // Sets cipher and key but no nonce yet. Later init calls pass null for both, which keeps the key
  // and changes only the nonce.
  if (!c->enc || !c->dec || EVP_EncryptInit_ex(c->enc, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(c->dec, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    return Error::Wrap("failed to initialize AES cipher", Error::New("openssl failure"));
  }
  return GCMCipher(std::move(c));
}

namespace {
// OpenSSL takes int lengths; frames are below 2^24, so this never truncates.
int ilen(size_t n) { return static_cast<int>(n); }
}  // namespace

// With 3 bytes already in out and 10 of plaintext, out grows to 29: ciphertext from offset 3, tag
// from offset 13. The resize may move the buffer, so no input may view out. The nonce must hold 12
// bytes.
void GCMCipher::SealTo(ByteView nonce, ByteView plaintext, ByteView ad, Bytes& out) const {
  size_t start = out.size();
  out.resize(start + plaintext.size() + GCMTagSize);
  EVP_CIPHER_CTX* ctx = c_->enc;
  int n = 0;
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1;
  // A null output pointer marks the data as authenticated only; it has to go in before the
  // plaintext.
  if (ok && !ad.empty()) ok = EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), ilen(ad.size())) == 1;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx, out.data() + start, &n, plaintext.data(), ilen(plaintext.size())) == 1;
  }
  // Writes no bytes in GCM but completes the tag, so it must come before the tag is fetched.
  if (ok) ok = EVP_EncryptFinal_ex(ctx, out.data() + start + plaintext.size(), &n) == 1;
  if (ok) {
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, GCMTagSize, out.data() + start + plaintext.size()) == 1;
  }
  // Sealing with a valid key cannot fail short of memory corruption.
  if (!ok) std::abort();
}

Bytes GCMCipher::Seal(ByteView nonce, ByteView plaintext, ByteView ad) const {
  Bytes out;
  out.reserve(plaintext.size() + GCMTagSize);
  SealTo(nonce, plaintext, ad, out);
  return out;
}

// The last 16 bytes are the tag: a 26-byte input yields 10 bytes of plaintext, and a 16-byte one
// an empty result.
Result<Bytes> GCMCipher::Open(ByteView nonce, ByteView ciphertext, ByteView ad) const {
  if (ciphertext.size() < GCMTagSize) return Error::New("ciphertext too short");
  size_t n = ciphertext.size() - GCMTagSize;
  Bytes out(n);
  EVP_CIPHER_CTX* ctx = c_->dec;
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1;
  if (ok && !ad.empty()) ok = EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), ilen(ad.size())) == 1;
  if (ok && n > 0) ok = EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(), ilen(n)) == 1;
  if (ok) {
    // The expected tag must be set before the final call, which does the comparison.
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, GCMTagSize,
                             const_cast<uint8_t*>(ciphertext.data() + n)) == 1;
  }
  uint8_t fin[16];
  if (ok) ok = EVP_DecryptFinal_ex(ctx, fin, &len) == 1;
  // By now out may hold decrypted but unauthenticated bytes; returning the error drops them.
  if (!ok) return Error::New("cipher: message authentication failed");
  return out;
}

Result<Key32> X25519(const Key32& priv, ByteView pub) {
  if (pub.size() != 32) return Error::Format("bad public key length {}", pub.size());
  EVP_PKEY* sk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  EVP_PKEY_CTX* ctx = sk ? EVP_PKEY_CTX_new(sk, nullptr) : nullptr;
  Key32 out{};
  size_t n = out.size();
  bool ok = sk && pk && ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pk) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &n) == 1 && n == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pk);
  EVP_PKEY_free(sk);
  if (!ok) return Error::New("x25519 failed (bad input point: low order point)");
  // The OR of all bytes is zero only when every byte is zero.
  uint8_t acc = 0;
  for (uint8_t b : out) acc |= b;
  if (acc == 0) return Error::New("bad input point: low order point");
  return out;
}

Key32 X25519Public(const Key32& priv) {
  Key32 pub{};
  EVP_PKEY* sk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  size_t n = pub.size();
  if (!sk || EVP_PKEY_get_raw_public_key(sk, pub.data(), &n) != 1) std::abort();
  EVP_PKEY_free(sk);
  return pub;
}

// The block counter is a single byte starting at 1, which limits the output to 255 blocks of 32
// bytes, 8160 in all.
Result<Bytes> HKDF(ByteView salt, ByteView ikm, ByteView info, size_t length) {
  if (length > 255 * 32) return Error::New("hkdf: requested length too large");
  // Extract, then expand (RFC 5869). HMAC accepts empty keys and messages.
  static const uint8_t zero[1] = {0};
  // An empty view may carry a null pointer; this gives HMAC a real address while the length stays
  // 0.
  auto ptr = [](ByteView v) { return v.empty() ? zero : v.data(); };
  uint8_t prk[32];
  unsigned n = 0;
  if (!HMAC(EVP_sha256(), ptr(salt), static_cast<int>(salt.size()), ptr(ikm), ikm.size(), prk, &n)) {
    return Error::New("hkdf extract failed");
  }
  Bytes out;
  out.reserve(length + 32);
  Bytes block;
  // Length 80 takes three rounds, giving 96 bytes that are cut to 80 at the end. The extra 32
  // reserved above hold that overshoot.
  for (uint8_t i = 1; out.size() < length; ++i) {
    // Chains the previous block, info and the counter; in the first round block is still empty.
    Bytes msg = block;
    msg.insert(msg.end(), info.begin(), info.end());
    msg.push_back(i);
    block.resize(32);
    if (!HMAC(EVP_sha256(), prk, sizeof prk, msg.data(), msg.size(), block.data(), &n)) {
      return Error::New("hkdf expand failed");
    }
    out.insert(out.end(), block.begin(), block.end());
  }
  OPENSSL_cleanse(prk, sizeof prk);
  out.resize(length);
  return out;
}

// Hashes a followed by b with no separator, so "ab" with "c" gives the same digest as "a" with
// "bc".
Key32 SHA256(ByteView a, ByteView b) {
  Key32 out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned n = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 && EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, out.data(), &n) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();
  return out;
}

// Aborts on failure so that no caller goes on with bytes that were never filled.
void RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

}  // namespace tessera::socket
