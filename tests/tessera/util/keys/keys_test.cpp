/*
 * Checks key pairs from creation to use: a public key is derived from the private one, and the
 * pair then signs a prekey or a plain message that VerifySignature must accept. Generated keys are
 * random, so those tests check properties and round trips, while fixed vectors pin the derivation
 * itself.
 */
#include "tessera/util/keys/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessera::keys {
namespace {

// Reads two hex digits per byte. Too short a string throws from substr or stoul, and extra digits
// are ignored.
Key32 FromHex(const std::string& hex) {
  Key32 out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

TEST(KeyPairTest, NewKeyPairIsClampedAndConsistent) {
  // Repeated because an unclamped random key would pass these five bit checks about once in 32
  // tries.
  for (int i = 0; i < 16; ++i) {
    KeyPair kp = NewKeyPair();
    EXPECT_EQ(kp.Priv[0] & 0x07, 0);
    EXPECT_EQ(kp.Priv[31] & 0x80, 0);
    EXPECT_EQ(kp.Priv[31] & 0x40, 0x40);
    EXPECT_EQ(NewKeyPairFromPrivateKey(kp.Priv).Pub, kp.Pub);
  }
  EXPECT_NE(NewKeyPair().Priv, NewKeyPair().Priv);
}

TEST(KeyPairTest, PublicKeyFromPrivateMatchesX25519Vectors) {
  // The two key pairs of the X25519 Diffie-Hellman example (RFC 7748, 6.1).
  struct Case {
    const char* priv;
    const char* pub;
  } cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& c : cases) {
    KeyPair kp = NewKeyPairFromPrivateKey(FromHex(c.priv));
    // The first key starts with 0x77, whose low three bits are set, so it is not clamped. Its
    // public key still has to match, so clamping must happen during derivation without altering
    // the stored key.
    EXPECT_EQ(kp.Priv, FromHex(c.priv)) << "the private key is kept unchanged, unclamped";
    EXPECT_EQ(kp.Pub, FromHex(c.pub)) << c.priv;
  }
}

TEST(SignatureTest, SignedPreKeyVerifiesOverTypedPublicKey) {
  KeyPair identity = NewKeyPair();
  PreKey spk = identity.CreateSignedPreKey(7);
  EXPECT_EQ(spk.KeyID, 7u);
  ASSERT_TRUE(spk.Signature.has_value());
  // The signature covers this typed form, which begins with 0x05, so a verifier must rebuild it
  // the same way from the public key.
  auto msg = SignalPublicKey(spk.Pub);
  EXPECT_EQ(msg[0], 0x05);
  EXPECT_TRUE(VerifySignature(identity.Pub, msg, *spk.Signature));
  // The bare 32-byte key is not what is signed.
  EXPECT_FALSE(VerifySignature(identity.Pub, spk.Pub, *spk.Signature));
  // A one-time prekey carries no signature.
  EXPECT_FALSE(NewPreKey(3).Signature.has_value());
}

TEST(SignatureTest, RejectsTamperingAndWrongLengths) {
  KeyPair signer = NewKeyPair();
  std::vector<uint8_t> msg = {'h', 'e', 'l', 'l', 'o'};
  SignatureBytes sig = SignMessage(signer.Priv, msg);
  ASSERT_TRUE(VerifySignature(signer.Pub, msg, sig));

  auto badMsg = msg;
  badMsg[0] ^= 1;
  EXPECT_FALSE(VerifySignature(signer.Pub, badMsg, sig));
  // These are the first and last bytes of each 32-byte half of the signature, so a change in
  // either half must be noticed.
  for (size_t pos : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
    auto badSig = sig;
    badSig[pos] ^= 0x01;
    EXPECT_FALSE(VerifySignature(signer.Pub, msg, badSig)) << "flipped byte " << pos;
  }
  EXPECT_FALSE(VerifySignature(NewKeyPair().Pub, msg, sig)) << "another key";
  // The span carries its length at run time, so 63, 65 and 0 bytes must each be refused, even
  // where the leading 64 bytes are valid.
  EXPECT_FALSE(VerifySignature(signer.Pub, msg, std::span<const uint8_t>(sig.data(), 63)));
  std::vector<uint8_t> longSig(sig.begin(), sig.end());
  longSig.push_back(0);
  EXPECT_FALSE(VerifySignature(signer.Pub, msg, longSig));
  EXPECT_FALSE(VerifySignature(signer.Pub, msg, std::span<const uint8_t>()));
  // Signatures are randomised but all verify.
  EXPECT_TRUE(VerifySignature(signer.Pub, msg, SignMessage(signer.Priv, msg)));
  // An empty message can be signed too.
  EXPECT_TRUE(VerifySignature(signer.Pub, {}, SignMessage(signer.Priv, {})));
}

}  // namespace
}  // namespace tessera::keys
