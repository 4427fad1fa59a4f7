// Untrusted Signal input: the four wire messages, decrypted against real
// sessions, and the stored record forms. The first byte picks the road.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "signal/group.hpp"
#include "signal/record_codec.hpp"
#include "signal/session.hpp"
#include "tessera/store/memory_store.hpp"

namespace {

using namespace tessera;
using namespace tessera::libsignal;

const Context bg = Context::Background();

// One account held in memory. The order in the constructor matters: the ID is set before Save, and
// both StoreFor and the address are derived from that same ID, so mem is the store that belongs to
// device.
struct Party {
  std::shared_ptr<store::MemoryContainer> container = store::MemoryContainer::New();
  std::shared_ptr<store::Device> device;
  std::shared_ptr<store::MemoryStore> mem;
  ProtocolAddress addr;

  explicit Party(const char* user) {
    device = container->NewDevice();
    device->ID = types::NewJID(user, types::DefaultUserServer);
    if (device->Save(bg)) std::abort();
    mem = container->StoreFor(*device->ID);
    addr = store::ProtocolAddressOf(*device->ID);
  }
};

// Alice and Bob with a session both ways and Alice's sender key known to Bob.
struct Fixture {
  Party alice{"6281111"}, bob{"6282222"};
  SenderKeyName group{"120363000000000001@g.us", alice.addr};
  std::vector<uint8_t> bobSession, bobSenderKey;

  // Runs a whole handshake in process: Bob's public keys are copied into a bundle, Alice processes
  // it and encrypts three bytes, and Bob decrypts the reparsed message, which gives him his side
  // of the session. Only then does Alice's sender key go to him. Any failing step aborts, since
  // inputs run against a half-built fixture would test little.
  Fixture() {
    auto keys = bob.device->PreKeys->GetOrGenPreKeys(bg, 1);
    PreKeyBundle b;
    b.RegistrationID = bob.device->RegistrationID;
    b.PreKey = PreKeyBundle::OneTimePreKey{(*keys)[0].KeyID, (*keys)[0].Pub};
    b.SignedPreKeyID = bob.device->SignedPreKey.KeyID;
    b.SignedPreKeyPublic = bob.device->SignedPreKey.Pub;
    b.SignedPreKeySignature = *bob.device->SignedPreKey.Signature;
    b.IdentityKey = bob.device->IdentityKey.Pub;
    if (ProcessBundle(bg, *alice.device, bob.addr, b)) std::abort();
    auto m = Encrypt(bg, *alice.device, bob.addr, std::vector<uint8_t>{1, 2, 3});
    if (!m.ok()) std::abort();
    auto pre = PreKeySignalMessage::Parse(m->Serialized);
    if (!pre.ok() || !DecryptPreKey(bg, *bob.device, alice.addr, *pre).ok()) std::abort();
    auto dist = CreateSenderKeyDistribution(bg, *alice.device, group);
    if (!dist.ok() || ProcessSenderKeyDistribution(bg, *bob.device, group, *dist)) std::abort();
    // Taken last, so the saved bytes include what the handshake and the sender key distribution
    // wrote to Bob's store.
    bobSession = **bob.mem->GetSession(bg, alice.addr.String());
    bobSenderKey = **bob.mem->GetSenderKey(bg, group.GroupID, alice.addr.String());
  }

  // Every input starts from the same state.
  void Reset() {
    // Decrypting moves ratchet state forward, so without these writes the outcome of one input
    // would depend on those before it.
    if (bob.mem->PutSession(bg, alice.addr.String(), bobSession)) std::abort();
    if (bob.mem->PutSenderKey(bg, group.GroupID, alice.addr.String(), bobSenderKey)) std::abort();
    if (bob.mem->PutIdentity(bg, alice.addr.String(), alice.device->IdentityKey.Pub)) std::abort();
  }
};

Fixture& F() {
  // Built on the first call and never deleted, so the handshake is paid for once and no destructor
  // runs at exit.
  static Fixture* f = new Fixture();  // lives for the whole run
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Fixture& f = F();
  f.Reset();
  // A one-byte input gives an empty span, so the parsers also see zero-length data.
  std::span<const uint8_t> in(data + 1, size - 1);
  // The remainder is 0 to 5, so every byte value reaches a case: 8 picks case 2, a sender key
  // message.
  switch (data[0] % 6) {
    case 0:
      // A rejected message is an expected outcome, so the result is dropped.
      if (auto m = SignalMessage::Parse(in); m.ok()) (void)Decrypt(bg, *f.bob.device, f.alice.addr, *m);
      break;
    case 1:
      if (auto m = PreKeySignalMessage::Parse(in); m.ok()) {
        (void)m->PreKeyID();
        (void)m->IdentityKey();
        (void)DecryptPreKey(bg, *f.bob.device, f.alice.addr, *m);
      }
      break;
    case 2:
      if (auto m = SenderKeyMessage::Parse(in); m.ok()) (void)GroupDecrypt(bg, *f.bob.device, f.group, *m);
      break;
    case 3:
      if (auto m = SenderKeyDistributionMessage::Parse(in); m.ok()) {
        // A group ID other than the fixture's keeps keys from the input apart from the sender key
        // that case 2 decrypts with.
        SenderKeyName other{"120363000000000002@g.us", f.alice.addr};
        (void)ProcessSenderKeyDistribution(bg, *f.bob.device, other, *m);
        (void)m->Serialize();
      }
      break;
    case 4:
      // Only a record that decoded is encoded again.
      if (auto r = DecodeSessionRecord(in); r.ok()) (void)EncodeSessionRecord(r->get());
      break;
    case 5:
      if (auto r = DecodeSenderKeyRecord(in); r.ok()) (void)EncodeSenderKeyRecord(r->get());
      break;
  }
  return 0;
}
