#pragma once
// The cryptography of media files: the keys expanded from a media key, the
// check of a downloaded file against its hash and MAC, and its decryption.
// Pure functions on buffers; the download itself is in download.cpp.
//
// An encrypted media file is AES-256-CBC ciphertext followed by a 10-byte
// MAC, the first 10 bytes of HMAC-SHA256 over the IV and the ciphertext.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tessera/util/result.hpp"

namespace tessera {

inline constexpr size_t MediaMACLength = 10;

struct MediaKeys {
  std::array<uint8_t, 16> IV{};
  std::array<uint8_t, 32> CipherKey{};
  std::array<uint8_t, 32> MACKey{};
  std::array<uint8_t, 32> RefKey{};
};

// HKDF-SHA-256 of the media key, no salt, the media type as info, 112 bytes:
// IV, AES key, HMAC key, reference key.
Result<MediaKeys> ExpandMediaKey(std::span<const uint8_t> mediaKey, std::string_view mediaType);

// Checks the whole downloaded file against its expected SHA-256 (when that is
// 32 bytes) and moves its last 10 bytes into mac, leaving the ciphertext in
// file. ErrTooShortFile for 10 bytes or less, ErrInvalidMediaEncSHA256 for a
// hash that differs.
Error SplitEncryptedFile(std::vector<uint8_t>& file, std::span<const uint8_t> encSHA256,
                         std::vector<uint8_t>& mac);

// Checks the MAC (constant time; ErrInvalidMediaHMAC) and decrypts data in
// place, removing the padding; errors of decryption are wrapped
// "failed to decrypt file: ...".
Error CheckAndDecryptMedia(const MediaKeys& keys, std::vector<uint8_t>& data, std::span<const uint8_t> mac);

// SHA-256 of data.
std::array<uint8_t, 32> MediaSHA256(std::span<const uint8_t> data);

}  // namespace tessera
