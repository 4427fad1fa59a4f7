#pragma once
// Fixed values of the chat server's transport.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessera/util/error.hpp"

namespace tessera::socket {

inline constexpr size_t FrameLengthSize = 3;
// Frames must be shorter than this: the prefix holds at most 2^24 - 1.
inline constexpr size_t FrameMaxSize = size_t{1} << 24;
inline constexpr uint8_t WAMagicValue = 6;
// "W", "A", WAMagicValue, the binary dictionary version. Sent once before the
// first frame and used as the Noise prologue.
extern const std::array<uint8_t, 4> WAConnHeader;

inline constexpr std::string_view DefaultURL = "wss://web.whatsapp.com/ws/chat";
inline constexpr std::string_view DefaultOrigin = "https://web.whatsapp.com";

// "Noise_XX_25519_AESGCM_SHA256" followed by four zero bytes.
extern const std::array<uint8_t, 32> NoisePattern;
inline constexpr auto NoiseHandshakeResponseTimeout = std::chrono::seconds(20);
// The server's root certificate key; a connection may be given another one
// (test servers), never a process-wide override.
extern const std::array<uint8_t, 32> WACertPubKey;
inline constexpr uint32_t WACertIssuerSerial = 0;

// Bound on dial, TLS and WebSocket upgrade when the owner gave no dialer.
inline constexpr auto DefaultDialTimeout = std::chrono::seconds(30);

extern const Error ErrFrameTooLarge;      // "frame too large"
extern const Error ErrSocketClosed;       // "frame socket is closed"
extern const Error ErrSocketAlreadyOpen;  // "frame socket is already open"

}  // namespace tessera::socket
