#pragma once
// LT-hash: a homomorphic summary of a set of value MACs. Each MAC is
// expanded by HKDF-SHA-256 to a 128-byte vector of 64 little-endian 16-bit
// words; the hash is the word-wise sum modulo 65536 of the vectors of the
// MACs in the set, so adding and removing MACs in any order gives the same
// hash.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tessera/util/result.hpp"

namespace tessera::appstate::lthash {

class LTHash {
 public:
  LTHash(std::string hkdfInfo, size_t hkdfSize) : HKDFInfo(std::move(hkdfInfo)), HKDFSize(hkdfSize) {}

  // Subtracts the expansion of every MAC in subtract from base, then adds
  // that of every MAC in add. base must be HKDFSize bytes.
  Error SubtractThenAddInPlace(std::span<uint8_t> base, const std::vector<std::span<const uint8_t>>& subtract,
                               const std::vector<std::span<const uint8_t>>& add) const;

  const std::string HKDFInfo;
  const size_t HKDFSize;
};

// The hash of app state collections: info "WhatsApp Patch Integrity", 128 bytes.
extern const LTHash WAPatchIntegrity;

}  // namespace tessera::appstate::lthash
