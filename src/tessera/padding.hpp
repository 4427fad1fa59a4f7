#pragma once
// The padding inside every Signal envelope: the encoded message is followed
// by n bytes of value n (1 to 15), so the ciphertext length hides the exact
// message length.
#include <cstdint>
#include <span>
#include <vector>

#include "tessera/util/result.hpp"

namespace tessera {

// Appends 1 to 15 padding bytes drawn from the CSPRNG.
std::vector<uint8_t> padMessage(std::span<const uint8_t> plaintext);
// True when the last byte n is at most the length and the last n bytes all
// equal n; a last byte of 0 is valid (nothing to remove).
bool isValidPadding(std::span<const uint8_t> plaintext);
// Version 3 payloads are not padded and come back unchanged.
Result<std::vector<uint8_t>> unpadMessage(std::span<const uint8_t> plaintext, int version);

}  // namespace tessera
