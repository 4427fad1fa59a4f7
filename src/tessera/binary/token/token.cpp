/*
 * Maps token text to dictionary indexes and double-byte indexes back to text. The first direction
 * uses two hash maps, built together from the token tables on the first lookup and only read
 * afterwards; the second reads the tables directly.
 */
#include "tessera/binary/token/token.hpp"

#include <unordered_map>

namespace tessera::binary::token {

namespace {

struct Tables {
  std::unordered_map<std::string_view, uint8_t> single;
  std::unordered_map<std::string_view, uint16_t> dbl;  // dictionary << 8 | index

  Tables() {
    single.reserve(SingleByteTokens.size());
    // Starting at 1 keeps index 0 from being returned for any text. For repeated text, emplace
    // keeps the lowest index.
    for (size_t i = 1; i < SingleByteTokens.size(); ++i) single.emplace(SingleByteTokens[i], static_cast<uint8_t>(i));
    dbl.reserve(4 * 256);
    for (size_t d = 0; d < DoubleByteTokens.size(); ++d) {
      for (size_t i = 0; i < DoubleByteTokens[d].size(); ++i) {
        // Both numbers share one value: dictionary 2, index 5 is stored as 0x0205 and split again
        // on lookup, so an index must stay below 256.
        dbl.emplace(DoubleByteTokens[d][i], static_cast<uint16_t>(d << 8 | i));
      }
    }
  }
};

const Tables& tables() {
  // Initialisation of a local static is thread-safe, so concurrent first lookups build the maps
  // once.
  static const Tables t;
  return t;
}

}  // namespace

SingleIndex IndexOfSingleToken(std::string_view text) {
  const auto& m = tables().single;
  auto it = m.find(text);
  if (it == m.end()) return {};
  return {it->second, true};
}

DoubleIndex IndexOfDoubleByteToken(std::string_view text) {
  const auto& m = tables().dbl;
  auto it = m.find(text);
  if (it == m.end()) return {};
  return {static_cast<uint8_t>(it->second >> 8), static_cast<uint8_t>(it->second & 0xFF), true};
}

Result<std::string_view> GetDoubleToken(int dictionary, int index) {
  // The dictionary is checked first because the index bound depends on it; negatives are refused
  // before the casts to size_t would turn them into huge values.
  if (dictionary < 0 || dictionary >= static_cast<int>(DoubleByteTokens.size())) {
    return Error::Format("index out of double byte token bounds {}-{}", dictionary, index);
  }
  const auto& dict = DoubleByteTokens[static_cast<size_t>(dictionary)];
  if (index < 0 || index >= static_cast<int>(dict.size())) {
    return Error::Format("index out of double byte token index {} bounds {}", dictionary, index);
  }
  return dict[static_cast<size_t>(index)];
}

}  // namespace tessera::binary::token
