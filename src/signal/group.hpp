#pragma once
// Group messaging with sender keys. The same threading rules as session.hpp.
#include <cstdint>
#include <span>
#include <vector>

#include "signal/address.hpp"
#include "signal/errors.hpp"
#include "signal/messages.hpp"
#include "signal/protocol_store.hpp"

namespace tessera::libsignal {

// Our own sender key for the group (created and stored when there is none)
// as a distribution message for the other members.
Result<SenderKeyDistributionMessage> CreateSenderKeyDistribution(const Context& ctx, ProtocolStore& store,
                                                                 const SenderKeyName& name);

// Stores the sender key a member distributed.
Error ProcessSenderKeyDistribution(const Context& ctx, ProtocolStore& store, const SenderKeyName& name,
                                   const SenderKeyDistributionMessage& msg);

// The signed sender-key message for the group; advances our sender key.
// Without our sender key: ErrNoSenderKey.
Result<std::vector<uint8_t>> GroupEncrypt(const Context& ctx, ProtocolStore& store, const SenderKeyName& name,
                                          std::span<const uint8_t> plaintext);

// Decrypts a member's message. Without that member's sender key:
// ErrNoSenderKey; an iteration already used: ErrDuplicateMessage.
Result<std::vector<uint8_t>> GroupDecrypt(const Context& ctx, ProtocolStore& store, const SenderKeyName& name,
                                          const SenderKeyMessage& msg);

}  // namespace tessera::libsignal
