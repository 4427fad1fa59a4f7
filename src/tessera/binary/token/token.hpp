#pragma once
// The token dictionaries shared with the server: 235 single-byte tokens and
// four dictionaries of 256 double-byte tokens. A string that has a token is
// always written as that token.
#include <array>
#include <cstdint>
#include <string_view>

#include "tessera/util/result.hpp"

namespace tessera::binary::token {

// Tag bytes.
inline constexpr uint8_t ListEmpty = 0;
inline constexpr uint8_t Dictionary0 = 236;
inline constexpr uint8_t Dictionary1 = 237;
inline constexpr uint8_t Dictionary2 = 238;
inline constexpr uint8_t Dictionary3 = 239;
inline constexpr uint8_t InteropJID = 245;
inline constexpr uint8_t FBJID = 246;
inline constexpr uint8_t ADJID = 247;
inline constexpr uint8_t List8 = 248;
inline constexpr uint8_t List16 = 249;
inline constexpr uint8_t JIDPair = 250;
inline constexpr uint8_t Hex8 = 251;
inline constexpr uint8_t Binary8 = 252;
inline constexpr uint8_t Binary20 = 253;
inline constexpr uint8_t Binary32 = 254;
inline constexpr uint8_t Nibble8 = 255;

inline constexpr int PackedMax = 127;
inline constexpr int SingleByteMax = 256;
inline constexpr int DictVersion = 3;

// Entry 0 is the empty text and never a token.
extern const std::array<std::string_view, 236> SingleByteTokens;
extern const std::array<std::array<std::string_view, 256>, 4> DoubleByteTokens;

struct SingleIndex {
  uint8_t index = 0;
  bool found = false;
};
struct DoubleIndex {
  uint8_t dictionary = 0;
  uint8_t index = 0;
  bool found = false;
};

// Hash lookups, built on first use and never changed afterwards.
SingleIndex IndexOfSingleToken(std::string_view text);
DoubleIndex IndexOfDoubleByteToken(std::string_view text);
// Entry index of dictionary, or "index out of double byte token bounds %d-%d"
// / "index out of double byte token index %d bounds %d".
Result<std::string_view> GetDoubleToken(int dictionary, int index);

}  // namespace tessera::binary::token
