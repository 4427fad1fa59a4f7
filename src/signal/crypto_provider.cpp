// The Signal library's crypto callbacks on OpenSSL 3.
#include "signal/crypto_provider.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <vector>

namespace tessera::libsignal {
namespace {

// A failed fetch is kept as well: the static is set once, so later calls give null again and
// HmacSha256Template has to check for it.
EVP_MAC* HmacAlgorithm() {
  // Fetched once; OpenSSL keeps it for the life of the process.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// RAND_bytes reports success with 1 only, so its 0 and negative results both become an error.
int Random(uint8_t* data, size_t len, void*) {
  if (len == 0) return SG_SUCCESS;
  return RAND_bytes(data, static_cast<int>(len)) == 1 ? SG_SUCCESS : SG_ERR_UNKNOWN;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// An HMAC-SHA256 context with its digest set and no key yet. Naming the
// digest makes OpenSSL look it up again, at every message key; a copy of
// this context skips that. One per thread, so that copying never races.
EVP_MAC_CTX* HmacSha256Template() {
  // The lambda runs on a thread's first call only. A failure is stored as null, so HmacInit keeps
  // returning SG_ERR_UNKNOWN on that thread.
  thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxFree> tmpl = []() -> std::unique_ptr<EVP_MAC_CTX, MacCtxFree> {
    EVP_MAC* mac = HmacAlgorithm();
    if (!mac) return nullptr;
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
    if (!ctx) return nullptr;
    // A local array because the parameter constructor takes a non-const char pointer; the length 0
    // below makes OpenSSL measure the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx.get(), params) != 1) return nullptr;
    return ctx;
  }();
  return tmpl.get();
}

// Starts one HMAC on a private copy of the thread's template. The copy passes to the library
// through hmac_context and is freed by HmacCleanup; on failure hmac_context is not written, so
// nothing is left to free.
int HmacInit(void** hmac_context, const uint8_t* key, size_t key_len, void*) {
  EVP_MAC_CTX* tmpl = HmacSha256Template();
  if (!tmpl) return SG_ERR_UNKNOWN;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(tmpl);
  if (!ctx) return SG_ERR_NOMEM;
  // OpenSSL refuses a NULL key pointer even for length 0.
  static const uint8_t empty = 0;
  // The null parameter list keeps the digest that came with the template.
  if (EVP_MAC_init(ctx, key_len ? key : &empty, key_len, nullptr) != 1) {
    EVP_MAC_CTX_free(ctx);
    return SG_ERR_UNKNOWN;
  }
  *hmac_context = ctx;
  return SG_SUCCESS;
}

int HmacUpdate(void* hmac_context, const uint8_t* data, size_t data_len, void*) {
  // No bytes leave the HMAC unchanged, and returning early keeps a possibly null data pointer away
  // from OpenSSL.
  if (data_len == 0) return SG_SUCCESS;
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(hmac_context), data, data_len) == 1 ? SG_SUCCESS
                                                                                       : SG_ERR_UNKNOWN;
}

int HmacFinal(void* hmac_context, signal_buffer** output, void*) {
  uint8_t md[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(hmac_context), md, &len, sizeof md) != 1) return SG_ERR_UNKNOWN;
  // The library receives a buffer of its own holding a copy of md, here 32 bytes for SHA-256.
  signal_buffer* buf = signal_buffer_create(md, len);
  if (!buf) return SG_ERR_NOMEM;
  *output = buf;
  return SG_SUCCESS;
}

void HmacCleanup(void* hmac_context, void*) { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(hmac_context)); }

int Sha512Init(void** digest_context, void*) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return SG_ERR_NOMEM;
  if (EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return SG_ERR_UNKNOWN;
  }
  *digest_context = ctx;
  return SG_SUCCESS;
}

int Sha512Update(void* digest_context, const uint8_t* data, size_t data_len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(digest_context), data, data_len) == 1 ? SG_SUCCESS
                                                                                          : SG_ERR_UNKNOWN;
}

// Restarts the context before handing out the digest, so a failed restart fails the call although
// the digest was already computed, and *output stays unwritten.
int Sha512Final(void* digest_context, signal_buffer** output, void*) {
  auto* ctx = static_cast<EVP_MD_CTX*>(digest_context);
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, md, &len) != 1) return SG_ERR_UNKNOWN;
  // The library may reuse the context for another digest.
  if (EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) return SG_ERR_UNKNOWN;
  signal_buffer* buf = signal_buffer_create(md, len);
  if (!buf) return SG_ERR_NOMEM;
  *output = buf;
  return SG_SUCCESS;
}

void Sha512Cleanup(void* digest_context, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(digest_context)); }

