#pragma once
// A fake peer device for tests: a real Signal party with its own identity,
// prekeys, sessions and sender keys (an in-memory device store), so a test
// can send the client prekey, normal and group messages, read back what the
// client encrypted for it, and answer the client's device and prekey queries.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "signal/session.hpp"
#include "tessera/binary/node.hpp"
#include "tessera/proto/message.pb.h"
#include "tessera/store/memory_store.hpp"
#include "tessera/types/jid.hpp"

namespace fakewa {

class PeerDevice {
 public:
  // A fresh device at jid (user, device number and server as given).
  explicit PeerDevice(tessera::types::JID jid);

  const tessera::types::JID& JID() const { return jid_; }
  tessera::store::Device& Store() { return *device_; }

  // This device's bundle as the server hands it out in a prekey fetch
  // answer: "user" {jid} with registration, type, identity, key and skey.
  // Each call uses up a new one-time prekey.
  tessera::binary::Node BundleNode();

  // "enc" (v 2, type pkmsg or msg) carrying msg for the device at to; a
  // session is built from toBundle first when one is given.
  tessera::Result<tessera::binary::Node> EncryptFor(const tessera::types::JID& to, const tessera::proto::Message& msg,
                                                    const std::optional<tessera::libsignal::PreKeyBundle>& toBundle);
  // As EncryptFor, with arbitrary plaintext bytes (padded) over an existing
  // session.
  tessera::Result<tessera::binary::Node> EncryptRawFor(const tessera::types::JID& to, const std::vector<uint8_t>& raw);
  // The message inside an "enc" node sent to this device by from.
  tessera::Result<tessera::proto::Message> Decrypt(const tessera::types::JID& from, const tessera::binary::Node& enc);

  // This device's sender key for the group, as distribution-message bytes.
  tessera::Result<std::vector<uint8_t>> SenderKeyDistribution(const tessera::types::JID& group);
  // "enc" (v 2, type skmsg) carrying msg to the group.
  tessera::Result<tessera::binary::Node> GroupEncrypt(const tessera::types::JID& group,
                                                      const tessera::proto::Message& msg);

 private:
  tessera::types::JID jid_;
  std::shared_ptr<tessera::store::MemoryContainer> container_;
  std::shared_ptr<tessera::store::Device> device_;
};

// The bundle of a client device, read from its store (uses up one of its
// one-time prekeys), for peers that start a session with it.
tessera::Result<tessera::libsignal::PreKeyBundle> BundleOf(tessera::store::Device& device);

}  // namespace fakewa
