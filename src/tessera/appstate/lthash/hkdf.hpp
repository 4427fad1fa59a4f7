#pragma once
// HMAC keyed once and used for many messages, and HKDF-SHA-256 built on it.
// App state decoding computes several MACs and one HKDF expansion per
// record; reusing the OpenSSL contexts keeps that close to the cost of the
// hashing itself. One object must not be used by two threads at a time.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "tessera/util/result.hpp"

struct evp_mac_ctx_st;

namespace tessera::appstate {

using ByteView = std::span<const uint8_t>;

class KeyedHMAC {
 public:
  enum class Digest { SHA256, SHA512 };

  static Result<KeyedHMAC> New(Digest digest, ByteView key);
  KeyedHMAC(KeyedHMAC&&) noexcept;
  KeyedHMAC& operator=(KeyedHMAC&&) noexcept;
  ~KeyedHMAC();

  // Replaces the key.
  Error Rekey(ByteView key);
  // The MAC of the parts in order; out must hold Size() bytes.
  Error Sum(std::initializer_list<ByteView> parts, std::span<uint8_t> out);
  size_t Size() const { return size_; }

 private:
  KeyedHMAC(evp_mac_ctx_st* ctx, size_t size) : ctx_(ctx), size_(size) {}
  evp_mac_ctx_st* ctx_ = nullptr;
  size_t size_ = 0;
};

// RFC 5869 HKDF-SHA-256 with no salt (a salt of 32 zero bytes).
class HKDFSHA256 {
 public:
  static Result<HKDFSHA256> New();
  // Fills out (at most 255 * 32 bytes) from the input key material and info.
  Error Expand(ByteView ikm, ByteView info, std::span<uint8_t> out);

 private:
  HKDFSHA256(KeyedHMAC extract, KeyedHMAC expand) : extract_(std::move(extract)), expand_(std::move(expand)) {}
  KeyedHMAC extract_;
  KeyedHMAC expand_;
};

}  // namespace tessera::appstate
