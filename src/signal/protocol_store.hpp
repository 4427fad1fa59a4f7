#pragma once
// What the Signal library asks of the device store. The device record
// implements it; every call carries the context of the operation that
// triggered it. Absent rows are no error: a missing session or sender key is
// a new empty record, a missing prekey is nullopt.
#include <array>
#include <cstdint>
#include <optional>

#include "signal/address.hpp"
#include "signal/record_codec.hpp"
#include "tessera/util/context.hpp"
#include "tessera/util/result.hpp"

namespace tessera::libsignal {

struct IdentityKeyPair {
  std::array<uint8_t, 32> Public{};
  std::array<uint8_t, 32> Private{};
};

struct PreKeyRecord {
  uint32_t ID = 0;
  std::array<uint8_t, 32> Public{};
  std::array<uint8_t, 32> Private{};
};

struct SignedPreKeyRecord {
  uint32_t ID = 0;
  uint64_t Timestamp = 0;
  std::array<uint8_t, 32> Public{};
  std::array<uint8_t, 32> Private{};
  std::array<uint8_t, 64> Signature{};
};

class ProtocolStore {
 public:
  virtual ~ProtocolStore() = default;

  // Identity.
  virtual IdentityKeyPair GetIdentityKeyPair() = 0;
  virtual uint32_t GetLocalRegistrationID() = 0;
  virtual Error SaveIdentity(const Context& ctx, const ProtocolAddress& addr, const std::array<uint8_t, 32>& key) = 0;
  virtual Result<bool> IsTrustedIdentity(const Context& ctx, const ProtocolAddress& addr,
                                         const std::array<uint8_t, 32>& key) = 0;

  // One-time prekeys.
  virtual Result<std::optional<PreKeyRecord>> LoadPreKey(const Context& ctx, uint32_t id) = 0;
  virtual Error RemovePreKey(const Context& ctx, uint32_t id) = 0;

  // The signed prekey.
  virtual Result<std::optional<SignedPreKeyRecord>> LoadSignedPreKey(const Context& ctx, uint32_t id) = 0;

  // Sessions.
  virtual Result<SessionRecordPtr> LoadSession(const Context& ctx, const ProtocolAddress& addr) = 0;
  virtual Error StoreSession(const Context& ctx, const ProtocolAddress& addr, const session_record* rec) = 0;
  virtual Result<bool> ContainsSession(const Context& ctx, const ProtocolAddress& addr) = 0;

  // Sender keys.
  virtual Result<SenderKeyRecordPtr> LoadSenderKey(const Context& ctx, const SenderKeyName& name) = 0;
  virtual Error StoreSenderKey(const Context& ctx, const SenderKeyName& name, sender_key_record* rec) = 0;
};

// A new session record without any state.
SessionRecordPtr NewSessionRecord();
// A new sender-key record without any state.
SenderKeyRecordPtr NewSenderKeyRecord();

}  // namespace tessera::libsignal
