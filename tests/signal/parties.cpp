/*
 * Builds in-process parties for the signal tests and carries messages between them. NewParty gives
 * a device its own in-memory store and address, Bundle collects the public keys a peer needs to
 * start a session, and Receive parses and decrypts what a peer sent. Failures during setup abort
 * the process, while Receive returns its errors so that tests can check them.
 */
#include "signal/parties.hpp"

#include <cstdlib>

namespace tessera::testing {

Party NewParty(const std::string& user, uint16_t device) {
  Party p;
  p.container = store::MemoryContainer::New();
  p.device = p.container->NewDevice();
  types::JID id = types::NewJID(user, types::DefaultUserServer);
  id.Device = device;
  p.device->ID = id;
  if (Error e = p.device->Save(Context::Background())) std::abort();
  // The store and the address both come from the id the device was saved under, so the three stay
  // in step.
  p.mem = p.container->StoreFor(id);
  p.addr = store::ProtocolAddressOf(id);
  return p;
}

Result<std::vector<uint8_t>> Receive(Party& to, const Party& from, const libsignal::EncryptedMessage& m) {
  const Context bg = Context::Background();
  if (m.Type == libsignal::MessageType::PreKey) {
    TRY_ASSIGN(auto parsed, libsignal::PreKeySignalMessage::Parse(m.Serialized));
    return libsignal::DecryptPreKey(bg, *to.device, from.addr, parsed);
  }
  // Any type other than PreKey is parsed as a normal message.
  TRY_ASSIGN(auto parsed, libsignal::SignalMessage::Parse(m.Serialized));
  return libsignal::Decrypt(bg, *to.device, from.addr, parsed);
}

libsignal::PreKeyBundle Party::Bundle(bool withOneTimeKey) {
  libsignal::PreKeyBundle b;
  b.RegistrationID = device->RegistrationID;
  b.DeviceID = addr.DeviceID;
  if (withOneTimeKey) {
    auto keys = device->PreKeys->GetOrGenPreKeys(Context::Background(), 1);
    // One key was asked for; anything else stops here, so index 0 below exists.
    if (!keys.ok() || keys->size() != 1) std::abort();
    b.PreKey = libsignal::PreKeyBundle::OneTimePreKey{(*keys)[0].KeyID, (*keys)[0].Pub};
    if (device->PreKeys->MarkPreKeysAsUploaded(Context::Background(), (*keys)[0].KeyID)) std::abort();
  }
  b.SignedPreKeyID = device->SignedPreKey.KeyID;
  b.SignedPreKeyPublic = device->SignedPreKey.Pub;
  b.SignedPreKeySignature = *device->SignedPreKey.Signature;
  b.IdentityKey = device->IdentityKey.Pub;
  return b;
}

}  // namespace tessera::testing
