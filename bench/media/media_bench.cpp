// Side by side in one run:
// - checking and decrypting a 32 MB media file (file hash, MAC, AES-256-CBC,
//   plaintext hash) by the client's code, and by OpenSSL in a plain loop;
// - the peak memory of downloading that file from the local HTTPS media
//   server (counter peak_x_file: extra resident memory / file size);
// - storing the message secrets of a history sync of 100,000 messages, and
//   a plain SQLite loop inserting the same rows in one transaction.
// Ratios to report: plain_ns / client_ns per pair.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/mediaserver/media_server.hpp"
#include "tessera/client.hpp"
#include "tessera/historysync.hpp"
#include "tessera/mediacrypto.hpp"
#include "tessera/media/media_file.hpp"
#include "tessera/store/memory_store.hpp"
#include "tessera/store/sqlstore/container.hpp"

namespace {

using namespace tessera;
using mediatest::Bytes;

// 32 << 20 is 33,554,432 bytes, a multiple of 16, so CBC padding adds a full block: 33,554,448
// bytes of ciphertext, and 33,554,458 with the 10-byte MAC behind it.
constexpr size_t kFileSize = 32 << 20;
// Keep this a multiple of 100: history() builds kHistoryMessages / 100 conversations of 100
// messages each, and the item rates are computed from this number. 100,050 would still build
// 100,000 messages but report 50 more.
constexpr int kHistoryMessages = 100000;
// Goes into key derivation, so encryption, both key expansions and the download have to use the
// same string. With another one the derived MAC key differs and the MAC check fails.
const std::string kHistoryType = "WhatsApp History Keys";

// Built on the first call and then shared by the three media benchmarks. Each calls it before its
// loop, so generating and encrypting the file is not timed.
const mediatest::MediaFile& file() {
  static const mediatest::MediaFile f = mediatest::Encrypt(mediatest::Random(kFileSize), kHistoryType);
  return f;
}

// Works in place on one buffer: the split checks the file hash, moves the MAC out and leaves the
// ciphertext in body, and the decryption then turns body into the plaintext that is hashed last.
// The calls return an error that tests true on failure, hence the aborts.
void BM_ClientCheckAndDecrypt32MB(benchmark::State& state) {
  const auto& f = file();
  auto keys = ExpandMediaKey(f.MediaKey, kHistoryType);
  if (!keys.ok()) std::abort();
  std::vector<uint8_t> body, mac;
  for (auto _ : state) {
    state.PauseTiming();
    // The steps below overwrite body, so each iteration needs a new copy; without it the second
    // one would check plaintext against the encrypted file's hash and abort. The copy is made
    // while the timer is paused.
    body = f.File;  // the downloaded body
    state.ResumeTiming();
    if (SplitEncryptedFile(body, f.FileEncSHA256, mac)) std::abort();
    if (CheckAndDecryptMedia(*keys, body, mac)) std::abort();
    auto sum = MediaSHA256(body);
    if (!std::equal(sum.begin(), sum.end(), f.FileSHA256.begin())) std::abort();
    benchmark::DoNotOptimize(body.data());
  }
  // Counts plaintext bytes, as the OpenSSL loop does, so the two rates can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}

// Makes the same checks in the same order as the client benchmark, but decrypts into a separate
// buffer that is allocated once, so the input needs no copy per iteration.
void BM_OpenSSLPlainLoop32MB(benchmark::State& state) {
  const auto& f = file();
  auto k = mediatest::Expand(f.MediaKey, kHistoryType);
  std::vector<uint8_t> out(f.File.size());
  for (auto _ : state) {
    const uint8_t* data = f.File.data();
    const size_t ctLen = f.File.size() - 10;
    uint8_t sum[32];
    SHA256(data, f.File.size(), sum);
    if (memcmp(sum, f.FileEncSHA256.data(), 32) != 0) std::abort();
    HMAC_CTX* h = HMAC_CTX_new();
    HMAC_Init_ex(h, k.MACKey.data(), 32, EVP_sha256(), nullptr);
    // The MAC covers the IV followed by the ciphertext, so the order of these two updates matters.
    HMAC_Update(h, k.IV.data(), 16);
    HMAC_Update(h, data, ctLen);
    unsigned macLen = 0;
    HMAC_Final(h, sum, &macLen);
    HMAC_CTX_free(h);
    // The file carries only the first 10 of the HMAC's 32 bytes, so only those are compared.
    if (memcmp(sum, data + ctLen, 10) != 0) std::abort();
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, k.CipherKey.data(), k.IV.data());
    int n1 = 0, n2 = 0;
    // With padding on, this call holds back the last block: n1 is 33,554,432. That block is all
    // padding here, so the final call checks it and sets n2 to 0.
    EVP_DecryptUpdate(c, out.data(), &n1, data, static_cast<int>(ctLen));
    if (EVP_DecryptFinal_ex(c, out.data() + n1, &n2) != 1) std::abort();
    EVP_CIPHER_CTX_free(c);
    SHA256(out.data(), static_cast<size_t>(n1 + n2), sum);
    if (memcmp(sum, f.FileSHA256.data(), 32) != 0) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}

// Resident memory now and at its peak (VmRSS, VmHWM), in bytes.
std::pair<int64_t, int64_t> residentMemory() {
  std::ifstream in("/proc/self/status");
  std::string line;
  int64_t rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    // A line such as "VmRSS:  2048 kB" loses its six-character label; stoll skips the blanks and
    // stops at the unit, giving 2048 * 1024 = 2,097,152 bytes. A value whose line is absent stays
    // 0.
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stoll(line.substr(6)) * 1024;
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stoll(line.substr(6)) * 1024;
  }
  return {rss, hwm};
}

void BM_Download32MBPeakMemory(benchmark::State& state) {
  const auto& f = file();
  auto srv = mediatest::MediaServer::Start();
  if (!srv.ok()) std::abort();
  const std::string path = "/v/t62/big";
  (*srv)->Script(path, {mediatest::Ok(f.File)});
  auto container = store::MemoryContainer::New();
  auto client = NewClient(container->NewDevice(), log::Noop());
  client->Media.HTTP = std::make_shared<HTTPClient>(trustingOptions((*srv)->CAFile()));
  // The client is never connected in this benchmark, so the media host list is put into its cache
  // by hand, naming the local server and stamped as fetched now with a TTL of 3600.
  auto mc = std::make_shared<MediaConn>();
  mc->TTL = 3600;
  mc->FetchedAt = client->Timing.Now();
  mc->Hosts.push_back({(*srv)->Host()});
  client->mediaConnCache = mc;
  double worst = 0;
  for (auto _ : state) {
    // Reset the peak to what is resident now (the server's copy included).
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    // Has to be read after the reset and before the download, so that peak - before is only what
    // the download added.
    auto [before, _hwm] = residentMemory();
    auto got = client->DownloadMediaWithPath(Context::Background(), path + "?x=1", f.FileEncSHA256,
                                             static_cast<int64_t>(kFileSize), f.FileSHA256, f.MediaKey, kHistoryType);
    if (!got.ok() || got->size() != kFileSize) std::abort();
    auto [_rss, peak] = residentMemory();
    // Keeps the worst iteration, not the mean. With 100 MiB resident before and a peak of 164 MiB,
    // the value is 64 / 32 = 2.0.
    worst = std::max(worst, static_cast<double>(peak - before) / kFileSize);
  }
  state.counters["peak_x_file"] = worst;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}

// ---- history sync ----------------------------------------------------------

const proto::HistorySync& history() {
  static const proto::HistorySync hs = [] {
    proto::HistorySync h;
    h.set_synctype(proto::HistorySync::FULL);
    for (int c = 0; c < kHistoryMessages / 100; ++c) {
      auto* conv = h.add_conversations();
      conv->set_id(std::to_string(6281100000000 + c) + "@s.whatsapp.net");
      for (int m = 0; m < 100; ++m) {
        auto* wmi = conv->add_messages()->mutable_message();
        wmi->mutable_key()->set_remotejid(conv->id());
        // Alternates own and received messages, so half of the rows have the account as sender and
        // half the chat partner.
        wmi->mutable_key()->set_fromme(m % 2 == 0);
        // The number runs on across conversations, so no two messages share an ID: c = 12, m = 34
        // gives "3EB01234".
        wmi->mutable_key()->set_id("3EB0" + std::to_string(c * 100 + m));
        auto secret = mediatest::Random(32);
        wmi->set_messagesecret(std::string(secret.begin(), secret.end()));
      }
    }
    return h;
  }();
  return hs;
}

const std::string kOwn = "628100:4@s.whatsapp.net";

[[noreturn]] void fail(const char* what, const Error& err) {
  fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
  std::abort();
}

// A new database in its own temporary directory with one saved device. Each iteration needs one,
// since the plain loop's rows would otherwise already exist the second time and its inserts would
// do nothing.
struct FreshStore {
  std::filesystem::path dir;
  std::shared_ptr<store::sqlstore::Container> container;
  std::shared_ptr<store::Device> device;
  FreshStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "media-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer it is given, so tmpl must be a writable
    // string.
    dir = mkdtemp(tmpl.data());
    auto c = store::sqlstore::Container::New(Context::Background(), "sqlite3",
                                             "file:" + (dir / "wa.db").string() + "?_foreign_keys=on", log::Noop());
    if (!c.ok()) fail("open store", c.error());
    container = *c;
    device = container->NewDevice();
    device->ID = *types::ParseJID(kOwn);
    proto::ADVSignedDeviceIdentity account;
    account.set_details("signed details");
    account.set_accountsignaturekey(std::string(32, 'k'));
    account.set_accountsignature(std::string(64, 's'));
    account.set_devicesignature(std::string(64, 'd'));
    device->Account = account;
    if (auto err = device->Save(Context::Background())) fail("save device", err);
  }
  ~FreshStore() {
    // The device is released before its container closes, and the directory is deleted only once
    // the database is closed.
    device.reset();
    container->Close();
    std::filesystem::remove_all(dir);
  }
};

