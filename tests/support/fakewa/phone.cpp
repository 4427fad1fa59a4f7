/*
 * Acts as the primary phone in companion pairing, talking to the client through the scripted
 * server. OfferRefs sends the refs and waits for the client's acknowledgement; Scan parses the QR
 * text, signs the companion's identity with the account key and sends pair-success; WaitAnswer
 * fetches the reply by the id Scan returned, and CheckConfirmation verifies it. Scan remembers the
 * details and signature it sent, so a confirmation can only be checked against the latest scan.
 */
#include "support/fakewa/phone.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "tessera/proto/adv.pb.h"

namespace fakewa {

using tessera::Error;
using tessera::Result;
using tessera::binary::Bytes;
using tessera::binary::Value;
namespace types = tessera::types;
namespace keys = tessera::keys;

namespace {

// EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off afterwards by counting
// trailing '=' signs. For a 32-byte key, 44 characters with one '=' give n = 33, and 33 - 1 leaves
// 32.
Result<std::vector<uint8_t>> DecodeBase64(const std::string& s) {
  if (s.size() % 4 != 0) return Error::New("base64 length not a multiple of 4");
  std::vector<uint8_t> out(s.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
  if (n < 0) return Error::New("invalid base64");
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

// The wanted length is N, taken from the array. out is written only after the length matches, and
// name goes into the error so the caller can tell which field was bad.
template <size_t N>
Error Decode32(const std::string& field, std::array<uint8_t, N>& out, const char* name) {
  auto b = DecodeBase64(field);
  if (!b.ok()) return Error::Wrap(name, b.error());
  if (b->size() != N) return Error::Format("{}: {} bytes, want {}", name, b->size(), N);
  std::copy(b->begin(), b->end(), out.begin());
  return {};
}

std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

std::string HmacSHA256(std::span<const uint8_t> key, const std::string& msg) {
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
       out, &n);
  // The digest is raw and may contain zero bytes, so the string is built with its length.
  return std::string(reinterpret_cast<char*>(out), n);
}

std::vector<uint8_t> Vec(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

// Empty fields are kept while splitting, so a trailing comma after four fields counts as a fifth
// and is refused. The ref is taken as it is; the other three must be base64 of the exact key size.
Result<QRFields> ParseQR(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 4) return Error::Format("QR text has {} fields, want 4", parts.size());
  QRFields f;
  f.Ref = parts[0];
  if (auto e = Decode32(parts[1], f.NoisePub, "noise key")) return e;
  if (auto e = Decode32(parts[2], f.IdentityPub, "identity key")) return e;
  if (auto e = Decode32(parts[3], f.AdvSecret, "adv secret")) return e;
  return f;
}

// The account key is made once per phone, so repeated scans sign with the same key that
// CheckConfirmation later uses.
FakePhone::FakePhone(Scripted& server, std::string pnUser, std::string lidUser, uint16_t companionDevice)
    : server_(server),
      pnUser_(std::move(pnUser)),
      lidUser_(std::move(lidUser)),
      device_(companionDevice),
      account_(keys::NewKeyPair()) {}

types::JID FakePhone::DeviceJID() const {
  types::JID j = types::NewJID(pnUser_, types::DefaultUserServer);
  j.Device = device_;
  return j;
}

types::JID FakePhone::LID() const { return types::NewJID(lidUser_, types::LIDServer); }

Error FakePhone::SendPairDevice(const std::vector<std::string>& refs, const std::string& id, const std::string& from) {
  Value::Nodes children;
  for (const auto& r : refs) children.push_back(Node("ref", {}, Bytes::Copy(r)));
  tessera::binary::Attrs attrs{{"id", id}, {"type", "set"}, {"xmlns", "md"}};
  // An empty from means the server itself; a user name there lets a test send the request from
  // another sender.
  if (from.empty()) attrs["from"] = types::ServerJID;
  else attrs["from"] = types::NewJID(from, types::DefaultUserServer);
  return server_.Send(Node("iq", attrs, Value::Nodes{Node("pair-device", {}, children)}));
}

Error FakePhone::OfferRefs(const std::vector<std::string>& refs, tessera::Duration timeout) {
  // Scan draws on the same counter, so ids do not repeat within one phone.
  std::string id = "pair-device-" + std::to_string(nextID_++);
  if (auto e = SendPairDevice(refs, id, "")) return e;
  auto ack = server_.WaitFor(
      [&](const Node& n) {
        // Only a "result" with this request's id counts, so other iq nodes from the client do not
        // end the wait.
        if (n.Tag != "iq") return false;
        auto it = n.Attrs.find("id");
        auto ty = n.Attrs.find("type");
        return it != n.Attrs.end() && it->second.DefaultText() == id && ty != n.Attrs.end() &&
               ty->second.DefaultText() == "result";
      },
      timeout);
  if (!ack) return Error::New("no acknowledgement of pair-device");
  return {};
}

Result<std::string> FakePhone::Scan(const std::string& qrText, const ScanOptions& opt) {
  TRY_ASSIGN(QRFields qr, ParseQR(qrText));

  tessera::proto::ADVDeviceIdentity details;
  details.set_rawid(0x1234);
  details.set_timestamp(uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()));
  // The client has to return this index as the key-index attribute, which CheckConfirmation
  // compares.
  details.set_keyindex(keyIndex_);
  if (opt.Hosted) {
    details.set_accounttype(tessera::proto::HOSTED);
    details.set_devicetype(tessera::proto::HOSTED);
  }
  std::string detailsBytes = details.SerializeAsString();

  // The account signs prefix, details and the companion's identity key.
  std::string signed_ = std::string(opt.Hosted ? "\x06\x05" : "\x06\x00", 2) + detailsBytes;
  // The bad variant signs a fresh, unrelated public key: the signature is well formed but does not
  // cover the scanned identity. The two-byte prefix above is given an explicit length because its
  // \x00 would otherwise end the string after one byte.
  if (opt.BadAccountSignature) signed_ += Str(keys::NewKeyPair().Pub);
  else signed_ += Str(qr.IdentityPub);
  auto sig = keys::SignMessage(account_.Priv, Vec(signed_));

  tessera::proto::ADVSignedDeviceIdentity identity;
  identity.set_details(detailsBytes);
  identity.set_accountsignaturekey(Str(account_.Pub));
  identity.set_accountsignature(Str(sig));
  lastDetails_ = detailsBytes;
  lastAccountSig_ = Str(sig);
  std::string identityBytes = identity.SerializeAsString();

  std::array<uint8_t, 32> secret = qr.AdvSecret;
  // Flipping the first byte of the copy guarantees a key that differs from the one in the QR text,
  // so the HMAC cannot match.
  if (opt.WrongSecret) secret[0] ^= 0xff;
  tessera::proto::ADVSignedDeviceIdentityHMAC container;
  container.set_details(identityBytes);
  // For hosted accounts the HMAC also covers the two-byte prefix, while the container's details
  // hold only identityBytes. The receiver therefore has to add the prefix itself, going by the
  // account type set below.
  container.set_hmac(HmacSHA256(secret, (opt.Hosted ? std::string("\x06\x05", 2) : std::string()) + identityBytes));
  if (opt.Hosted) container.set_accounttype(tessera::proto::HOSTED);

  std::string id = "pair-success-" + std::to_string(nextID_++);
  Value::Nodes children;
  children.push_back(Node("device-identity", {}, Bytes::Copy(container.SerializeAsString())));
  if (!opt.BusinessName.empty()) children.push_back(Node("biz", {{"name", opt.BusinessName}}));
  children.push_back(Node("device", {{"jid", DeviceJID()}, {"lid", LID()}}));
  children.push_back(Node("platform", {{"name", opt.Platform}}));
  tessera::binary::Attrs attrs{{"id", id}, {"type", "set"}, {"xmlns", "md"}};
  if (opt.From.empty()) attrs["from"] = types::ServerJID;
  else attrs["from"] = types::NewJID(opt.From, types::DefaultUserServer);
  TRY(server_.Send(Node("iq", attrs, Value::Nodes{Node("pair-success", {}, children)})));
  return id;
}

// Matches on the id alone, so an error reply is returned too; CheckConfirmation is what tells it
// from a result.
std::optional<Node> FakePhone::WaitAnswer(const std::string& id, tessera::Duration timeout) {
  return server_.WaitFor(
      [&](const Node& n) {
        if (n.Tag != "iq") return false;
        auto it = n.Attrs.find("id");
        return it != n.Attrs.end() && it->second.DefaultText() == id;
      },
      timeout);
}

// scanned and hosted must be those of the latest Scan, or the signature check fails on a correct
// answer. The first mismatch found is returned as the error.
Error FakePhone::CheckConfirmation(const Node& answer, const QRFields& scanned, bool hosted) const {
  auto ag = answer.AttrGetter();
  if (ag.OptionalString("type") != "result") return Error::Format("answer is not a result: {}", answer.XMLString());
  if (ag.OptionalJIDOrEmpty("to") != types::ServerJID) return Error::New("confirmation not addressed to the server");
  auto [di, ok] = answer.GetOptionalChildByTag("pair-device-sign", "device-identity");
  if (!ok) return Error::New("confirmation has no pair-device-sign/device-identity");
  if (di.AttrGetter().OptionalString("key-index") != std::to_string(keyIndex_)) {
    return Error::Format("key-index {}, want {}", di.AttrGetter().OptionalString("key-index"), keyIndex_);
  }
  const auto* content = di.Content.AsBytes();
  if (!content) return Error::New("device-identity has no bytes");
  tessera::proto::ADVSignedDeviceIdentity identity;
  if (!identity.ParseFromArray(content->data(), int(content->size()))) return Error::New("confirmation not decodable");
  // The client must drop the account's public key from the identity yet keep the account signature
  // unchanged.
  if (identity.has_accountsignaturekey()) return Error::New("confirmation still carries the account signature key");
  if (identity.details() != lastDetails_) return Error::New("confirmation details differ from what was sent");
  if (identity.accountsignature() != lastAccountSig_) return Error::New("account signature not kept");
  // The device signs prefix, details, its own identity key and then the account key, in that
  // order. The second prefix byte differs from the one Scan signs with (01 against 00, or 06
  // against 05 when hosted), so the two signatures cover different messages.
  std::string msg = std::string(hosted ? "\x06\x06" : "\x06\x01", 2) + identity.details() + Str(scanned.IdentityPub) +
                    Str(account_.Pub);
  const std::string& sig = identity.devicesignature();
  if (!keys::VerifySignature(scanned.IdentityPub, Vec(msg),
                             std::span(reinterpret_cast<const uint8_t*>(sig.data()), sig.size()))) {
    return Error::New("device signature does not verify");
  }
  return {};
}

// Returns once the error is sent and does not wait for the client to react.
Error FakePhone::Restart() { return server_.SendStreamError("515"); }

}  // namespace fakewa
