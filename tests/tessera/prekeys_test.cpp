/*
 * Checks the conversion between prekeys and their binary nodes in both directions, and the parsing
 * of a fetched user entry into a bundle. Small builders assemble nodes without validating them, so
 * a test can set a wrong length or type in one place and compare the exact error text. The bundle
 * tests reuse the key builder, which lets them also check how an error from an inner key is
 * wrapped.
 */
#include "tessera/prekeys.hpp"

#include <gtest/gtest.h>

namespace tessera {
namespace {

using binary::Node;
using binary::Value;

// Parentheses pick the count-and-value constructor; braces would select the one that takes a list
// of elements.
std::vector<uint8_t> filled(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

TEST(PreKeyNodes, EncodeIdsBigEndianAndRoundTrip) {
  keys::PreKey k;
  // 70000 is 0x011170, so the three ID bytes are 01 11 70 with the highest first. A small ID would
  // not reveal a wrong byte order.
  k.KeyID = 70000;
  k.Pub.fill(0xAB);
  Node n = preKeyToNode(k);
  EXPECT_EQ(n.Tag, "key");
  auto id = n.GetChildByTag("id").Content.AsBytes();
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->ToVector(), (std::vector<uint8_t>{0x01, 0x11, 0x70}));
  EXPECT_EQ(n.GetChildrenByTag("signature").size(), 0u);

  keys::PreKey s = k;
  s.KeyID = 1;
  // The presence of a signature is what turns the tag from "key" into "skey".
  s.Signature.emplace();
  s.Signature->fill(0x5A);
  Node sn = preKeyToNode(s);
  EXPECT_EQ(sn.Tag, "skey");

  for (const auto& [node, want] : {std::pair{n, k}, std::pair{sn, s}}) {
    auto back = nodeToPreKey(node);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->KeyID, want.KeyID);
    EXPECT_EQ(back->Pub, want.Pub);
    EXPECT_EQ(back->Signature, want.Signature);
  }
}

// Neither lengths nor the match between tag and signature are checked here, so callers can build
// an "skey" that has no signature.
Node keyNode(const char* tag, Value id, Value value, std::optional<Value> sig = std::nullopt) {
  Value::Nodes c{Node{"id", {}, std::move(id)}, Node{"value", {}, std::move(value)}};
  if (sig) c.push_back(Node{"signature", {}, std::move(*sig)});
  return Node{tag, {}, Value(std::move(c))};
}

TEST(PreKeyNodes, MalformedKeysAreRejected) {
  struct Case {
    const char* name;
    Node node;
    const char* want;
  };
  // Each node has one defect. The text ID "abc" has the right length of three, so only its type
  // can be the reason for the refusal.
  std::vector<Case> cases = {
      {"no id", Node{"key", {}, Value(Value::Nodes{Node{"value", {}, Value(filled(32, 1))}})},
       "prekey node doesn't contain ID tag"},
      {"id as text", keyNode("key", Value("abc"), Value(filled(32, 1))), "prekey ID has unexpected content (string)"},
      {"id of 4 bytes", keyNode("key", Value(filled(4, 0)), Value(filled(32, 1))),
       "prekey ID has unexpected number of bytes (4, expected 3)"},
      {"short value", keyNode("key", Value(filled(3, 0)), Value(filled(31, 1))),
       "prekey value has unexpected number of bytes (31, expected 32)"},
      {"skey without signature", keyNode("skey", Value(filled(3, 0)), Value(filled(32, 1))),
       "prekey node doesn't contain signature tag"},
      {"short signature", keyNode("skey", Value(filled(3, 0)), Value(filled(32, 1)), Value(filled(63, 2))),
       "prekey signature has unexpected number of bytes (63, expected 64)"},
  };
  for (const auto& c : cases) {
    auto r = nodeToPreKey(c.node);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

// A fetched "user" entry with everything a bundle needs.
Node userEntry(bool withKey = true, size_t identityLen = 32, size_t sigLen = 64) {
  // The defaults give a valid entry. Every field is filled with a different byte, so a value
  // copied into the wrong field would be noticed.
  Value::Nodes keys{
      Node{"identity", {}, Value(filled(identityLen, 7))},
      keyNode("skey", Value(std::vector<uint8_t>{0, 0, 1}), Value(filled(32, 8)), Value(filled(sigLen, 9))),
  };
  if (withKey) keys.push_back(keyNode("key", Value(std::vector<uint8_t>{0, 0, 42}), Value(filled(32, 6))));
  return Node{"user",
              {},
              Value(Value::Nodes{Node{"registration", {}, Value(std::vector<uint8_t>{0, 0, 0x30, 0x39})},
                                 Node{"keys", {}, Value(std::move(keys))}})};
}

TEST(PreKeyBundles, ParseFetchedEntries) {
  auto b = nodeToPreKeyBundle(3, userEntry());
  ASSERT_TRUE(b.ok()) << b.error().Message();
  // The four registration bytes 00 00 30 39 are read highest first: 0x3039 = 12288 + 57 = 12345.
  EXPECT_EQ(b->RegistrationID, 12345u);
  EXPECT_EQ(b->DeviceID, 3u);
  EXPECT_EQ(b->PreKeyID, 42u);
  EXPECT_EQ(b->SignedPreKeyID, 1u);
  EXPECT_EQ(b->IdentityKey[0], 7);
  EXPECT_EQ(b->SignedPreKeySignature[63], 9);

  // A missing one-time key is not an error: both its ID and its public part stay empty, and the
  // rest of the bundle is still usable.
  auto noKey = nodeToPreKeyBundle(0, userEntry(false));
  ASSERT_TRUE(noKey.ok());
  EXPECT_FALSE(noKey->PreKeyID);
  EXPECT_FALSE(noKey->PreKeyPublic);

  auto badIdentity = nodeToPreKeyBundle(0, userEntry(true, 33));
  ASSERT_FALSE(badIdentity.ok());
  EXPECT_EQ(badIdentity.error().Message(), "invalid identity key in prekey response");

  auto badSig = nodeToPreKeyBundle(0, userEntry(true, 32, 63));
  ASSERT_FALSE(badSig.ok());
  EXPECT_EQ(badSig.error().Message(),
            "invalid signed prekey in prekey response: prekey signature has unexpected number of bytes (63, expected "
            "64)");

  // The entry has no registration or keys either, so the expected text shows that an error child
  // is reported ahead of those gaps.
  Node withError{"user", {}, Value(Value::Nodes{Node{"error", {{"code", Value("404")}}, {}}})};
  auto e = nodeToPreKeyBundle(0, withError);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "got error getting prekeys: <error code=\"404\"/>");

  // Three bytes instead of four. The keys node is absent too, yet the registration ID is what gets
  // reported.
  Node shortReg{"user", {}, Value(Value::Nodes{Node{"registration", {}, Value(filled(3, 0))}})};
  EXPECT_EQ(nodeToPreKeyBundle(0, shortReg).error().Message(), "invalid registration ID in prekey response");
}

}  // namespace
}  // namespace tessera
