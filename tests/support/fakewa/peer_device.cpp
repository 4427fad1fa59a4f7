/*
 * Plays one end of a Signal conversation on an in-memory device store and turns the results into
 * protocol nodes. The encrypting methods pad the plaintext, run it through the session or sender
 * key held in the store, and wrap the ciphertext in an "enc" node; Decrypt goes the other way.
 * Sessions and sender keys live in device_, so calls build on each other: a session has to exist
 * before a message can be encrypted without a bundle.
 */
#include "support/fakewa/peer_device.hpp"

#include "signal/group.hpp"
#include "tessera/padding.hpp"
#include "tessera/prekeys.hpp"

namespace fakewa {

using tessera::Context;
using tessera::Error;
using tessera::Result;
using tessera::binary::Node;
namespace libsignal = tessera::libsignal;

namespace {

libsignal::ProtocolAddress addressOf(const tessera::types::JID& jid) { return {jid.SignalAddressUser(), jid.Device}; }

// Big-endian, so the id 0x01020304 becomes 01 02 03 04.
std::vector<uint8_t> regBytes(uint32_t id) {
  return {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
}

std::vector<uint8_t> serialize(const tessera::proto::Message& msg) {
  std::string s = msg.SerializeAsString();
  return {s.begin(), s.end()};
}

}  // namespace

// A constructor cannot return an Error, so a failed save aborts the test run instead of leaving a
// half-made peer.
PeerDevice::PeerDevice(tessera::types::JID jid) : jid_(std::move(jid)) {
  container_ = tessera::store::MemoryContainer::New();
  device_ = container_->NewDevice();
  device_->ID = jid_;
  if (auto err = device_->Save(Context::Background())) std::abort();
}

// Aborts when no prekey can be made, as the return type has no room for an error.
Node PeerDevice::BundleNode() {
  auto pk = device_->PreKeys->GenOnePreKey(Context::Background());
  if (!pk) std::abort();
  tessera::binary::Value::Nodes children{
      Node{"registration", {}, regBytes(device_->RegistrationID)},
      Node{"type", {}, std::vector<uint8_t>{5}},
      Node{"identity", {}, std::vector<uint8_t>(device_->IdentityKey.Pub.begin(), device_->IdentityKey.Pub.end())},
      tessera::preKeyToNode(*pk),
      tessera::preKeyToNode(device_->SignedPreKey),
  };
  return Node{"user", {{"jid", jid_}}, std::move(children)};
}

Result<Node> PeerDevice::EncryptFor(const tessera::types::JID& to, const tessera::proto::Message& msg,
                                    const std::optional<libsignal::PreKeyBundle>& toBundle) {
  const auto ctx = Context::Background();
  const auto addr = addressOf(to);
  // With a bundle, the session is set up before Encrypt needs it. Without one, Encrypt relies on a
  // session left by an earlier call, such as a prekey message this peer has decrypted.
  if (toBundle) TRY(libsignal::ProcessBundle(ctx, *device_, addr, *toBundle));
  auto padded = tessera::padMessage(serialize(msg));
  TRY_ASSIGN(auto ct, libsignal::Encrypt(ctx, *device_, addr, padded));
  // The library decides the kind of message, and the node's type has to follow it, because the
  // receiver picks its parser by that attribute.
  const bool pre = ct.Type == libsignal::MessageType::PreKey;
  return Node{"enc", {{"v", "2"}, {"type", pre ? "pkmsg" : "msg"}}, std::move(ct.Serialized)};
}

Result<Node> PeerDevice::EncryptRawFor(const tessera::types::JID& to, const std::vector<uint8_t>& raw) {
  auto padded = tessera::padMessage(raw);
  TRY_ASSIGN(auto ct, libsignal::Encrypt(Context::Background(), *device_, addressOf(to), padded));
  const bool pre = ct.Type == libsignal::MessageType::PreKey;
  return Node{"enc", {{"v", "2"}, {"type", pre ? "pkmsg" : "msg"}}, std::move(ct.Serialized)};
}

// The type attribute selects both the parser and the decryption: "pkmsg" can set up the session
// while decrypting, "msg" needs one already. Group messages ("skmsg") are refused with an error.
Result<tessera::proto::Message> PeerDevice::Decrypt(const tessera::types::JID& from, const Node& enc) {
  const auto ctx = Context::Background();
  const auto* bytes = enc.Content.AsBytes();
  if (!bytes) return Error::New("enc content is not bytes");
  auto type = enc.AttrGetter().OptionalString("type");
  std::vector<uint8_t> plain;
  if (type == "pkmsg") {
    TRY_ASSIGN(auto m, libsignal::PreKeySignalMessage::Parse(bytes->span()));
    TRY_ASSIGN(plain, libsignal::DecryptPreKey(ctx, *device_, addressOf(from), m));
  } else if (type == "msg") {
    TRY_ASSIGN(auto m, libsignal::SignalMessage::Parse(bytes->span()));
    TRY_ASSIGN(plain, libsignal::Decrypt(ctx, *device_, addressOf(from), m));
  } else {
    return Error::Format("unexpected enc type {}", type);
  }
  // The padding was added around the serialized message, so it has to come off before protobuf
  // parsing.
  TRY_ASSIGN(auto unpadded, tessera::unpadMessage(plain, 2));
  tessera::proto::Message msg;
  if (!msg.ParseFromArray(unpadded.data(), static_cast<int>(unpadded.size()))) return Error::New("bad message");
  return msg;
}

Result<std::vector<uint8_t>> PeerDevice::SenderKeyDistribution(const tessera::types::JID& group) {
  // GroupEncrypt builds the same name from the group and this device's own address, so both calls
  // use one sender key. Receivers need these distribution bytes before they can read the group's
  // messages.
  const libsignal::SenderKeyName name{group.String(), addressOf(jid_)};
  TRY_ASSIGN(auto skdm, libsignal::CreateSenderKeyDistribution(Context::Background(), *device_, name));
  return skdm.Serialize();
}

Result<Node> PeerDevice::GroupEncrypt(const tessera::types::JID& group, const tessera::proto::Message& msg) {
  const libsignal::SenderKeyName name{group.String(), addressOf(jid_)};
  auto padded = tessera::padMessage(serialize(msg));
  TRY_ASSIGN(auto ct, libsignal::GroupEncrypt(Context::Background(), *device_, name, padded));
  return Node{"enc", {{"v", "2"}, {"type", "skmsg"}}, std::move(ct)};
}

Result<libsignal::PreKeyBundle> BundleOf(tessera::store::Device& device) {
  TRY_ASSIGN(auto pk, device.PreKeys->GenOnePreKey(Context::Background()));
  libsignal::PreKeyBundle b;
  b.RegistrationID = device.RegistrationID;
  // A device with no JID yet gets device number 0.
  b.DeviceID = device.ID ? device.ID->Device : 0;
  b.PreKey = libsignal::PreKeyBundle::OneTimePreKey{pk.KeyID, pk.Pub};
  b.SignedPreKeyID = device.SignedPreKey.KeyID;
  b.SignedPreKeyPublic = device.SignedPreKey.Pub;
  // The signed prekey must already have its signature, since it is dereferenced without a check.
  b.SignedPreKeySignature = *device.SignedPreKey.Signature;
  b.IdentityKey = device.IdentityKey.Pub;
  return b;
}

}  // namespace fakewa
