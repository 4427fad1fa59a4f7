#pragma once
// Prekeys on the wire: the key nodes of an upload, and the bundles of peer
// devices fetched from the server.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "tessera/binary/node.hpp"
#include "tessera/util/keys/keys.hpp"
#include "tessera/util/result.hpp"

namespace tessera {

// What a peer device publishes so that a session can be started with it
// while it is offline.
struct PreKeyBundle {
  uint32_t RegistrationID = 0;
  uint32_t DeviceID = 0;
  std::optional<uint32_t> PreKeyID;
  std::optional<keys::Key32> PreKeyPublic;
  uint32_t SignedPreKeyID = 0;
  keys::Key32 SignedPreKeyPublic{};
  keys::SignatureBytes SignedPreKeySignature{};
  keys::Key32 IdentityKey{};
};

// A bundle, or why the server's entry for that device was unusable.
struct PreKeyResp {
  std::optional<PreKeyBundle> bundle;
  Error err;
};

// "key" (one-time) or "skey" (signed) with children "id" (3 bytes,
// big-endian), "value" and, for the signed key, "signature".
binary::Node preKeyToNode(const keys::PreKey& key);
std::vector<binary::Node> preKeysToNodes(const std::vector<keys::PreKey>& keys);
// Parses one key node (the private half stays empty).
Result<keys::PreKey> nodeToPreKey(const binary::Node& node);
// Parses one "user" entry of a prekey fetch answer or a retry receipt.
Result<PreKeyBundle> nodeToPreKeyBundle(uint32_t deviceID, const binary::Node& node);

}  // namespace tessera
