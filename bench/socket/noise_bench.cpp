// Frame encryption and decryption as the Noise socket does it (counter
// nonce, fresh output buffer per frame) beside bare OpenSSL AES-256-GCM on
// the same buffers with preallocated output.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "tessera/socket/crypto.hpp"
#include "tessera/socket/noisehandshake.hpp"

namespace {

using tessera::socket::Bytes;
using tessera::socket::GCMCipher;
using tessera::socket::GenerateIV;

Bytes Key() {
  Bytes k(32);
  tessera::socket::RandomBytes(k);
  return k;
}

// Separate write and read ciphers share one key, so each frame sealed by the first can be opened
// by the second. Seal and open are timed together, along with the buffers they return.
void NoiseFrameSealOpen(benchmark::State& state) {
  Bytes key = Key();
  auto write = GCMCipher::New(key);
  auto read = GCMCipher::New(key);
  Bytes frame(static_cast<size_t>(state.range(0)), 0x42);
  uint32_t counter = 0;
  for (auto _ : state) {
    // The counter gives each frame its own IV, since GCM must not repeat one under the same key.
    // Opening needs the same IV that sealed the frame.
    auto iv = GenerateIV(counter++);
    Bytes ct = write->Seal(iv, frame, {});
    auto pt = read->Open(iv, ct, {});
    if (!pt.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(pt->data());
  }
  // A frame counts once although it is both sealed and opened, so the rate is for the round trip.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void RawOpenSSLSealOpen(benchmark::State& state) {
  Bytes key = Key();
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // Sets cipher and key once, without an IV. The calls in the loop pass only the IV, so the key
  // schedule is kept and not computed again for each frame.
  EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  const int n = static_cast<int>(state.range(0));
  // ct has 16 extra bytes for the tag: for a 64-byte frame, bytes 0 to 63 are ciphertext and 64 to
  // 79 the tag.
  Bytes frame(static_cast<size_t>(n), 0x42), ct(static_cast<size_t>(n) + 16), pt(static_cast<size_t>(n));
  uint32_t counter = 0;
  for (auto _ : state) {
    auto iv = GenerateIV(counter++);
    int len = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv.data());
    EVP_EncryptUpdate(enc, ct.data(), &len, frame.data(), n);
    EVP_EncryptFinal_ex(enc, ct.data() + n, &len);
    // The tag exists only after the final call, which adds no ciphertext in GCM.
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + n);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv.data());
    EVP_DecryptUpdate(dec, pt.data(), &len, ct.data(), n);
    // The expected tag has to be set before the final call, which returns 1 only if it matches.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, ct.data() + n);
    if (EVP_DecryptFinal_ex(dec, pt.data() + n, &len) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(pt.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// A whole handshake's worth of symmetric work: start, four mixes, the three
// payload encryptions and the split (no network).
void NoiseHandshakeSymmetric(benchmark::State& state) {
  // Fixed keys are enough, as only the amount of work matters; the same pair serves all three
  // shared-secret mixes.
  auto e = tessera::socket::X25519Public({1});
  tessera::socket::Key32 priv{};
  priv[0] = 9;
  Bytes payload(200, 1);
  for (auto _ : state) {
    // Each step changes the handshake's state, so every iteration starts with a new object.
    tessera::socket::NoiseHandshake nh;
    (void)nh.Start(tessera::socket::NoisePattern, tessera::socket::WAConnHeader);
    nh.Authenticate(e);
    (void)nh.MixSharedSecretIntoKey(priv, e);
    auto a = nh.Encrypt(payload);
    (void)nh.MixSharedSecretIntoKey(priv, e);
    auto b = nh.Encrypt(payload);
    (void)nh.MixSharedSecretIntoKey(priv, e);
    auto c = nh.Encrypt(payload);
    auto keys = nh.Split();
    benchmark::DoNotOptimize(keys.ok());
  }
}

}  // namespace

// Frames of 64, 1,024 and 65,536 bytes. Keep the sizes equal in both lists so that each Noise
// result has its OpenSSL counterpart.
BENCHMARK(NoiseFrameSealOpen)->Arg(64)->Arg(1024)->Arg(64 << 10);
BENCHMARK(RawOpenSSLSealOpen)->Arg(64)->Arg(1024)->Arg(64 << 10);
BENCHMARK(NoiseHandshakeSymmetric);
