#pragma once
// One-to-one Signal sessions: building from a prekey bundle, encrypting to a
// device and decrypting its prekey and normal messages. Every call works on
// the given store only, holds the library lock for its duration and may be
// called from any thread; calls on the same session must not overlap.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "signal/address.hpp"
#include "signal/errors.hpp"
#include "signal/messages.hpp"
#include "signal/protocol_store.hpp"

namespace tessera::libsignal {

struct PreKeyBundle {
  uint32_t RegistrationID = 0;
  uint32_t DeviceID = 0;
  struct OneTimePreKey {
    uint32_t ID = 0;
    std::array<uint8_t, 32> Public{};
  };
  std::optional<OneTimePreKey> PreKey;
  uint32_t SignedPreKeyID = 0;
  std::array<uint8_t, 32> SignedPreKeyPublic{};
  std::array<uint8_t, 64> SignedPreKeySignature{};
  std::array<uint8_t, 32> IdentityKey{};
};

// Checks the bundle's signature and the peer's identity, then stores a new
// session. A bad signature gives ErrInvalidSignature, an identity differing
// from the stored one ErrUntrustedIdentity.
Error ProcessBundle(const Context& ctx, ProtocolStore& store, const ProtocolAddress& addr, const PreKeyBundle& bundle);

struct EncryptedMessage {
  MessageType Type = MessageType::Whisper;  // PreKey until the peer answered
  std::vector<uint8_t> Serialized;
};

// Encrypts to the peer's session and stores the advanced session. Without a
// session: ErrNoSession.
Result<EncryptedMessage> Encrypt(const Context& ctx, ProtocolStore& store, const ProtocolAddress& addr,
                                 std::span<const uint8_t> plaintext);

// Builds the session from the message (removing the one-time prekey it used)
// and decrypts it. An identity differing from the stored one gives
// ErrUntrustedIdentity; nothing is stored then.
Result<std::vector<uint8_t>> DecryptPreKey(const Context& ctx, ProtocolStore& store, const ProtocolAddress& addr,
                                           const PreKeySignalMessage& msg);

// Decrypts with the existing session and stores its new state. Without a
// session: ErrNoSession; a counter already used: ErrDuplicateMessage.
Result<std::vector<uint8_t>> Decrypt(const Context& ctx, ProtocolStore& store, const ProtocolAddress& addr,
                                     const SignalMessage& msg);

}  // namespace tessera::libsignal
