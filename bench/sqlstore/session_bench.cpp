// Session load and store against a wa.db file holding 2,000 peer devices:
// the stored JSON record is read, turned into the library's record, turned
// back and written, as the Signal adapters do for every message.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "signal/session.hpp"
#include "tessera/store/sqlstore/container.hpp"

namespace {

using namespace tessera;
using namespace tessera::store;

constexpr int kPeers = 2000;
const Context bg = Context::Background();

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<sqlstore::Container> container;
  std::shared_ptr<Device> device;
  std::vector<libsignal::ProtocolAddress> peers;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sqlstore-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    auto c = sqlstore::Container::New(bg, "sqlite3", "file:" + (dir / "wa.db").string() + "?_foreign_keys=on",
                                      log::Noop());
    if (!c.ok()) std::abort();
    container = *c;
    device = NewPaired("628100:1");
    auto peer = NewPaired("628200:1");
    // One real session, built through the library, copied to every peer row.
    auto keys = peer->PreKeys->GetOrGenPreKeys(bg, 1);
    libsignal::PreKeyBundle b;
    b.RegistrationID = peer->RegistrationID;
    b.DeviceID = 1;
    b.PreKey = libsignal::PreKeyBundle::OneTimePreKey{(*keys)[0].KeyID, (*keys)[0].Pub};
    b.SignedPreKeyID = peer->SignedPreKey.KeyID;
    b.SignedPreKeyPublic = peer->SignedPreKey.Pub;
    b.SignedPreKeySignature = *peer->SignedPreKey.Signature;
    b.IdentityKey = peer->IdentityKey.Pub;
    const libsignal::ProtocolAddress first{"628200", 1};
    if (libsignal::ProcessBundle(bg, *device, first, b)) std::abort();
    for (int i = 0; i < 5; ++i) {
      std::vector<uint8_t> text = {'h', 'i'};
      if (!libsignal::Encrypt(bg, *device, first, text).ok()) std::abort();
    }
    auto record = device->Sessions->GetSession(bg, first.String());
    if (!record.ok() || !*record) std::abort();
    Error err = container->DB()->DoTx(bg, [&](const Context& tx) -> Error {
      for (int i = 0; i < kPeers; ++i) {
        peers.push_back({std::to_string(6281000000000 + i), static_cast<uint32_t>(i % 4)});
        TRY(device->Sessions->PutSession(tx, peers.back().String(), **record));
      }
      return {};
    });
    if (err) std::abort();
  }
  ~Fixture() {
    container->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::shared_ptr<Device> NewPaired(const std::string& jid) {
    auto d = container->NewDevice();
    d->ID = *types::ParseJID(jid + "@s.whatsapp.net");
    proto::ADVSignedDeviceIdentity a;
    a.set_details("d");
    a.set_accountsignature(std::string(64, 'a'));
    a.set_accountsignaturekey(std::string(32, 'k'));
    a.set_devicesignature(std::string(64, 's'));
    d->Account = a;
    if (d->Save(bg)) std::abort();
    return d;
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

// LoadSession + StoreSession through the device's adapters (JSON codec
// included), one random peer per iteration.
void BM_SessionLoadStore(benchmark::State& state) {
  auto& f = F();
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> pick(0, kPeers - 1);
  for (auto _ : state) {
    const auto& addr = f.peers[pick(rng)];
    auto rec = f.device->LoadSession(bg, addr);
    if (!rec.ok()) state.SkipWithError(rec.error().Message().c_str());
    if (Error e = f.device->StoreSession(bg, addr, rec->get())) state.SkipWithError(e.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["sessions"] = kPeers;
}
BENCHMARK(BM_SessionLoadStore)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same pair of operations on raw stored bytes: the database's share.
void BM_SessionRowGetPut(benchmark::State& state) {
  auto& f = F();
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> pick(0, kPeers - 1);
  for (auto _ : state) {
    const std::string addr = f.peers[pick(rng)].String();
    auto raw = f.device->Sessions->GetSession(bg, addr);
    if (!raw.ok() || !*raw) state.SkipWithError("missing session");
    if (Error e = f.device->Sessions->PutSession(bg, addr, **raw)) state.SkipWithError(e.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionRowGetPut)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Load and store of 100 sessions inside one transaction, as a burst of
// decryptions would do.
void BM_SessionLoadStoreBatchedTx(benchmark::State& state) {
  auto& f = F();
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> pick(0, kPeers - 1);
  for (auto _ : state) {
    Error err = f.container->DB()->DoTx(bg, [&](const Context& tx) -> Error {
      for (int i = 0; i < 100; ++i) {
        const auto& addr = f.peers[pick(rng)];
        TRY_ASSIGN(auto rec, f.device->LoadSession(tx, addr));
        TRY(f.device->StoreSession(tx, addr, rec.get()));
      }
      return {};
    });
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_SessionLoadStoreBatchedTx)->Unit(benchmark::kMillisecond)->UseRealTime();

// The store side of one send: three copies of a text encrypted in one
// transaction (load, ratchet, store per copy; one commit), as a send to a
// contact with two devices plus the account's phone does.
void BM_EncryptThreeCopiesInTx(benchmark::State& state) {
  auto& f = F();
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> pick(0, kPeers - 1);
  const std::vector<uint8_t> padded(48, 'x');
  for (auto _ : state) {
    Error err = f.container->DB()->DoTx(bg, [&](const Context& tx) -> Error {
      for (int i = 0; i < 3; ++i) {
        auto ct = libsignal::Encrypt(tx, *f.device, f.peers[pick(rng)], padded);
        if (!ct.ok()) return ct.error();
      }
      return {};
    });
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncryptThreeCopiesInTx)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
