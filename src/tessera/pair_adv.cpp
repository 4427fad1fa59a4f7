/*
 * Builds the QR text and the byte strings that are authenticated, signed or checked while a device
 * is linked. Each signed or authenticated message is a plain concatenation in a fixed order
 * without length fields, so moving or dropping one Append changes the bytes and the other side's
 * result no longer matches. The HMAC check works on the outer container, the account check and the
 * device signature on the signed identity. No state is kept between calls, but
 * generateDeviceSignature reads the account key from the identity it then writes to, so that key
 * has to be in place first.
 */
#include "tessera/pair_adv.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tessera {

namespace {
void Append(std::vector<uint8_t>& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
void Append(std::vector<uint8_t>& out, const std::string& b) { out.insert(out.end(), b.begin(), b.end()); }
}  // namespace

std::string Base64Std(std::span<const uint8_t> data) {
  // Four characters for every started group of three bytes: 32 bytes give 4 * ((32 + 2) / 3) = 44.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator and is
  // not counted in n.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string makeQRData(std::span<const uint8_t> ref, const keys::Key32& noisePub, const keys::Key32& identityPub,
                       std::span<const uint8_t> advSecret) {
  std::string out(ref.begin(), ref.end());
  out += ',';
  out += Base64Std(noisePub);
  out += ',';
  out += Base64Std(identityPub);
  out += ',';
  out += Base64Std(advSecret);
  return out;
}

bool isHostedAccount(const proto::ADVSignedDeviceIdentityHMAC& container) {
  return container.has_accounttype() && container.accounttype() == proto::HOSTED;
}

bool verifyDeviceIdentityHMAC(const proto::ADVSignedDeviceIdentityHMAC& container,
                              std::span<const uint8_t> advSecret) {
  std::vector<uint8_t> msg;
  if (isHostedAccount(container)) Append(msg, AdvHostedPrefixDeviceIdentityAccountSignature);
  Append(msg, container.details());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha256(), advSecret.data(), static_cast<int>(advSecret.size()), msg.data(), msg.size(), mac,
            &macLen)) {
    return false;
  }
  const std::string& got = container.hmac();
  // The length test comes first because CRYPTO_memcmp reads macLen bytes from both sides and would
  // run past the end of a shorter field.
  return got.size() == macLen && CRYPTO_memcmp(got.data(), mac, macLen) == 0;
}

bool verifyAccountSignature(const proto::ADVSignedDeviceIdentity& identity, const keys::Key32& ownIdentityPub,
                            bool hosted) {
  const std::string& key = identity.accountsignaturekey();
  const std::string& sig = identity.accountsignature();
  // The copy into pub below has no bound of its own and relies on this test for the 32 bytes.
  if (key.size() != 32 || sig.size() != 64) return false;
  std::vector<uint8_t> msg;
  Append(msg, hosted ? AdvHostedPrefixDeviceIdentityAccountSignature : AdvPrefixAccountSignature);
  Append(msg, identity.details());
  Append(msg, ownIdentityPub);
  keys::Key32 pub;
  std::copy(key.begin(), key.end(), pub.begin());
  return keys::VerifySignature(pub, msg, std::span(reinterpret_cast<const uint8_t*>(sig.data()), sig.size()));
}

std::vector<uint8_t> deviceSignatureMessage(const proto::ADVSignedDeviceIdentity& identity,
                                            const keys::Key32& ownIdentityPub, std::span<const uint8_t> accountKey,
                                            bool hosted) {
  std::vector<uint8_t> msg;
  Append(msg, hosted ? AdvHostedPrefixDeviceIdentityDeviceSignatureVerification : AdvPrefixDeviceSignatureGenerate);
  Append(msg, identity.details());
  Append(msg, ownIdentityPub);
  Append(msg, accountKey);
  return msg;
}

void generateDeviceSignature(proto::ADVSignedDeviceIdentity& identity, const keys::KeyPair& ownIdentity, bool hosted) {
  const std::string& key = identity.accountsignaturekey();
  // msg holds its own copy of the account key bytes, so nothing still depends on key when the
  // identity is changed below.
  auto msg = deviceSignatureMessage(identity, ownIdentity.Pub,
                                    std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()), hosted);
  keys::SignatureBytes sig = keys::SignMessage(ownIdentity.Priv, msg);
  identity.set_devicesignature(std::string(sig.begin(), sig.end()));
}

}  // namespace tessera
