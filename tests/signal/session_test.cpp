// One-to-one sessions between two in-process parties.
#include <gtest/gtest.h>

#include "signal/parties.hpp"
#include "signal/session.hpp"

namespace tessera::libsignal {
namespace {

using testing::Bytes;
using testing::NewParty;
using testing::Party;
using testing::Receive;
using testing::Text;

const Context bg = Context::Background();

// ASSERT macros need a function returning void, so this uses EXPECT. After a failure it returns an
// empty message, and the test goes on to fail where that message is used.
EncryptedMessage Send(Party& from, const Party& to, const std::string& text) {
  auto m = Encrypt(bg, *from.device, to.addr, Bytes(text));
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return m.ok() ? *m : EncryptedMessage{};
}

// GoogleTest builds a new fixture for each test, so both parties start with empty stores and no
// session. Bob's device 3 shows up in the stored address as "6282222:3".
class SessionTest : public ::testing::Test {
 protected:
  Party alice = NewParty("6281111", 0);
  Party bob = NewParty("6282222", 3);
};

TEST_F(SessionTest, PrekeyThenNormalMessagesInBothDirections) {
  // The bundle is kept because its one-time prekey ID is checked twice below: once in the message
  // Alice sends and once in Bob's store after use.
  auto bundle = bob.Bundle();
  ASSERT_FALSE(ProcessBundle(bg, *alice.device, bob.addr, bundle));
  EXPECT_TRUE(*alice.device->ContainsSession(bg, bob.addr));
  // The session is stored under Bob's address string.
  EXPECT_TRUE(*alice.mem->HasSession(bg, "6282222:3"));

  // Until Bob answers, everything Alice sends is a prekey message.
  auto first = Send(alice, bob, "hello bob");
  auto second = Send(alice, bob, "are you there");
  EXPECT_EQ(first.Type, MessageType::PreKey);
  EXPECT_EQ(second.Type, MessageType::PreKey);

  // Bob has no session yet, so the message itself must name the keys Alice used and carry her
  // identity key.
  auto parsed = PreKeySignalMessage::Parse(first.Serialized);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->RegistrationID(), alice.device->RegistrationID);
  EXPECT_EQ(parsed->PreKeyID(), bundle.PreKey->ID);
  EXPECT_EQ(parsed->SignedPreKeyID(), bob.device->SignedPreKey.KeyID);
  EXPECT_EQ(parsed->IdentityKey(), alice.device->IdentityKey.Pub);

  auto p1 = Receive(bob, alice, first);
  ASSERT_TRUE(p1.ok()) << p1.error().Message();
  EXPECT_EQ(Text(*p1), "hello bob");
  // The one-time prekey is used up and Alice's identity is remembered.
  EXPECT_FALSE(bob.device->PreKeys->GetPreKey(bg, bundle.PreKey->ID)->has_value());
  // The key of an unrelated party is refused because one is now stored for Alice. With nothing
  // stored a first key is accepted, as the receive above shows.
  EXPECT_FALSE(*bob.mem->IsTrustedIdentity(bg, alice.addr.String(), testing::NewParty("x").device->IdentityKey.Pub));
  // The second prekey message uses the session the first one built.
  auto p2 = Receive(bob, alice, second);
  ASSERT_TRUE(p2.ok()) << p2.error().Message();
  EXPECT_EQ(Text(*p2), "are you there");

  // Bob's session was built from Alice's message, so he has nothing left to announce and his first
  // reply is already a normal message.
  auto reply = Send(bob, alice, "hi alice");
  EXPECT_EQ(reply.Type, MessageType::Whisper);
  auto r = Receive(alice, bob, reply);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Text(*r), "hi alice");

  // Bob's answer acknowledged the session: Alice now sends normal messages.
  for (int i = 0; i < 5; ++i) {
    // Both sides answer in each round, so the ratchet turns in both directions instead of one
    // chain just growing longer.
    auto a = Send(alice, bob, "a" + std::to_string(i));
    EXPECT_EQ(a.Type, MessageType::Whisper);
    auto got = Receive(bob, alice, a);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Text(*got), "a" + std::to_string(i));
    auto b = Send(bob, alice, "b" + std::to_string(i));
    auto got2 = Receive(alice, bob, b);
    ASSERT_TRUE(got2.ok()) << got2.error().Message();
    EXPECT_EQ(Text(*got2), "b" + std::to_string(i));
  }
}

