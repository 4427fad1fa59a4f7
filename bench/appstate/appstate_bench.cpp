// Side by side in one run:
// - decoding a snapshot of 10,000 records by the client's processor (the
//   snapshot parsed, its MAC and every content and index MAC checked, the
//   records decrypted and decoded, the LT-hash updated, the MACs stored in
//   the in-memory device store);
// - the same HMAC-SHA512, AES-256-CBC, HMAC-SHA256 and HKDF work done by
//   OpenSSL in a plain loop over the same records.
// Ratio to report: plain_ns / client_ns. The client's run also reports
// peak_heap_x_snapshot: the most heap its decoding held at once beyond what
// was allocated before, divided by the size of the encoded snapshot.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tessera/appstate/appstate_model.hpp"
#include "tessera/appstate/processor.hpp"
#include "tessera/store/memory_store.hpp"

// Heap accounting for the memory figure: every C++ allocation counted.
namespace {
std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};
void* counted(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const int64_t now = liveBytes += static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void uncounted(void* p) {
  if (!p) return;
  liveBytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace
void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }

namespace {

using namespace tessera;
namespace at = appstatetest;

constexpr int kRecords = 10000;

struct Fixture {
  at::Bytes keyID = at::RandomBytes(6);
  at::Bytes keyData = at::RandomBytes(32);
  std::string encoded;  // the snapshot as downloaded and decrypted
  proto::SyncdSnapshot snapshot;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    at::Collection col("critical_unblock_low", f.keyID, f.keyData);
    std::vector<proto::SyncdMutation> sets;
    for (int i = 0; i < kRecords; ++i) {
      auto v = at::Value(1700000000000 + i);
      v.mutable_contactaction()->set_firstname("Pelanggan");
      v.mutable_contactaction()->set_fullname("Pelanggan Nomor " + std::to_string(i));
      sets.push_back(col.Set({"contact", "62812" + std::to_string(10000000 + i) + "@s.whatsapp.net"}, v));
    }
    (void)col.Apply(sets);
    f.snapshot = col.Snapshot();
    f.encoded = f.snapshot.SerializeAsString();
    return f;
  }();
  return f;
}

void BM_ClientDecodeSnapshot10k(benchmark::State& state) {
  const auto& f = fixture();
  auto container = store::MemoryContainer::New();
  auto device = container->NewDevice();
  device->ID = types::JID{"628000", 0, 4, 0, "s.whatsapp.net"};
  if (device->Save(Context::Background())) std::abort();
  if (device->AppStateKeys->PutAppStateSyncKey(Context::Background(), f.keyID, {f.keyData, {}, 1})) std::abort();
  appstate::Processor proc(device, nullptr);
  const auto ctx = Context::Background();
  int64_t peakOver = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (device->AppState->DeleteAppStateVersion(ctx, "critical_unblock_low")) std::abort();
    const int64_t base = liveBytes.load();
    peakBytes = base;
    state.ResumeTiming();

    appstate::PatchList list;
    list.Name = "critical_unblock_low";
    list.Snapshot.emplace();
    if (!list.Snapshot->ParseFromString(f.encoded)) std::abort();
    auto out = proc.DecodePatches(ctx, list, {}, true);
    if (out.Err || out.Mutations.size() != kRecords) std::abort();
    benchmark::DoNotOptimize(out.State.Hash.data());

    state.PauseTiming();
    peakOver = std::max(peakOver, peakBytes.load() - base);
    state.ResumeTiming();
  }
  state.counters["records"] = kRecords;
  state.counters["snapshot_bytes"] = static_cast<double>(f.encoded.size());
  state.counters["peak_heap_x_snapshot"] = static_cast<double>(peakOver) / static_cast<double>(f.encoded.size());
}

