#pragma once
// The five keys derived from one app state sync key, and the MACs made with
// them.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/appstate/lthash/hkdf.hpp"
#include "tessera/proto/appstate.pb.h"
#include "tessera/util/result.hpp"

namespace tessera::appstate {

using Bytes = std::vector<uint8_t>;
using Key32 = std::array<uint8_t, 32>;
using MAC32 = std::array<uint8_t, 32>;

struct ExpandedAppStateKeys {
  Key32 Index{};
  Key32 ValueEncryption{};
  Key32 ValueMAC{};
  Key32 SnapshotMAC{};
  Key32 PatchMAC{};
};

// HKDF-SHA-256 of the key data, no salt, info "WhatsApp Mutation Keys",
// 160 bytes cut into the five keys in the order above.
Result<ExpandedAppStateKeys> expandAppStateKeys(std::span<const uint8_t> keyData);

// Length of a value MAC, at the end of every value blob; of the IV at its start.
inline constexpr size_t ValueMACLength = 32;
inline constexpr size_t ValueIVLength = 16;

// The first 32 bytes of HMAC-SHA512 with the ValueMAC key over the
// operation byte (SET 1, REMOVE 2), the key id, the IV and ciphertext, and
// the key id's length plus one as 8 bytes big-endian.
Result<MAC32> generateContentMAC(proto::SyncdMutation::SyncdOperation op, std::span<const uint8_t> data,
                                 std::span<const uint8_t> keyID, const Key32& key);
// The same with an HMAC-SHA512 already keyed with ValueMAC (reused across
// the records of a list).
Result<MAC32> contentMACWith(KeyedHMAC& valueMAC512, proto::SyncdMutation::SyncdOperation op,
                             std::span<const uint8_t> data, std::span<const uint8_t> keyID);
// HMAC-SHA256 with the SnapshotMAC key over the hash, the version (8 bytes
// big-endian) and the collection name.
Result<MAC32> generateSnapshotMAC(std::span<const uint8_t> ltHash, uint64_t version, std::string_view name,
                                  const Key32& key);
// HMAC-SHA256 with the PatchMAC key over the patch's snapshot MAC, the value
// MAC of every mutation in order, the version and the collection name. Fails
// for a mutation whose value blob is shorter than a value MAC.
Result<MAC32> generatePatchMAC(const proto::SyncdPatch& patch, std::string_view name, const Key32& key,
                               uint64_t version);
// HMAC-SHA256 with the Index key over the record's index bytes.
Result<MAC32> generateIndexMAC(std::span<const uint8_t> index, const Key32& key);

// Upper-case hexadecimal, as key ids and index MACs appear in messages.
std::string HexUpper(std::span<const uint8_t> b);

inline std::span<const uint8_t> BytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace tessera::appstate