TEST_F(SessionTest, BundleWithoutOneTimePrekey) {
  ASSERT_FALSE(ProcessBundle(bg, *alice.device, bob.addr, bob.Bundle(false)));
  auto m = Send(alice, bob, "signed prekey only");
  auto parsed = PreKeySignalMessage::Parse(m.Serialized);
  ASSERT_TRUE(parsed.ok());
  // The missing prekey must arrive as no ID at all, not as ID 0.
  EXPECT_FALSE(parsed->PreKeyID().has_value());
  auto p = Receive(bob, alice, m);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(Text(*p), "signed prekey only");
}

TEST_F(SessionTest, OutOfOrderAndDuplicateDelivery) {
  ASSERT_FALSE(ProcessBundle(bg, *alice.device, bob.addr, bob.Bundle()));
  // Alice has to receive one answer before the real test starts; otherwise the messages below
  // would still be prekey messages.
  ASSERT_TRUE(Receive(bob, alice, Send(alice, bob, "setup")).ok());
  ASSERT_TRUE(Receive(alice, bob, Send(bob, alice, "ack")).ok());

  std::vector<EncryptedMessage> sent;
  for (int i = 0; i < 4; ++i) sent.push_back(Send(alice, bob, "m" + std::to_string(i)));
  // Reading message 3 first makes Bob keep the keys of 0, 1 and 2. The later reads then take them
  // in the order 0, 2, 1.
  for (int i : {3, 0, 2, 1}) {
    auto p = Receive(bob, alice, sent[i]);
    ASSERT_TRUE(p.ok()) << "message " << i << ": " << p.error().Message();
    EXPECT_EQ(Text(*p), "m" + std::to_string(i));
  }
  auto again = Receive(bob, alice, sent[2]);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrDuplicateMessage)) << again.error().Message();

  // A message from an older sending chain (before Bob's reply ratcheted it)
  // still decrypts after newer ones.
  auto b1 = Send(bob, alice, "chain 1");
  // Both messages are encrypted before Alice sees either, so they share one sending chain. Sending
  // this one after the ratchet would put it on the new chain and miss the point.
  auto b1late = Send(bob, alice, "chain 1, late");
  ASSERT_TRUE(Receive(alice, bob, b1).ok());
  // Alice answers after reading the first message, so hers brings a new ratchet key and Bob's next
  // message starts another chain.
  ASSERT_TRUE(Receive(bob, alice, Send(alice, bob, "ratchet")).ok());
  auto b2 = Send(bob, alice, "chain 2");
  ASSERT_TRUE(Receive(alice, bob, b2).ok());
  // By now Alice has moved to Bob's newer chain, so the key has to come from the older receiver
  // chain still in the session.
  auto late = Receive(alice, bob, b1late);
  ASSERT_TRUE(late.ok()) << late.error().Message();
  EXPECT_EQ(Text(*late), "chain 1, late");
}

TEST_F(SessionTest, UntrustedIdentityIsADistinctErrorAndChangesNothing) {
  // Bob already knows another identity key for Alice's address.
  auto other = NewParty("someone");
  ASSERT_FALSE(bob.device->SaveIdentity(bg, alice.addr, other.device->IdentityKey.Pub));

  auto bundle = bob.Bundle();
  // Alice has no conflicting key for Bob, so her side succeeds and the refusal can come only from
  // Bob.
  ASSERT_FALSE(ProcessBundle(bg, *alice.device, bob.addr, bundle));
  auto m = Send(alice, bob, "who am i");
  auto p = Receive(bob, alice, m);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Is(ErrUntrustedIdentity)) << p.error().Message();
  // The identity check has to come before any lasting change. With a session stored or the
  // one-time prekey removed, the retry below could not build the session from the same message.
  EXPECT_FALSE(*bob.device->ContainsSession(bg, alice.addr));
  EXPECT_TRUE(bob.device->PreKeys->GetPreKey(bg, bundle.PreKey->ID)->has_value()) << "prekey must survive";

  // Once the old identity is cleared (what auto-trust does), the retry works.
  ASSERT_FALSE(bob.mem->DeleteIdentity(bg, alice.addr.String()));
  // This is the same message as before, not a new one, so it also proves that the refused attempt
  // used nothing up.
  auto retry = Receive(bob, alice, m);
  ASSERT_TRUE(retry.ok()) << retry.error().Message();
  EXPECT_EQ(Text(*retry), "who am i");

  // The same check applies to a bundle whose identity key changed.
  auto carol = NewParty("6283333");
  // Here the conflict is on Alice's side: she remembers a different key for Carol, so Carol's
  // valid bundle must be refused.
  ASSERT_FALSE(alice.device->SaveIdentity(bg, carol.addr, other.device->IdentityKey.Pub));
  Error err = ProcessBundle(bg, *alice.device, carol.addr, carol.Bundle());
  EXPECT_TRUE(err.Is(ErrUntrustedIdentity)) << err.Message();
  EXPECT_FALSE(*alice.device->ContainsSession(bg, carol.addr));
}