// Chooses by mode and key length in bytes: 32 with CBC gives AES-256-CBC. An unknown mode or
// length falls through to null, which RunCipher reports as SG_ERR_INVAL.
const EVP_CIPHER* PickCipher(int cipher, size_t key_len) {
  if (cipher == SG_CIPHER_AES_CBC_PKCS5) {
    switch (key_len) {
      case 16: return EVP_aes_128_cbc();
      case 24: return EVP_aes_192_cbc();
      case 32: return EVP_aes_256_cbc();
    }
  } else if (cipher == SG_CIPHER_AES_CTR_NOPADDING) {
    switch (key_len) {
      case 16: return EVP_aes_128_ctr();
      case 24: return EVP_aes_192_ctr();
      case 32: return EVP_aes_256_ctr();
    }
  }
  return nullptr;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The one path for both directions; Encrypt and Decrypt differ only in the flag. The result is
// gathered in a local vector, and *output is set only once every step has succeeded.
int RunCipher(bool encrypt, signal_buffer** output, int cipher, const uint8_t* key, size_t key_len,
              const uint8_t* iv, size_t iv_len, const uint8_t* in, size_t in_len) {
  const EVP_CIPHER* evp = PickCipher(cipher, key_len);
  // Both modes need an IV of one 16-byte AES block. OpenSSL is given no IV length below, so a
  // shorter one has to be turned away here.
  if (!evp || iv_len != 16) return SG_ERR_INVAL;
  // EVP_CipherUpdate takes an int length; the margin of 32 also keeps n + fin within int once
  // padding is added.
  if (in_len > static_cast<size_t>(INT32_MAX) - 32) return SG_ERR_INVAL;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return SG_ERR_NOMEM;
  if (EVP_CipherInit_ex(ctx.get(), evp, nullptr, key, iv, encrypt ? 1 : 0) != 1) return SG_ERR_UNKNOWN;
  // CTR needs no padding, as its output is exactly as long as its input.
  if (cipher == SG_CIPHER_AES_CBC_PKCS5) EVP_CIPHER_CTX_set_padding(ctx.get(), 1);
  // CBC padding adds up to one block: 16 bytes of plaintext become 32, and the vector then holds
  // 16 + 16 + 16 = 48.
  std::vector<uint8_t> out(in_len + EVP_CIPHER_block_size(evp) + 16);
  int n = 0, fin = 0;
  // Empty input leaves n at 0; CBC encryption then still yields one full block of padding from the
  // final call.
  if (in_len > 0 && EVP_CipherUpdate(ctx.get(), out.data(), &n, in, static_cast<int>(in_len)) != 1)
    return SG_ERR_UNKNOWN;
  // A wrong padding on decryption fails here; the library reports it as an
  // invalid message.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &fin) != 1) {
    // Decrypted bytes may already lie in out when the padding proves wrong, so they are wiped
    // before the memory is freed.
    OPENSSL_cleanse(out.data(), out.size());
    return SG_ERR_UNKNOWN;
  }
  signal_buffer* buf = signal_buffer_create(out.data(), static_cast<size_t>(n + fin));
  // The result has been copied by now. Wiping before the null check covers a failed allocation
  // too.
  OPENSSL_cleanse(out.data(), out.size());
  if (!buf) return SG_ERR_NOMEM;
  *output = buf;
  return SG_SUCCESS;
}

int Encrypt(signal_buffer** output, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv,
            size_t iv_len, const uint8_t* plaintext, size_t plaintext_len, void*) {
  return RunCipher(true, output, cipher, key, key_len, iv, iv_len, plaintext, plaintext_len);
}

int Decrypt(signal_buffer** output, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv,
            size_t iv_len, const uint8_t* ciphertext, size_t ciphertext_len, void*) {
  return RunCipher(false, output, cipher, key, key_len, iv, iv_len, ciphertext, ciphertext_len);
}

}  // namespace

// The callbacks keep no state in user_data, which is why it stays null and each of them leaves its
// last parameter unnamed.
signal_crypto_provider OpenSSLCryptoProvider() {
  signal_crypto_provider p{};
  p.random_func = Random;
  p.hmac_sha256_init_func = HmacInit;
  p.hmac_sha256_update_func = HmacUpdate;
  p.hmac_sha256_final_func = HmacFinal;
  p.hmac_sha256_cleanup_func = HmacCleanup;
  p.sha512_digest_init_func = Sha512Init;
  p.sha512_digest_update_func = Sha512Update;
  p.sha512_digest_final_func = Sha512Final;
  p.sha512_digest_cleanup_func = Sha512Cleanup;
  p.encrypt_func = Encrypt;
  p.decrypt_func = Decrypt;
  p.user_data = nullptr;
  return p;
}

}  // namespace tessera::libsignal
