// Sender keys between in-process parties.
#include <gtest/gtest.h>

#include "signal/group.hpp"
#include "signal/parties.hpp"

namespace tessera::libsignal {
namespace {

using testing::Bytes;
using testing::NewParty;
using testing::Party;
using testing::Text;

const Context bg = Context::Background();
const std::string kGroup = "120363000000000001@g.us";

// Parsing comes first, and TRY_ASSIGN returns its error at once, so a failed Read can come from
// either step. The name passed as from, not anything in the bytes, selects the sender key.
Result<std::vector<uint8_t>> Read(Party& member, const SenderKeyName& from, const std::vector<uint8_t>& wire) {
  TRY_ASSIGN(auto msg, SenderKeyMessage::Parse(wire));
  return GroupDecrypt(bg, *member.device, from, msg);
}

TEST(GroupTest, DistributedSenderKeyDecryptsInAnyOrder) {
  // Device 2 becomes part of the address, which is why the store lookup below uses "6281111:2".
  // Bob and Carol take the default device 0.
  Party alice = NewParty("6281111", 2);
  Party bob = NewParty("6282222");
  Party carol = NewParty("6283333");
  SenderKeyName aliceInGroup{kGroup, alice.addr};

  auto dist = CreateSenderKeyDistribution(bg, *alice.device, aliceInGroup);
  ASSERT_TRUE(dist.ok()) << dist.error().Message();
  // The key is stored under the group and Alice's address string.
  EXPECT_TRUE(alice.mem->GetSenderKey(bg, kGroup, "6281111:2")->has_value());
  // Asking again hands out the same key, not a new one.
  auto again = CreateSenderKeyDistribution(bg, *alice.device, aliceInGroup);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ID(), dist->ID());

  // Both members parse these same bytes, so the key has to survive serialisation as well as
  // processing.
  auto wire = dist->Serialize();
  for (Party* m : {&bob, &carol}) {
    auto parsed = SenderKeyDistributionMessage::Parse(wire);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    // An Error is true when it holds a failure, so ASSERT_FALSE here means the key was accepted.
    ASSERT_FALSE(ProcessSenderKeyDistribution(bg, *m->device, aliceInGroup, *parsed));
  }

  // The four messages are encrypted before any is read, which leaves the delivery order free for
  // each member.
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 4; ++i) {
    auto c = GroupEncrypt(bg, *alice.device, aliceInGroup, Bytes("g" + std::to_string(i)));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    sent.push_back(*c);
  }
  for (int i : {0, 1, 2, 3}) {
    auto p = Read(bob, aliceInGroup, sent[i]);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(Text(*p), "g" + std::to_string(i));
  }
  // Carol starts with message 3, so her chain has to step past 0, 1 and 2 and keep their keys for
  // the later reads.
  for (int i : {3, 1, 0, 2}) {
    auto p = Read(carol, aliceInGroup, sent[i]);
    ASSERT_TRUE(p.ok()) << "message " << i << ": " << p.error().Message();
    EXPECT_EQ(Text(*p), "g" + std::to_string(i));
  }
  // Bob used up the key of message 1 in the loop above, so the second read must report a duplicate
  // and not a general failure.
  auto dup = Read(bob, aliceInGroup, sent[1]);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().Is(ErrDuplicateMessage)) << dup.error().Message();
}

TEST(GroupTest, MissingSenderKeyIsADistinctError) {
  Party alice = NewParty("6281111");
  Party bob = NewParty("6282222");
  SenderKeyName aliceInGroup{kGroup, alice.addr};

  // Encrypting does not create a key on demand; CreateSenderKeyDistribution has to run first.
  auto enc = GroupEncrypt(bg, *alice.device, aliceInGroup, Bytes("nobody has my key"));
  ASSERT_FALSE(enc.ok());
  EXPECT_TRUE(enc.error().Is(ErrNoSenderKey)) << enc.error().Message();

  // The distribution message is thrown away: Alice can now encrypt, but Bob never receives her
  // key.
  ASSERT_TRUE(CreateSenderKeyDistribution(bg, *alice.device, aliceInGroup).ok());
  auto c = GroupEncrypt(bg, *alice.device, aliceInGroup, Bytes("hi"));
  ASSERT_TRUE(c.ok());
  auto p = Read(bob, aliceInGroup, *c);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Is(ErrNoSenderKey)) << p.error().Message();

  // A key for the same sender in another group does not help.
  SenderKeyName otherGroup{"120363000000000002@g.us", alice.addr};
  auto dist = CreateSenderKeyDistribution(bg, *alice.device, otherGroup);
  ASSERT_TRUE(dist.ok());
  ASSERT_FALSE(ProcessSenderKeyDistribution(bg, *bob.device, otherGroup, *dist));
  // The ciphertext is the same as before. Bob now holds a key from Alice, but the lookup goes by
  // group and sender together.
  EXPECT_TRUE(Read(bob, aliceInGroup, *c).error().Is(ErrNoSenderKey));
}

TEST(GroupTest, ForgedOrTamperedGroupMessageIsRejected) {
  Party alice = NewParty("6281111");
  Party bob = NewParty("6282222");
  Party mallory = NewParty("6289999");
  SenderKeyName aliceInGroup{kGroup, alice.addr};
  auto dist = CreateSenderKeyDistribution(bg, *alice.device, aliceInGroup);
  ASSERT_TRUE(dist.ok());
  ASSERT_FALSE(ProcessSenderKeyDistribution(bg, *bob.device, aliceInGroup, *dist));

  auto c = GroupEncrypt(bg, *alice.device, aliceInGroup, Bytes("signed"));
  ASSERT_TRUE(c.ok());
  // A copy is damaged so that the original can be read at the end.
  auto bad = *c;
  bad[bad.size() - 1] ^= 0x01;  // signature
  EXPECT_FALSE(Read(bob, aliceInGroup, bad).ok());

  // Mallory signs with her own key under Alice's name.
  SenderKeyName malloryAsAlice{kGroup, alice.addr};
  // Bob does hold a key under this name, so the refusal has to come from the message not matching
  // it, not from a missing key.
  ASSERT_TRUE(CreateSenderKeyDistribution(bg, *mallory.device, malloryAsAlice).ok());
  auto forged = GroupEncrypt(bg, *mallory.device, malloryAsAlice, Bytes("trust me"));
  ASSERT_TRUE(forged.ok());
  EXPECT_FALSE(Read(bob, aliceInGroup, *forged).ok());

  // The genuine message still decrypts afterwards.
  auto p = Read(bob, aliceInGroup, *c);
  // The damaged copy differs from this message only in its signature. Had the failed read used up
  // the message key, this one would be refused as a duplicate.
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(Text(*p), "signed");
}

}  // namespace
}  // namespace tessera::libsignal
