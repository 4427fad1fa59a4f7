/*
 * Keeps a hash over a set of value MACs that can be updated without rereading the set. Each MAC is
 * expanded with HKDF to the hash's size and added or subtracted word by word, so order doesn't
 * matter and subtracting a MAC undoes adding it.
 */
#include "tessera/appstate/lthash/lthash.hpp"

#include "tessera/appstate/lthash/hkdf.hpp"

namespace tessera::appstate::lthash {

const LTHash WAPatchIntegrity("WhatsApp Patch Integrity", 128);

namespace {

// base += sign * expansion, word by word (16-bit little-endian, wrapping).
void apply(std::span<uint8_t> base, std::span<const uint8_t> expansion, bool subtract) {
  for (size_t i = 0; i + 1 < base.size(); i += 2) {
    const uint16_t a = static_cast<uint16_t>(base[i] | (base[i + 1] << 8));
    const uint16_t b = static_cast<uint16_t>(expansion[i] | (expansion[i + 1] << 8));
    // Each word wraps on its own with no carry into the next: 0xFFFF plus 2 gives 1, and 1 minus 2
    // gives 0xFFFF.
    const uint16_t r = subtract ? static_cast<uint16_t>(a - b) : static_cast<uint16_t>(a + b);
    base[i] = static_cast<uint8_t>(r & 0xff);
    base[i + 1] = static_cast<uint8_t>(r >> 8);
  }
}

}  // namespace

Error LTHash::SubtractThenAddInPlace(std::span<uint8_t> base, const std::vector<std::span<const uint8_t>>& subtract,
                                     const std::vector<std::span<const uint8_t>>& add) const {
  if (base.size() != HKDFSize) return Error::Format("hash must be {} bytes, got {}", HKDFSize, base.size());
  if (subtract.empty() && add.empty()) return {};
  TRY_ASSIGN(auto hkdf, HKDFSHA256::New());
  const auto info = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(HKDFInfo.data()), HKDFInfo.size());
  std::vector<uint8_t> expansion(HKDFSize);
  // A failed expansion leaves base partly updated, so callers should pass a copy they can drop.
  for (const auto* list : {&subtract, &add}) {
    for (const auto& mac : *list) {
      TRY(hkdf.Expand(mac, info, expansion));
      apply(base, expansion, list == &subtract);
    }
  }
  return {};
}

}  // namespace tessera::appstate::lthash
