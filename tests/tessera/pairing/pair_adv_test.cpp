/*
 * Pins down the byte layouts that pairing depends on by rebuilding each message by hand and
 * comparing it with what the library makes or accepts. The helpers join prefix, details and keys
 * into one buffer and compute a reference HMAC with OpenSSL, so the expected values do not come
 * from the functions under test. The verification tests start from input that must pass and then
 * spoil one aspect, so a refusal points to that aspect.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "tessera/pair_adv.hpp"

namespace tessera {
namespace {

using Bytes = std::vector<uint8_t>;

// The order of the parameters is the order of the bytes: prefix, text, then the two spans. B({6,
// 1}, details, device.Pub, account.Pub) with five bytes of details gives 2 + 5 + 32 + 32 = 71
// bytes.
Bytes B(std::initializer_list<uint8_t> prefix, const std::string& rest = {}, std::span<const uint8_t> more = {},
        std::span<const uint8_t> more2 = {}) {
  Bytes out(prefix);
  out.insert(out.end(), rest.begin(), rest.end());
  out.insert(out.end(), more.begin(), more.end());
  out.insert(out.end(), more2.begin(), more2.end());
  return out;
}
// SHA-256 sets n to 32. Passing that length to the string constructor keeps zero bytes inside the
// digest, which a plain C string would cut off.
std::string Mac(std::span<const uint8_t> key, const Bytes& msg) {
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), msg.data(), msg.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}
// A view, not a copy: the string must live until the call that uses the span returns.
std::span<const uint8_t> U(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(PairAdvTest, QRTextJoinsRefAndBase64Keys) {
  keys::Key32 noise, ident;
  std::array<uint8_t, 32> adv;
  for (int i = 0; i < 32; ++i) {
    // Ascending, descending and high bytes make the three keys distinct, so swapped fields would
    // show. The ident bytes ff fe fd encode to "//79", which also tells the standard Base64
    // alphabet from the URL-safe one.
    noise[i] = uint8_t(i);
    ident[i] = uint8_t(0xff - i);
    adv[i] = uint8_t(0x80 + i);
  }
  // The ref already holds Base64 characters and padding, and must appear unchanged before the
  // first comma.
  std::string ref = "2@ABCdef+/=";
  EXPECT_EQ(makeQRData(U(ref), noise, ident, adv),
            "2@ABCdef+/=,"
            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=,"
            "//79/Pv6+fj39vX08/Lx8O/u7ezr6uno5+bl5OPi4eA=,"
            "gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp8=");
  EXPECT_EQ(Base64Std(U("")), "");
  EXPECT_EQ(Base64Std(U("a")), "YQ==");
}

TEST(PairAdvTest, DeviceIdentityHMAC) {
  std::array<uint8_t, 32> secret{}, other{};
  secret.fill(7);
  other.fill(8);
  const std::string details = "\x08\x01\x10\x02 some details";
  struct Case {
    const char* name;
    bool hostedMac;        // HMAC computed with the hosted prefix
    int accountType;       // -1: field absent
    std::span<const uint8_t> key;
    bool truncate;
    bool want;
  };
  // An absent type and type 0 both mean no prefix before the details, while type 1 means the bytes
  // 6, 5. The two mixed cases use the right secret, so only the prefix can make them fail.
  const Case cases[] = {
      {"plain, type absent", false, -1, secret, false, true},
      {"plain, E2EE", false, 0, secret, false, true},
      {"hosted", true, 1, secret, false, true},
      {"other secret", false, -1, other, false, false},
      {"hosted mac on plain account", true, 0, secret, false, false},
      {"plain mac on hosted account", false, 1, secret, false, false},
      {"truncated mac", false, -1, secret, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proto::ADVSignedDeviceIdentityHMAC container;
    container.set_details(details);
    std::string mac = Mac(c.key, c.hostedMac ? B({6, 5}, details) : B({}, details));
    // The 31 bytes left are all correct, so a comparison limited to the shorter length would
    // wrongly accept them.
    if (c.truncate) mac.resize(31);
    container.set_hmac(mac);
    if (c.accountType >= 0) container.set_accounttype(proto::ADVEncryptionType(c.accountType));
    // The account type alone decides this, even in the cases where the HMAC is refused.
    EXPECT_EQ(isHostedAccount(container), c.accountType == 1);
    EXPECT_EQ(verifyDeviceIdentityHMAC(container, secret), c.want);
  }
}

TEST(PairAdvTest, AccountAndDeviceSignatures) {
  const keys::KeyPair account = keys::NewKeyPair();
  const keys::KeyPair device = keys::NewKeyPair();
  const keys::KeyPair stranger = keys::NewKeyPair();
  const std::string details = "\x08\x05\x10\x99\x01";

  for (bool hosted : {false, true}) {
    SCOPED_TRACE(hosted ? "hosted" : "plain");
    auto sign = [&](std::initializer_list<uint8_t> prefix, const keys::Key32& forDevice) {
      proto::ADVSignedDeviceIdentity id;
      id.set_details(details);
      id.set_accountsignaturekey(std::string(account.Pub.begin(), account.Pub.end()));
      auto sig = keys::SignMessage(account.Priv, B(prefix, details, forDevice));
      id.set_accountsignature(std::string(sig.begin(), sig.end()));
      return id;
    };
    // A braced list cannot be an operand of the conditional operator, hence two whole calls.
    auto good = hosted ? sign({6, 5}, device.Pub) : sign({6, 0}, device.Pub);
    EXPECT_TRUE(verifyAccountSignature(good, device.Pub, hosted));
    // The wrong prefix, another device, altered details, short fields.
    EXPECT_FALSE(verifyAccountSignature(good, device.Pub, !hosted));
    EXPECT_FALSE(verifyAccountSignature(good, stranger.Pub, hosted));
    auto altered = good;
    altered.set_details(details + "x");
    EXPECT_FALSE(verifyAccountSignature(altered, device.Pub, hosted));
    auto shortKey = good;
    shortKey.set_accountsignaturekey(good.accountsignaturekey().substr(0, 31));
    EXPECT_FALSE(verifyAccountSignature(shortKey, device.Pub, hosted));
    auto shortSig = good;
    shortSig.set_accountsignature(good.accountsignature().substr(0, 63));
    EXPECT_FALSE(verifyAccountSignature(shortSig, device.Pub, hosted));
    EXPECT_FALSE(verifyAccountSignature(proto::ADVSignedDeviceIdentity{}, device.Pub, hosted));

    // The device signature covers prefix, details, our key and the account key.
    auto signedId = good;
    generateDeviceSignature(signedId, device, hosted);
    // Fatal on failure, because the checks below need a full signature to mean anything.
    ASSERT_EQ(signedId.devicesignature().size(), 64u);
    Bytes msg = hosted ? B({6, 6}, details, device.Pub, account.Pub) : B({6, 1}, details, device.Pub, account.Pub);
    EXPECT_TRUE(keys::VerifySignature(device.Pub, msg, U(signedId.devicesignature())));
    Bytes otherPrefix = hosted ? B({6, 1}, details, device.Pub, account.Pub) : B({6, 6}, details, device.Pub, account.Pub);
    EXPECT_FALSE(keys::VerifySignature(device.Pub, otherPrefix, U(signedId.devicesignature())));
    EXPECT_EQ(deviceSignatureMessage(signedId, device.Pub, account.Pub, hosted), msg);
    // Signing leaves the other fields alone.
    EXPECT_EQ(signedId.accountsignature(), good.accountsignature());
    EXPECT_EQ(signedId.accountsignaturekey(), good.accountsignaturekey());
  }
}

}  // namespace
}  // namespace tessera