// The cryptographic work of the same decoding, nothing else: per record
// HMAC-SHA512 (content MAC), AES-256-CBC (decryption), HMAC-SHA256 (index
// MAC) and HKDF-SHA-256 to 128 bytes (LT-hash), summed into a hash; once the
// snapshot MAC. Contexts are made once and reused, as a careful plain
// program would.
void BM_OpenSSLPlainLoop10k(benchmark::State& state) {
  const auto& f = fixture();
  const auto keys = at::Expand(f.keyData);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* h512 = EVP_MAC_CTX_new(mac);
  EVP_MAC_CTX* h256 = EVP_MAC_CTX_new(mac);
  EVP_CIPHER_CTX* aes = EVP_CIPHER_CTX_new();
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* hkdf = EVP_KDF_CTX_new(kdf);
  char sha512[] = "SHA512", sha256[] = "SHA256";
  OSSL_PARAM p512[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha512, 0), OSSL_PARAM_END};
  OSSL_PARAM p256[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha256, 0), OSSL_PARAM_END};
  std::string info = "WhatsApp Patch Integrity";
  std::vector<uint8_t> plain(4096);
  for (auto _ : state) {
    std::array<uint16_t, 64> hash{};
    for (const auto& rec : f.snapshot.records()) {
      const std::string& blob = rec.value().blob();
      const auto* b = reinterpret_cast<const uint8_t*>(blob.data());
      const size_t contentLen = blob.size() - 32;
      const std::string& kid = rec.keyid().id();
      uint8_t out[64];
      size_t n = 0;
      uint8_t op = 1;
      uint8_t len[8] = {0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(kid.size() + 1)};
      EVP_MAC_init(h512, keys.ValueMAC.data(), 32, p512);
      EVP_MAC_update(h512, &op, 1);
      EVP_MAC_update(h512, reinterpret_cast<const uint8_t*>(kid.data()), kid.size());
      EVP_MAC_update(h512, b, contentLen);
      EVP_MAC_update(h512, len, 8);
      EVP_MAC_final(h512, out, &n, sizeof out);
      if (memcmp(out, b + contentLen, 32) != 0) std::abort();

      int l1 = 0, l2 = 0;
      EVP_DecryptInit_ex(aes, EVP_aes_256_cbc(), nullptr, keys.ValueEncryption.data(), b);
      EVP_DecryptUpdate(aes, plain.data(), &l1, b + 16, static_cast<int>(contentLen - 16));
      if (EVP_DecryptFinal_ex(aes, plain.data() + l1, &l2) != 1) std::abort();

      EVP_MAC_init(h256, keys.Index.data(), 32, p256);
      EVP_MAC_update(h256, plain.data(), static_cast<size_t>(l1 + l2));  // stands in for the index bytes
      EVP_MAC_final(h256, out, &n, sizeof out);
      benchmark::DoNotOptimize(out);

      uint8_t e[128];
      OSSL_PARAM kp[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, sha256, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(b + contentLen), 32),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
                         OSSL_PARAM_END};
      if (EVP_KDF_derive(hkdf, e, sizeof e, kp) != 1) std::abort();
      for (size_t i = 0; i < 64; ++i) hash[i] = static_cast<uint16_t>(hash[i] + (e[2 * i] | (e[2 * i + 1] << 8)));
    }
    uint8_t out[32];
    size_t n = 0;
    EVP_MAC_init(h256, keys.SnapshotMAC.data(), 32, p256);
    EVP_MAC_update(h256, reinterpret_cast<const uint8_t*>(hash.data()), sizeof hash);
    EVP_MAC_final(h256, out, &n, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  EVP_KDF_CTX_free(hkdf);
  EVP_KDF_free(kdf);
  EVP_CIPHER_CTX_free(aes);
  EVP_MAC_CTX_free(h256);
  EVP_MAC_CTX_free(h512);
  EVP_MAC_free(mac);
  state.counters["records"] = kRecords;
}

BENCHMARK(BM_ClientDecodeSnapshot10k)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_OpenSSLPlainLoop10k)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
