// The Noise primitives driven through the XX pattern with the public
// conformance vector, and the handshake state rules around them.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tessera/socket/noisehandshake.hpp"

namespace tessera::socket {
namespace {

// Plays both sides of a Noise XX handshake in memory and compares every message, the final hash
// and the transport ciphertexts with a published vector read from a JSON file. Both sides must
// make the same Authenticate, mix and encrypt or decrypt steps in the same order, since each one
// feeds the hash or key that later steps use. Smaller tests then pin the rules for the initial
// hash, the nonce counter and refused key exchanges.
Bytes hex(const std::string& s) {
  Bytes out;
  // Takes two digits at a time; a single digit left at the end is ignored, so abc gives one byte,
  // 0xab.
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}
// Expects at most 64 hex digits, as there is room for 32 bytes; a shorter input leaves zeros at
// the end.
Key32 key(const std::string& s) {
  Bytes b = hex(s);
  Key32 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}
// Joins the pieces of a message in wire order, so that it can be compared with the vector as one
// string of bytes.
Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class NoiseVectorTest : public ::testing::Test {
 protected:
  // The path is a macro supplied by the build. A missing file stops the test here instead of
  // failing later in the parser.
  void SetUp() override {
    std::ifstream in(NOISE_VECTOR_PATH);
    ASSERT_TRUE(in) << NOISE_VECTOR_PATH;
    v = nlohmann::json::parse(in);
  }
  nlohmann::json v;
};

TEST_F(NoiseVectorTest, XXHandshakeAndTransportMatchVector) {
  std::string name = v["protocol_name"];
  ASSERT_EQ(name, "Noise_XX_25519_AESGCM_SHA256");
  // Our pattern constant is that name padded to the 32-byte hash length.
  Bytes padded(name.begin(), name.end());
  // The name has 28 characters, so four zero bytes are added.
  padded.resize(32, 0);
  ASSERT_EQ(Bytes(NoisePattern.begin(), NoisePattern.end()), padded);

  Key32 is = key(v["init_static"]), ie = key(v["init_ephemeral"]);
  Key32 rs = key(v["resp_static"]), re = key(v["resp_ephemeral"]);
  Key32 isPub = X25519Public(is), iePub = X25519Public(ie), rsPub = X25519Public(rs), rePub = X25519Public(re);
  const auto& msgs = v["messages"];
  // Three handshake messages and three transport messages; the fixed indexes below rely on this.
  ASSERT_EQ(msgs.size(), 6u);
  auto payload = [&](int i) { return hex(msgs[i]["payload"]); };
  auto expected = [&](int i) { return hex(msgs[i]["ciphertext"]); };

  NoiseHandshake ini, resp;
  // The prologue goes into the hash, so both sides need the same one or the first encrypted part
  // would not open.
  ASSERT_FALSE(ini.Start(NoisePattern, hex(v["init_prologue"])));
  ASSERT_FALSE(resp.Start(NoisePattern, hex(v["resp_prologue"])));

  // -> e (no key yet: the payload is only hashed)
  ini.Authenticate(iePub);
  ini.Authenticate(payload(0));
  EXPECT_EQ(cat({iePub, payload(0)}), expected(0));
  resp.Authenticate(iePub);
  resp.Authenticate(payload(0));

  // <- e, ee, s, es
  resp.Authenticate(rePub);
  // ee: the responder's ephemeral private key with the initiator's ephemeral public key. Its
  // result encrypts the static key that follows.
  ASSERT_FALSE(resp.MixSharedSecretIntoKey(re, iePub));
  auto encStatic = resp.Encrypt(rsPub);
  ASSERT_TRUE(encStatic.ok());
  // es, mixed only after the static key was encrypted, so the payload is under a newer key than
  // the static key.
  ASSERT_FALSE(resp.MixSharedSecretIntoKey(rs, iePub));
  auto encPayload = resp.Encrypt(payload(1));
  ASSERT_TRUE(encPayload.ok());
  EXPECT_EQ(cat({rePub, *encStatic, *encPayload}), expected(1));

  ini.Authenticate(rePub);
  ASSERT_FALSE(ini.MixSharedSecretIntoKey(ie, rePub));
  // The static key has to be opened first, because the next mix needs it as input.
  auto gotStatic = ini.Decrypt(*encStatic);
  ASSERT_TRUE(gotStatic.ok());
  EXPECT_EQ(*gotStatic, Bytes(rsPub.begin(), rsPub.end()));
  ASSERT_FALSE(ini.MixSharedSecretIntoKey(ie, *gotStatic));
  auto gotPayload = ini.Decrypt(*encPayload);
  ASSERT_TRUE(gotPayload.ok());
  EXPECT_EQ(*gotPayload, payload(1));

  // -> s, se
  auto encStatic3 = ini.Encrypt(isPub);
  ASSERT_TRUE(encStatic3.ok());
  // se: the initiator's static key with the responder's ephemeral key. From here the payload also
  // proves that the sender owns that static key.
  ASSERT_FALSE(ini.MixSharedSecretIntoKey(is, rePub));
  auto encPayload3 = ini.Encrypt(payload(2));
  ASSERT_TRUE(encPayload3.ok());
  EXPECT_EQ(cat({*encStatic3, *encPayload3}), expected(2));

  auto gotStatic3 = resp.Decrypt(*encStatic3);
  ASSERT_TRUE(gotStatic3.ok());
  // The same secret from the other side, using the static key just decrypted.
  ASSERT_FALSE(resp.MixSharedSecretIntoKey(re, *gotStatic3));
  auto gotPayload3 = resp.Decrypt(*encPayload3);
  ASSERT_TRUE(gotPayload3.ok());
  EXPECT_EQ(*gotPayload3, payload(2));

  // Equal hashes mean that both sides saw the same prologue, keys and ciphertexts in the same
  // order.
  Bytes want = hex(v["handshake_hash"]);
  EXPECT_EQ(Bytes(ini.Hash().begin(), ini.Hash().end()), want);
  EXPECT_EQ(Bytes(resp.Hash().begin(), resp.Hash().end()), want);

  // Transport: the initiator writes with the first key, reads with the second.
  auto iniKeys = ini.Split();
  auto respKeys = resp.Split();
  ASSERT_TRUE(iniKeys.ok() && respKeys.ok());
  GCMCipher& iniWrite = iniKeys->first;
  GCMCipher& iniRead = iniKeys->second;
  // The responder uses the pair the other way round: it writes with the second key, which the
  // initiator reads with.
  GCMCipher& respWrite = respKeys->second;
  // Each direction counts its own nonces from 0.
  uint32_t iniReadN = 0, iniWriteN = 0, respWriteN = 0;
  for (int i = 3; i < 6; ++i) {
    // Messages 3 and 5 come from the responder with nonces 0 and 1, message 4 from the initiator
    // with nonce 0.
    bool fromResponder = (i % 2) == 1;
    Bytes ct = fromResponder ? respWrite.Seal(GenerateIV(respWriteN++), payload(i), {})
                             : iniWrite.Seal(GenerateIV(iniWriteN++), payload(i), {});
    EXPECT_EQ(ct, expected(i)) << "message " << i;
    if (fromResponder) {
      // Opens the ciphertext from the vector, not the one just made, so reading is checked
      // independently of Seal.
      auto pt = iniRead.Open(GenerateIV(iniReadN++), expected(i), {});
      ASSERT_TRUE(pt.ok()) << "message " << i;
      EXPECT_EQ(*pt, payload(i));
    }
  }
}

TEST(NoiseHandshakeTest, ThirtyTwoBytePatternIsUsedAsInitialHash) {
  const std::array<uint8_t, 4> header = {'W', 'A', 6, 3};
  NoiseHandshake nh;
  ASSERT_FALSE(nh.Start(NoisePattern, header));
  // Start has already mixed the header in, so the hash is that of the 32 pattern bytes followed by
  // the header.
  EXPECT_EQ(nh.Hash(), SHA256(NoisePattern, header));

  // Any other length is hashed first.
  std::string shortName = "Noise_XX_25519_AESGCM_SHA256";
  NoiseHandshake other;
  ASSERT_FALSE(other.Start(ByteView(reinterpret_cast<const uint8_t*>(shortName.data()), shortName.size()), header));
  // The 28-byte name is not padded by Start: it is hashed to 32 bytes first, which gives another
  // starting hash than the padded constant.
  Key32 h = SHA256(ByteView(reinterpret_cast<const uint8_t*>(shortName.data()), shortName.size()));
  EXPECT_EQ(other.Hash(), SHA256(h, header));
}

TEST(NoiseHandshakeTest, CountersRestartAfterEveryMixAndAdvanceOnFailedDecrypt) {
  NoiseHandshake a, b;
  ASSERT_FALSE(a.Start(NoisePattern, WAConnHeader));
  ASSERT_FALSE(b.Start(NoisePattern, WAConnHeader));
  // Both sides mix the same secret and so hold the same key; what a encrypts, b could open at the
  // matching counter.
  Bytes secret(32, 7);
  ASSERT_FALSE(a.MixIntoKey(secret));
  ASSERT_FALSE(b.MixIntoKey(secret));

  const Bytes msg = {1, 2, 3};
  auto c0 = a.Encrypt(msg);
  auto c1 = a.Encrypt(msg);
  ASSERT_TRUE(c0.ok() && c1.ok());
  EXPECT_NE(*c0, *c1);  // different nonce and associated data
  EXPECT_EQ(a.Counter(), 2u);

  // A corrupted ciphertext fails, moves the counter on and leaves the hash.
  Bytes bad = *c0;
  bad[0] ^= 1;
  Key32 before = b.Hash();
  EXPECT_FALSE(b.Decrypt(bad).ok());
  EXPECT_EQ(b.Counter(), 1u);
  EXPECT_EQ(b.Hash(), before);
  // The next decrypt uses nonce 1, so the first ciphertext no longer opens.
  EXPECT_FALSE(b.Decrypt(*c0).ok());

  // Even the same secret gives a new key, so counting from 0 again does not repeat a nonce under
  // an old key.
  ASSERT_FALSE(a.MixIntoKey(secret));
  EXPECT_EQ(a.Counter(), 0u);
}

TEST(NoiseHandshakeTest, NonceIsCounterBigEndianAfterEightZeroBytes) {
  NoiseHandshake nh;
  ASSERT_FALSE(nh.Start(NoisePattern, WAConnHeader));
  Bytes ikm(32, 9);
  ASSERT_FALSE(nh.MixIntoKey(ikm));
  // Rebuild the key the mix produced and check which nonces open the output.
  auto okm = HKDF(NoisePattern, ikm, {}, 64);  // the salt starts as the pattern itself
  ASSERT_TRUE(okm.ok());
  // The first 32 bytes of the output are the next salt, the last 32 the cipher key.
  auto k = GCMCipher::New(ByteView(*okm).subspan(32, 32));
  ASSERT_TRUE(k.ok());
  for (uint32_t n = 0; n < 2; ++n) {
    // Read before Encrypt, which uses the current hash as associated data and then mixes the
    // ciphertext into it.
    Key32 ad = nh.Hash();
    auto ct = nh.Encrypt(Bytes{42});
    ASSERT_TRUE(ct.ok());
    std::array<uint8_t, 12> iv{};
    // Setting the last byte alone is enough for the counters 0 and 1; the other eleven bytes stay
    // zero.
    iv[11] = static_cast<uint8_t>(n);
    EXPECT_TRUE(k->Open(iv, *ct, ad).ok()) << "nonce " << n;
  }
}

TEST(NoiseHandshakeTest, LowOrderPointIsRefused) {
  NoiseHandshake nh;
  ASSERT_FALSE(nh.Start(NoisePattern, WAConnHeader));
  Key32 priv{};
  priv[0] = 1;
  // Multiplying this point gives zero for any private key, so the shared secret would not depend
  // on the keys at all. The mix must return an error instead of using it.
  Bytes zero(32, 0);
  Error err = nh.MixSharedSecretIntoKey(priv, zero);
  ASSERT_TRUE(err);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(err.Message().rfind("failed to do x25519 scalar multiplication: ", 0), 0u) << err.Message();
}

}  // namespace
}  // namespace tessera::socket
