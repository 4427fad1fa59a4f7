/*
 * Wraps OpenSSL's HMAC in move-only objects that own their context, and builds HKDF from two of
 * them. New creates and keys a context; each Sum then restarts it with the kept key, so one object
 * serves many messages. In HKDFSHA256 the extract side keeps its zero salt, while the expand side
 * gets a new key on every Expand call.
 */
#include "tessera/appstate/lthash/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tessera::appstate {

namespace {

// Fetched once for the process; fetching per use costs more than a MAC.
EVP_MAC* hmacAlgorithm() {
  // Initialising a local static is thread-safe. A failed fetch leaves it null for the life of the
  // process, and KeyedHMAC::New reports that each time.
  static EVP_MAC* alg = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return alg;
}

Error initKey(EVP_MAC_CTX* ctx, KeyedHMAC::Digest digest, ByteView key) {
  // Writable arrays, because the parameter constructor takes a non-const char pointer; the length
  // 0 makes it measure the string itself.
  char sha256[] = "SHA256";
  char sha512[] = "SHA512";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest == KeyedHMAC::Digest::SHA256 ? sha256 : sha512,
                                       0),
      OSSL_PARAM_END};
  // OpenSSL refuses a null key pointer even for an empty key.
  static const uint8_t empty = 0;
  if (EVP_MAC_init(ctx, key.empty() ? &empty : key.data(), key.size(), params) != 1) {
    return Error::New("failed to initialize HMAC");
  }
  return {};
}

}  // namespace

Result<KeyedHMAC> KeyedHMAC::New(Digest digest, ByteView key) {
  EVP_MAC* alg = hmacAlgorithm();
  if (!alg) return Error::New("failed to fetch HMAC");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(alg);
  if (!ctx) return Error::New("failed to create HMAC context");
  // h owns the context from here on, so it is freed if keying fails.
  KeyedHMAC h(ctx, digest == Digest::SHA256 ? 32 : 64);
  TRY(initKey(ctx, digest, key));
  return h;
}

// The source is left with a null context, which its destructor can pass to EVP_MAC_CTX_free
// without effect.
KeyedHMAC::KeyedHMAC(KeyedHMAC&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)), size_(o.size_) {}

KeyedHMAC& KeyedHMAC::operator=(KeyedHMAC&& o) noexcept {
  if (this != &o) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
    size_ = o.size_;
  }
  return *this;
}

KeyedHMAC::~KeyedHMAC() { EVP_MAC_CTX_free(ctx_); }

Error KeyedHMAC::Rekey(ByteView key) {
  static const uint8_t empty = 0;
  // The digest stays the one set at creation.
  if (EVP_MAC_init(ctx_, key.empty() ? &empty : key.data(), key.size(), nullptr) != 1) {
    return Error::New("failed to initialize HMAC");
  }
  return {};
}

Error KeyedHMAC::Sum(std::initializer_list<ByteView> parts, std::span<uint8_t> out) {
  if (out.size() < size_) return Error::New("HMAC output buffer too small");
  // A null key keeps the current one and restarts the MAC.
  if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) return Error::New("failed to restart HMAC");
  for (const auto& p : parts) {
    // Empty parts are skipped, as their data pointer may be null; they add nothing to the MAC.
    if (!p.empty() && EVP_MAC_update(ctx_, p.data(), p.size()) != 1) return Error::New("failed to compute HMAC");
  }
  size_t n = 0;
  if (EVP_MAC_final(ctx_, out.data(), &n, out.size()) != 1 || n != size_) return Error::New("failed to compute HMAC");
  return {};
}

Result<HKDFSHA256> HKDFSHA256::New() {
  static const std::array<uint8_t, 32> zeroSalt{};
  TRY_ASSIGN(auto extract, KeyedHMAC::New(KeyedHMAC::Digest::SHA256, zeroSalt));
  // The salt is only a first key here; Expand replaces it before use.
  TRY_ASSIGN(auto expand, KeyedHMAC::New(KeyedHMAC::Digest::SHA256, zeroSalt));
  return HKDFSHA256(std::move(extract), std::move(expand));
}

Error HKDFSHA256::Expand(ByteView ikm, ByteView info, std::span<uint8_t> out) {
  // The block counter is a single byte starting at 1, which limits the output to 255 blocks, or
  // 8160 bytes.
  if (out.size() > 255 * 32) return Error::New("HKDF output too long");
  std::array<uint8_t, 32> prk{};
  TRY(extract_.Sum({ikm}, prk));
  // From here errors are kept in err and not returned at once, so that the cleansing at the end
  // still runs.
  Error err = expand_.Rekey(prk);
  std::array<uint8_t, 32> block{};
  size_t done = 0;
  for (uint8_t i = 1; !err && done < out.size(); ++i) {
    const ByteView prev = i == 1 ? ByteView{} : ByteView(block);
    // block is both input and output, which works because Sum reads all parts before it writes the
    // result. A 160-byte output takes five rounds, each hashing the previous block, info and the
    // counter.
    err = expand_.Sum({prev, info, ByteView(&i, 1)}, block);
    if (err) break;
    const size_t n = std::min(block.size(), out.size() - done);
    std::copy_n(block.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  OPENSSL_cleanse(prk.data(), prk.size());
  OPENSSL_cleanse(block.data(), block.size());
  return err;
}

}  // namespace tessera::appstate