TEST_F(SessionTest, BadBundleSignatureIsRefused) {
  auto bundle = bob.Bundle();
  bundle.SignedPreKeySignature[10] ^= 0x40;
  Error err = ProcessBundle(bg, *alice.device, bob.addr, bundle);
  EXPECT_TRUE(err.Is(ErrInvalidSignature)) << err.Message();
  // A new bundle replaces the damaged signature, so that the wrong identity key is the one fault
  // left in this second case.
  bundle = bob.Bundle();
  bundle.IdentityKey = alice.device->IdentityKey.Pub;  // signed by someone else
  EXPECT_TRUE(ProcessBundle(bg, *alice.device, bob.addr, bundle).Is(ErrInvalidSignature));
  // Checked after both attempts: neither refused bundle may leave a session behind.
  EXPECT_FALSE(*alice.device->ContainsSession(bg, bob.addr));
}

TEST_F(SessionTest, NoSessionErrors) {
  auto enc = Encrypt(bg, *alice.device, bob.addr, Bytes("x"));
  ASSERT_FALSE(enc.ok());
  EXPECT_TRUE(enc.error().Is(ErrNoSession)) << enc.error().Message();

  // A normal message from a session Bob never built.
  ASSERT_FALSE(ProcessBundle(bg, *alice.device, bob.addr, bob.Bundle()));
  // Receiving this gives Bob a session, so his message below is a normal one. SignalMessage::Parse
  // would refuse a prekey message.
  ASSERT_TRUE(Receive(bob, alice, Send(alice, bob, "setup")).ok());
  auto carol = NewParty("6283333");
  auto m = Send(bob, alice, "for alice");
  auto parsed = SignalMessage::Parse(m.Serialized);
  ASSERT_TRUE(parsed.ok());
  // Carol's device has no session with Bob's address, and that lookup fails whatever the message
  // holds.
  auto dec = Decrypt(bg, *carol.device, bob.addr, *parsed);
  ASSERT_FALSE(dec.ok());
  EXPECT_TRUE(dec.error().Is(ErrNoSession)) << dec.error().Message();
}

TEST_F(SessionTest, TamperedMessageFailsAndTheSessionSurvives) {
  ASSERT_FALSE(ProcessBundle(bg, *alice.device, bob.addr, bob.Bundle()));
  ASSERT_TRUE(Receive(bob, alice, Send(alice, bob, "setup")).ok());
  ASSERT_TRUE(Receive(alice, bob, Send(bob, alice, "ack")).ok());

  auto m = Send(alice, bob, "integrity");
  auto bad = m;
  // One bit is flipped in place, so the length stays the same and the message still parses; the
  // refusal has to come from decryption.
  bad.Serialized[bad.Serialized.size() - 3] ^= 0x01;  // inside the MAC
  auto badBody = m;
  badBody.Serialized[10] ^= 0x01;  // inside the ciphertext
  for (const auto* t : {&bad, &badBody}) {
    auto p = Receive(bob, alice, *t);
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(p.error().Is(ErrInvalidMessage)) << p.error().Message();
  }
  // The intact message comes last on purpose. It would fail if either refused copy had moved the
  // stored chain on or used up the message key.
  auto good = Receive(bob, alice, m);
  ASSERT_TRUE(good.ok()) << good.error().Message();
  EXPECT_EQ(Text(*good), "integrity");
}

