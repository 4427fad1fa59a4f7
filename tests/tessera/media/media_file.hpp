#pragma once
// Encrypted media files built the way a sending phone builds them, with
// OpenSSL called directly (HKDF, AES-256-CBC with PKCS#7 padding,
// HMAC-SHA256, SHA-256) and none of the client's own code, so that the
// client's checks are tested against an independent encoder.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace mediatest {

using Bytes = std::vector<uint8_t>;

inline void must(bool ok) {
  if (!ok) std::abort();
}

inline Bytes Random(size_t n) {
  Bytes b(n);
  if (n) must(RAND_bytes(b.data(), static_cast<int>(n)) == 1);
  return b;
}

inline Bytes Sha256(const Bytes& data) {
  Bytes out(32);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

struct Expanded {
  Bytes IV, CipherKey, MACKey;
};

inline Expanded Expand(const Bytes& mediaKey, const std::string& mediaType) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(mediaKey.data()), mediaKey.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(mediaType.data()), mediaType.size()),
      OSSL_PARAM_END};
  uint8_t out[112];
  must(EVP_KDF_derive(kctx, out, sizeof out, params) == 1);
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);
  return {Bytes(out, out + 16), Bytes(out + 16, out + 48), Bytes(out + 48, out + 80)};
}

// AES-256-CBC; with pad false the input must be whole blocks.
inline Bytes CBC(const Expanded& k, const Bytes& plain, bool pad = true) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  must(EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, k.CipherKey.data(), k.IV.data()) == 1);
  EVP_CIPHER_CTX_set_padding(c, pad ? 1 : 0);
  Bytes out(plain.size() + 16);
  int n1 = 0, n2 = 0;
  must(EVP_EncryptUpdate(c, out.data(), &n1, plain.data(), static_cast<int>(plain.size())) == 1);
  must(EVP_EncryptFinal_ex(c, out.data() + n1, &n2) == 1);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// The 10-byte MAC of a ciphertext.
inline Bytes Mac(const Expanded& k, const Bytes& ciphertext) {
  Bytes msg = k.IV;
  msg.insert(msg.end(), ciphertext.begin(), ciphertext.end());
  uint8_t out[32];
  unsigned len = 0;
  must(HMAC(EVP_sha256(), k.MACKey.data(), static_cast<int>(k.MACKey.size()), msg.data(), msg.size(), out, &len) !=
       nullptr);
  return Bytes(out, out + 10);
}

// One file as uploaded, with what the message announcing it carries.
struct MediaFile {
  Bytes MediaKey;
  Bytes Plaintext;
  Bytes File;  // ciphertext and MAC, as served
  Bytes FileSHA256;
  Bytes FileEncSHA256;
};

// A file from a given ciphertext: the MAC appended, the hashes computed.
inline MediaFile FromCiphertext(const Bytes& mediaKey, const Expanded& k, const Bytes& plain, const Bytes& ct) {
  MediaFile f;
  f.MediaKey = mediaKey;
  f.Plaintext = plain;
  f.File = ct;
  Bytes mac = Mac(k, ct);
  f.File.insert(f.File.end(), mac.begin(), mac.end());
  f.FileSHA256 = Sha256(plain);
  f.FileEncSHA256 = Sha256(f.File);
  return f;
}

inline MediaFile Encrypt(const Bytes& plain, const std::string& mediaType, Bytes mediaKey = {}) {
  if (mediaKey.empty()) mediaKey = Random(32);
  auto k = Expand(mediaKey, mediaType);
  return FromCiphertext(mediaKey, k, plain, CBC(k, plain));
}

}  // namespace mediatest
