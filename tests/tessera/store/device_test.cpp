// The device record, address strings and the Signal adapters.
#include <gtest/gtest.h>

#include "signal/record_codec.hpp"
#include "tessera/store/memory_store.hpp"

namespace tessera::store {
namespace {

const Context bg = Context::Background();

// Sets device and agent directly on the JID, so tests can build combinations such as an agent on
// the default server.
types::JID Dev(const std::string& user, std::string_view server, uint16_t device, uint8_t agent = 0) {
  types::JID j = types::NewJID(user, server);
  j.Device = device;
  j.RawAgent = agent;
  return j;
}

// On the default server the address is user:device; on the other servers here it is
// user_agent:device. The same string must come from SignalAddressString and ProtocolAddressOf, as
// it is the key under which sessions and identities are stored.
TEST(AddressTest, SignalAddressStrings) {
  struct Case {
    types::JID jid;
    std::string want;
  } cases[] = {
      {Dev("628", types::DefaultUserServer, 0), "628:0"},
      {Dev("628", types::DefaultUserServer, 12), "628:12"},
      {Dev("628", types::DefaultUserServer, 1, 5), "628:1"},  // agent ignored on the default server
      {Dev("987", types::LIDServer, 2), "987_1:2"},
      {Dev("987", types::LIDServer, 2, 7), "987_1:2"},        // "lid" always counts as agent 1
      {Dev("555", types::HostedServer, 4, 128), "555_128:4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SignalAddressString(c.jid), c.want) << c.jid.String();
    EXPECT_EQ(ProtocolAddressOf(c.jid).String(), c.want);
  }
  EXPECT_EQ(AllDevicesPattern("628"), "628:%");
  // An address belongs to a user only if the user is followed directly by a colon. That keeps out
  // "6281:0", which merely starts with the same digits, and "628_1:0", which has an agent part.
  EXPECT_TRUE(AddressBelongsTo("628:0", "628"));
  EXPECT_TRUE(AddressBelongsTo("628:15", "628"));
  EXPECT_FALSE(AddressBelongsTo("6281:0", "628"));
  EXPECT_FALSE(AddressBelongsTo("628", "628"));
  EXPECT_FALSE(AddressBelongsTo("628_1:0", "628"));
}

class DeviceTest : public ::testing::Test {
 protected:
  // The order matters: Save needs an ID, and StoreFor is asked for that ID's store only after the
  // device was saved. mem is the backend behind dev, which lets tests inspect rows and inject
  // failures below the adapters.
  void SetUp() override {
    container = MemoryContainer::New();
    dev = container->NewDevice();
    dev->ID = Dev("6281234", types::DefaultUserServer, 7);
    ASSERT_FALSE(dev->Save(bg));
    mem = container->StoreFor(*dev->ID);
    ASSERT_NE(mem, nullptr);
  }
  std::shared_ptr<MemoryContainer> container;
  std::shared_ptr<Device> dev;
  std::shared_ptr<MemoryStore> mem;
  // Written as "628:0" in store keys and error messages.
  libsignal::ProtocolAddress peer{"628", 0};
};

// A device that was never saved has no ID and no stores attached, but its keys already exist.
TEST_F(DeviceTest, NewDeviceIsUnpairedWithSignedPrekeyOne) {
  auto fresh = container->NewDevice();
  EXPECT_FALSE(fresh->ID.has_value());
  EXPECT_FALSE(fresh->Initialized);
  EXPECT_EQ(fresh->Identities, nullptr);
  EXPECT_EQ(fresh->SignedPreKey.KeyID, 1u);
  ASSERT_TRUE(fresh->SignedPreKey.Signature.has_value());
  // The signature covers the public key in the form SignalPublicKey returns, not the bare Pub
  // value.
  EXPECT_TRUE(keys::VerifySignature(fresh->IdentityKey.Pub, keys::SignalPublicKey(fresh->SignedPreKey.Pub),
                                    *fresh->SignedPreKey.Signature));
  EXPECT_NE(fresh->NoiseKey, fresh->IdentityKey);
  // The second device exists only to show that the secret is generated anew for each one.
  EXPECT_NE(fresh->AdvSecretKey, container->NewDevice()->AdvSecretKey);
  EXPECT_EQ(fresh->Container, container);
}

// With no saved key any identity is trusted; once one is saved, only that same key is. So b is
// refused for 628:0 while a is saved there, yet accepted for 628:1, which has no row.
TEST_F(DeviceTest, IdentityAdaptersFollowTheTrustRule) {
  auto idp = dev->GetIdentityKeyPair();
  EXPECT_EQ(idp.Public, dev->IdentityKey.Pub);
  EXPECT_EQ(idp.Private, dev->IdentityKey.Priv);
  EXPECT_EQ(dev->GetLocalRegistrationID(), dev->RegistrationID);

  keys::Key32 a = keys::NewKeyPair().Pub, b = keys::NewKeyPair().Pub;
  EXPECT_TRUE(*dev->IsTrustedIdentity(bg, peer, a)) << "unknown peers are trusted";
  ASSERT_FALSE(dev->SaveIdentity(bg, peer, a));
  EXPECT_TRUE(*dev->IsTrustedIdentity(bg, peer, a));
  EXPECT_FALSE(*dev->IsTrustedIdentity(bg, peer, b));
  // Other devices of the same user are separate rows.
  EXPECT_TRUE(*dev->IsTrustedIdentity(bg, {"628", 1}, b));
  // Saving always overwrites.
  ASSERT_FALSE(dev->SaveIdentity(bg, peer, b));
  EXPECT_TRUE(*dev->IsTrustedIdentity(bg, peer, b));
  EXPECT_FALSE(*dev->IsTrustedIdentity(bg, peer, a));
}

// A lookup has three outcomes: an error, success without a value, and success with a record. A
// missing prekey is the second, hence the separate checks of ok() and has_value().
TEST_F(DeviceTest, PrekeyAdapters) {
  EXPECT_FALSE(dev->LoadPreKey(bg, 1)->has_value()) << "no prekey is no error";
  auto keys = mem->GetOrGenPreKeys(bg, 2);
  ASSERT_TRUE(keys.ok());
  auto rec = dev->LoadPreKey(bg, (*keys)[1].KeyID);
  ASSERT_TRUE(rec.ok());
  ASSERT_TRUE(rec->has_value());
  EXPECT_EQ((*rec)->ID, (*keys)[1].KeyID);
  EXPECT_EQ((*rec)->Public, (*keys)[1].Pub);
  EXPECT_EQ((*rec)->Private, (*keys)[1].Priv);
  // Removes the second key only; the first must still load, which shows that the removal goes by
  // ID.
  ASSERT_FALSE(dev->RemovePreKey(bg, (*keys)[1].KeyID));
  EXPECT_FALSE(dev->LoadPreKey(bg, (*keys)[1].KeyID)->has_value());
  EXPECT_TRUE(dev->LoadPreKey(bg, (*keys)[0].KeyID)->has_value());

  auto spk = dev->LoadSignedPreKey(bg, dev->SignedPreKey.KeyID);
  ASSERT_TRUE(spk.ok() && spk->has_value());
  EXPECT_EQ((*spk)->Public, dev->SignedPreKey.Pub);
  EXPECT_EQ((*spk)->Signature, *dev->SignedPreKey.Signature);
  EXPECT_EQ((*spk)->Timestamp, 0u);
  // The device holds a single signed prekey, with ID 1, so the IDs on either side of it find
  // nothing, without an error.
  for (uint32_t other : {0u, 2u, 0xFFFFFFu}) {
    auto none = dev->LoadSignedPreKey(bg, other);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value()) << other;
  }
}

TEST_F(DeviceTest, SessionAdaptersRoundTripThroughTheStore) {
  EXPECT_FALSE(*dev->ContainsSession(bg, peer));
  auto empty = dev->LoadSession(bg, peer);
  ASSERT_TRUE(empty.ok()) << "an unknown session is an empty record, not an error";
  ASSERT_TRUE(static_cast<bool>(*empty));

  // Even an empty record counts as a session once stored: ContainsSession turns from false to
  // true.
  ASSERT_FALSE(dev->StoreSession(bg, peer, empty->get()));
  EXPECT_TRUE(*dev->ContainsSession(bg, peer));
  auto stored = mem->GetSession(bg, "628:0");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  auto want = libsignal::EncodeSessionRecord(empty->get());
  ASSERT_TRUE(want.ok());
  // The first star opens the result, the second the optional. The stored bytes must equal the
  // codec's own encoding of the record.
  EXPECT_EQ(**stored, *want);
  EXPECT_TRUE(dev->LoadSession(bg, peer).ok());

  // Writes undecodable bytes past the adapter, straight into the backend, to reach the deserialize
  // error.
  ASSERT_FALSE(mem->PutSession(bg, "628:0", std::vector<uint8_t>{0xff, 0x01}));
  auto broken = dev->LoadSession(bg, peer);
  ASSERT_FALSE(broken.ok());
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
  // decoder's own wording open.
  EXPECT_EQ(broken.error().Message().rfind("failed to deserialize session with 628:0: ", 0), 0u)
      << broken.error().Message();
}

TEST_F(DeviceTest, SenderKeyAdapters) {
  libsignal::SenderKeyName name{"1203630001@g.us", {"628", 3}};
  auto empty = dev->LoadSenderKey(bg, name);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(sender_key_record_is_empty(empty->get()));
  ASSERT_FALSE(dev->StoreSenderKey(bg, name, empty->get()));
  EXPECT_TRUE(mem->GetSenderKey(bg, "1203630001@g.us", "628:3")->has_value());

  ASSERT_FALSE(mem->PutSenderKey(bg, "1203630001@g.us", "628:3", std::vector<uint8_t>{0x0a, 0xff}));
  auto broken = dev->LoadSenderKey(bg, name);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message().rfind("failed to deserialize sender key from 628:3 for 1203630001@g.us: ", 0), 0u)
      << broken.error().Message();
}

// Each adapter must name its step and the address or key ID in front of the backend's error, and
// still let callers find the cause with Is.
TEST_F(DeviceTest, BackendErrorsAreWrappedWithTheirStep) {
  const Error boom = Error::New("boom");
  keys::Key32 k = keys::NewKeyPair().Pub;
  libsignal::SenderKeyName name{"1@g.us", peer};
  // The cases pass raw pointers to these records, so the owners must live until the loop is done.
  auto rec = libsignal::NewSessionRecord();
  auto skr = libsignal::NewSenderKeyRecord();
  // Adapters return different result types; each lambda reduces its call to the plain Error so
  // that one loop can check them all.
  struct Case {
    std::string want;
    std::function<Error()> call;
  } cases[] = {
      {"failed to save identity of 628:0: boom", [&] { return dev->SaveIdentity(bg, peer, k); }},
      {"failed to check if 628:0's identity is trusted: boom",
       [&] { return dev->IsTrustedIdentity(bg, peer, k).error(); }},
      {"failed to load prekey 5: boom", [&] { return dev->LoadPreKey(bg, 5).error(); }},
      {"failed to remove prekey 5: boom", [&] { return dev->RemovePreKey(bg, 5); }},
      {"failed to load session with 628:0: boom", [&] { return dev->LoadSession(bg, peer).error(); }},
      {"failed to store session with 628:0: boom", [&] { return dev->StoreSession(bg, peer, rec.get()); }},
      {"failed to check if store has session for 628:0: boom",
       [&] { return dev->ContainsSession(bg, peer).error(); }},
      {"failed to load sender key from 628:0 for 1@g.us: boom", [&] { return dev->LoadSenderKey(bg, name).error(); }},
      {"failed to store sender key from 628:0 for 1@g.us: boom",
       [&] { return dev->StoreSenderKey(bg, name, skr.get()); }},
  };
  for (const auto& c : cases) {
    // Armed again for every case, since an injected failure is used up by one store call.
    mem->FailNext(boom);
    Error err = c.call();
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(err.Is(boom)) << c.want;
  }
}

TEST_F(DeviceTest, SaveKeepsKeysAndDeleteForgetsThePairing) {
  // Copied before NoiseKey is replaced, to compare with what the saved row still holds.
  keys::KeyPair originalNoise = dev->NoiseKey;
  dev->PushName = "Toko Pulsa";
  dev->NoiseKey = keys::NewKeyPair();  // never overwrites a saved row's keys
  ASSERT_FALSE(dev->Save(bg));
  auto loaded = container->GetFirstDevice();
  EXPECT_EQ(loaded->PushName, "Toko Pulsa");
  EXPECT_EQ(loaded->NoiseKey, originalNoise);
  EXPECT_TRUE(loaded->Initialized);
  EXPECT_NE(loaded->Sessions, nullptr);

  ASSERT_FALSE(mem->PutSession(bg, "628:0", std::vector<uint8_t>{1}));
  // Set only so that the check after Delete can see it being cleared.
  dev->LID = Dev("987", types::LIDServer, 7);
  // Delete clears ID and LID on the object itself, which is why the Save and Delete at the end
  // fail with ErrDeviceIDMustBeSet.
  ASSERT_FALSE(dev->Delete(bg));
  EXPECT_FALSE(dev->ID.has_value());
  EXPECT_TRUE(dev->LID.IsEmpty());
  EXPECT_FALSE(*mem->HasSession(bg, "628:0")) << "deleting the device drops its sessions";
  // With no saved row, GetFirstDevice returns a new unpaired device rather than null, so the
  // result can be dereferenced.
  EXPECT_FALSE(container->GetFirstDevice()->ID.has_value()) << "no saved device is left";

  // Without an ID nothing can be saved or deleted.
  EXPECT_TRUE(dev->Save(bg).Is(ErrDeviceIDMustBeSet));
  EXPECT_TRUE(dev->Delete(bg).Is(ErrDeviceIDMustBeSet));
  EXPECT_FALSE(container->GetFirstDevice()->ID.has_value());
}

}  // namespace
}  // namespace tessera::store