TEST(MessageParseTest, MalformedInputIsAnError) {
  Party alice = NewParty("6281111");
  Party bob = NewParty("6282222");
  ASSERT_FALSE(ProcessBundle(bg, *alice.device, bob.addr, bob.Bundle()));
  auto pre = Encrypt(bg, *alice.device, bob.addr, Bytes("x"));
  ASSERT_TRUE(pre.ok());

  // Each input goes to four parsers, so an error is required whichever kind of message the bytes
  // are taken for. The half message is cut from a real one, so it begins correctly and the damage
  // shows only further in.
  std::vector<std::vector<uint8_t>> inputs = {
      {},
      {0x33},                        // version byte only
      {0x33, 0xff, 0xff, 0xff},      // broken protobuf
      {0x23, 0x0a, 0x01, 0x00},      // old version 2
      std::vector<uint8_t>(pre->Serialized.begin(), pre->Serialized.begin() + pre->Serialized.size() / 2),
      std::vector<uint8_t>(200, 0xAA),
  };
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& in = inputs[i];
    EXPECT_FALSE(PreKeySignalMessage::Parse(in).ok()) << "input " << i;
    EXPECT_FALSE(SignalMessage::Parse(in).ok()) << "input " << i;
    EXPECT_FALSE(SenderKeyMessage::Parse(in).ok()) << "input " << i;
    EXPECT_FALSE(SenderKeyDistributionMessage::Parse(in).ok()) << "input " << i;
  }
  // A prekey message is not a normal message.
  EXPECT_TRUE(PreKeySignalMessage::Parse(pre->Serialized).ok());
  EXPECT_FALSE(SignalMessage::Parse(pre->Serialized).ok());
}

// Forwards to a device and counts the session reads and writes.
class CountingStore final : public ProtocolStore {
 public:
  // The store is held by reference and must outlive this object; in the test it is Alice's device,
  // owned by the fixture.
  explicit CountingStore(ProtocolStore& inner) : in_(inner) {}
  int loads = 0, stores = 0;

  IdentityKeyPair GetIdentityKeyPair() override { return in_.GetIdentityKeyPair(); }
  uint32_t GetLocalRegistrationID() override { return in_.GetLocalRegistrationID(); }
  Error SaveIdentity(const Context& c, const ProtocolAddress& a, const std::array<uint8_t, 32>& k) override {
    return in_.SaveIdentity(c, a, k);
  }
  Result<bool> IsTrustedIdentity(const Context& c, const ProtocolAddress& a, const std::array<uint8_t, 32>& k) override {
    return in_.IsTrustedIdentity(c, a, k);
  }
  Result<std::optional<PreKeyRecord>> LoadPreKey(const Context& c, uint32_t id) override { return in_.LoadPreKey(c, id); }
  Error RemovePreKey(const Context& c, uint32_t id) override { return in_.RemovePreKey(c, id); }
  Result<std::optional<SignedPreKeyRecord>> LoadSignedPreKey(const Context& c, uint32_t id) override {
    return in_.LoadSignedPreKey(c, id);
  }
  Result<SessionRecordPtr> LoadSession(const Context& c, const ProtocolAddress& a) override {
    // Counted before the call is passed on, so a load that fails would count too. Stores are
    // counted the same way.
    ++loads;
    return in_.LoadSession(c, a);
  }
  Error StoreSession(const Context& c, const ProtocolAddress& a, const session_record* r) override {
    ++stores;
    return in_.StoreSession(c, a, r);
  }
  Result<bool> ContainsSession(const Context& c, const ProtocolAddress& a) override { return in_.ContainsSession(c, a); }
  Result<SenderKeyRecordPtr> LoadSenderKey(const Context& c, const SenderKeyName& n) override {
    return in_.LoadSenderKey(c, n);
  }
  Error StoreSenderKey(const Context& c, const SenderKeyName& n, sender_key_record* r) override {
    return in_.StoreSenderKey(c, n, r);
  }

 private:
  ProtocolStore& in_;
};