void BM_HistorySyncSecretsStored100k(benchmark::State& state) {
  const auto& hs = history();
  auto log = log::Noop();
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that reset() can run the destructor, with its close and file removal,
    // while the timer is paused.
    auto fresh = std::make_unique<FreshStore>();
    state.ResumeTiming();
    StoreHistoricalMessageSecrets(Context::Background(), *log, *fresh->device, hs);
    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kHistoryMessages);
}

void BM_PlainSQLiteLoop100k(benchmark::State& state) {
  const auto& hs = history();
  // The same rows, prepared beforehand: what the plain loop only inserts.
  struct Row {
    std::string chat, sender, id, key;
  };
  std::vector<Row> rows;
  for (const auto& conv : hs.conversations()) {
    for (const auto& m : conv.messages()) {
      const auto& k = m.message().key();
      rows.push_back({conv.id(), k.fromme() ? "628100@s.whatsapp.net" : conv.id(), k.id(), m.message().messagesecret()});
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::make_unique<FreshStore>();
    fresh->container->Close();  // the plain loop has the file to itself
    sqlite3* db = nullptr;
    if (sqlite3_open((fresh->dir / "wa.db").string().c_str(), &db) != SQLITE_OK) std::abort();
    // These settings must come before BEGIN: SQLite cannot switch to WAL inside a transaction and
    // ignores a foreign_keys change there.
    sqlite3_exec(db, "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA mmap_size=67108864", nullptr, nullptr,
                 nullptr);
    state.ResumeTiming();
    sqlite3_stmt* st = nullptr;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO tessera_message_secrets (our_jid, chat_jid, sender_jid, message_id, key) "
                       "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (our_jid, chat_jid, sender_jid, message_id) DO NOTHING",
                       -1, &st, nullptr);
    for (const auto& r : rows) {
      // SQLITE_STATIC makes SQLite keep the pointer and not copy the bytes. kOwn and rows both
      // outlive the statement, so the pointers stay valid through each step.
      sqlite3_bind_text(st, 1, kOwn.data(), static_cast<int>(kOwn.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 2, r.chat.data(), static_cast<int>(r.chat.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 3, r.sender.data(), static_cast<int>(r.sender.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 4, r.id.data(), static_cast<int>(r.id.size()), SQLITE_STATIC);
      sqlite3_bind_blob(st, 5, r.key.data(), static_cast<int>(r.key.size()), SQLITE_STATIC);
      // SQLITE_DONE is also the result when DO NOTHING skips a row, so this catches errors, not
      // duplicates.
      if (sqlite3_step(st) != SQLITE_DONE) std::abort();
      // A stepped statement must be reset before new values can be bound to it.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    // The commit is inside the timed part, so writing out the transaction counts toward the
    // result.
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    state.PauseTiming();
    sqlite3_close(db);
    fresh.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kHistoryMessages);
}

// Registered first and so run first by default: memory that the allocator keeps from earlier
// benchmarks would already count in the baseline and hide part of the growth.
BENCHMARK(BM_Download32MBPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ClientCheckAndDecrypt32MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSLPlainLoop32MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistorySyncSecretsStored100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSQLiteLoop100k)->Unit(benchmark::kMillisecond);

}  // namespace
