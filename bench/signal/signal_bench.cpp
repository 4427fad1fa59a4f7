// Signal encryption and decryption of a 100-byte message between two
// established sessions on in-memory stores (each call loads and stores the
// session through the device adapters, as the client does).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "signal/group.hpp"
#include "signal/parties.hpp"
#include "signal/session.hpp"

namespace tessera::libsignal {
namespace {

const Context bg = Context::Background();
const std::vector<uint8_t> kPlain(100, 0x42);

// Unlike assert, this stays active with NDEBUG, so the calls made inside its argument are still
// executed.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Brings both sides to a settled session. Alice starts from Bob's bundle, so her first message is
// a prekey message, and decrypting it creates Bob's session. Only after she has decrypted his
// reply does she send plain SignalMessages, which is what the benchmarks parse.
struct Pair {
  testing::Party alice = testing::NewParty("6281111");
  testing::Party bob = testing::NewParty("6282222");

  Pair() {
    Check(!ProcessBundle(bg, *alice.device, bob.addr, bob.Bundle()));
    auto first = Encrypt(bg, *alice.device, bob.addr, kPlain);
    Check(first.ok());
    auto pre = PreKeySignalMessage::Parse(first->Serialized);
    Check(pre.ok() && DecryptPreKey(bg, *bob.device, alice.addr, *pre).ok());
    auto reply = Encrypt(bg, *bob.device, alice.addr, kPlain);
    auto msg = SignalMessage::Parse(reply->Serialized);
    Check(msg.ok() && Decrypt(bg, *alice.device, bob.addr, *msg).ok());
  }
};

// Bob never answers here, so Alice only moves along one sending chain; no ratchet turn is included
// in the time.
void BM_SignalEncrypt100(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    auto m = Encrypt(bg, *p.alice.device, p.bob.addr, kPlain);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignalEncrypt100);

void BM_SignalDecrypt100(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs a new message, because decrypting one uses up its message key.
    // Encryption is kept out of the time, parsing is not.
    auto m = Encrypt(bg, *p.alice.device, p.bob.addr, kPlain);
    state.ResumeTiming();
    auto parsed = SignalMessage::Parse(m->Serialized);
    auto plain = Decrypt(bg, *p.bob.device, p.alice.addr, *parsed);
    Check(plain.ok());
    benchmark::DoNotOptimize(plain);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignalDecrypt100);

// Both directions alternate, so every message also turns the ratchet.
void BM_SignalPingPong100(benchmark::State& state) {
  Pair p;
  // The last message in Pair went from Bob to Alice, so starting with Alice makes the very first
  // iteration a change of direction.
  bool fromAlice = true;
  for (auto _ : state) {
    auto& from = fromAlice ? p.alice : p.bob;
    auto& to = fromAlice ? p.bob : p.alice;
    auto m = Encrypt(bg, *from.device, to.addr, kPlain);
    auto parsed = SignalMessage::Parse(m->Serialized);
    Check(Decrypt(bg, *to.device, from.addr, *parsed).ok());
    fromAlice = !fromAlice;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignalPingPong100);

void BM_GroupEncryptDecrypt100(benchmark::State& state) {
  Pair p;
  // The name joins the group with the sender, so Bob also files the key under Alice's address, not
  // his own.
  SenderKeyName name{"120363000000000001@g.us", p.alice.addr};
  auto dist = CreateSenderKeyDistribution(bg, *p.alice.device, name);
  // Bob must take in the distribution message before the first group message, or he has no sender
  // key to decrypt with.
  Check(dist.ok() && !ProcessSenderKeyDistribution(bg, *p.bob.device, name, *dist));
  for (auto _ : state) {
    auto c = GroupEncrypt(bg, *p.alice.device, name, kPlain);
    auto parsed = SenderKeyMessage::Parse(*c);
    Check(GroupDecrypt(bg, *p.bob.device, name, *parsed).ok());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GroupEncryptDecrypt100);

}  // namespace
}  // namespace tessera::libsignal