// The record Encrypt checks is the one the cipher ratchets: one read and one
// write per message, and every message still takes the next chain step.
TEST_F(SessionTest, EncryptReadsTheSessionOnce) {
  ASSERT_FALSE(ProcessBundle(bg, *alice.device, bob.addr, bob.Bundle()));
  ASSERT_TRUE(Receive(bob, alice, Send(alice, bob, "setup")).ok());
  ASSERT_TRUE(Receive(alice, bob, Send(bob, alice, "answer")).ok());
  // Created after the handshake, so its counters start at zero and cover the messages below alone.
  CountingStore counting(*alice.device);
  std::vector<EncryptedMessage> sent;
  for (int i = 0; i < 3; ++i) {
    auto m = Encrypt(bg, counting, bob.addr, Bytes("m" + std::to_string(i)));
    ASSERT_TRUE(m.ok()) << m.error().Message();
    // After message 0 both counts must be 1, and after message 2 they must be 3. A second load
    // inside Encrypt would already break the first round.
    EXPECT_EQ(counting.loads, i + 1);
    EXPECT_EQ(counting.stores, i + 1);
    sent.push_back(*m);
  }
  for (int i = 0; i < 3; ++i) {
    // Alice's stored session must have advanced between sends for Bob to read the three in turn; a
    // repeated chain step would come back as a duplicate.
    auto got = Receive(bob, alice, sent[i]);
    ASSERT_TRUE(got.ok()) << i << ": " << got.error().Message();
    EXPECT_EQ(Text(*got), "m" + std::to_string(i));
  }
  // A replay of the last one is a duplicate: each message had its own key.
  EXPECT_TRUE(Receive(bob, alice, sent[2]).error().Is(ErrDuplicateMessage));
}

TEST(SessionStoreErrorTest, StoreFailuresAreWrappedWithTheAddress) {
  Party alice = NewParty("6281111");
  Party bob = NewParty("6282222");
  ASSERT_FALSE(ProcessBundle(bg, *alice.device, bob.addr, bob.Bundle()));
  const Error boom = Error::New("disk on fire");
  // The next store call fails with this error, and the message below shows that it was the session
  // load. The failure is then used up, so PutSession works again.
  alice.mem->FailNext(boom);
  auto enc = Encrypt(bg, *alice.device, bob.addr, Bytes("x"));
  ASSERT_FALSE(enc.ok());
  // The wrapping adds the address to the text but keeps the cause, so callers can still test for
  // the original error.
  EXPECT_TRUE(enc.error().Is(boom));
  EXPECT_EQ(enc.error().Message(), "failed to load session with 6282222:0: disk on fire");

  // A stored session that cannot be read is reported, not treated as empty.
  ASSERT_FALSE(alice.mem->PutSession(bg, bob.addr.String(), Bytes("not a session")));
  enc = Encrypt(bg, *alice.device, bob.addr, Bytes("x"));
  ASSERT_FALSE(enc.ok());
  EXPECT_NE(enc.error().Message().find("failed to deserialize session with 6282222:0"), std::string::npos)
      << enc.error().Message();

  // A stored record without a sending chain is no usable session.
  auto empty = NewSessionRecord();
  // Unlike the bytes above, an empty record encodes and reads back without trouble. Encrypt must
  // notice by itself that there is no sending chain and report ErrNoSession.
  auto emptyBytes = EncodeSessionRecord(empty.get());
  ASSERT_TRUE(emptyBytes.ok());
  ASSERT_FALSE(alice.mem->PutSession(bg, bob.addr.String(), *emptyBytes));
  enc = Encrypt(bg, *alice.device, bob.addr, Bytes("x"));
  ASSERT_FALSE(enc.ok());
  EXPECT_TRUE(enc.error().Is(ErrNoSession)) << enc.error().Message();

  auto cancelled = Context::WithCancel(bg);
  // The second member is the cancel function. The store still holds the empty record, so getting
  // ErrCanceled and not ErrNoSession shows that cancellation is noticed first.
  cancelled.second();
  EXPECT_TRUE(Encrypt(cancelled.first, *alice.device, bob.addr, Bytes("x")).error().Is(ErrCanceled));
}

}  // namespace
}  // namespace tessera::libsignal
