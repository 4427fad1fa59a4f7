#pragma once
// The four Signal wire messages, parsed from their serialised form.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <signal/protocol.h>

#include "signal/ref.hpp"
#include "tessera/util/result.hpp"

namespace tessera::libsignal {

// The library's ciphertext type numbers, as carried on the wire.
enum class MessageType : int {
  Whisper = 2,                // normal message
  PreKey = 3,                 // prekey message
  SenderKey = 4,              // group message
  SenderKeyDistribution = 5,  // distribution of a sender key
};

class SignalMessage {
 public:
  static Result<SignalMessage> Parse(std::span<const uint8_t> data);
  uint32_t Counter() const;
  uint8_t Version() const;
  signal_message* get() const { return m_.get(); }

 private:
  Ref<signal_message> m_;
};

class PreKeySignalMessage {
 public:
  static Result<PreKeySignalMessage> Parse(std::span<const uint8_t> data);
  uint32_t RegistrationID() const;
  std::optional<uint32_t> PreKeyID() const;
  uint32_t SignedPreKeyID() const;
  std::array<uint8_t, 32> IdentityKey() const;
  std::array<uint8_t, 32> BaseKey() const;
  pre_key_signal_message* get() const { return m_.get(); }

 private:
  Ref<pre_key_signal_message> m_;
};

class SenderKeyMessage {
 public:
  static Result<SenderKeyMessage> Parse(std::span<const uint8_t> data);
  uint32_t KeyID() const;
  uint32_t Iteration() const;
  sender_key_message* get() const { return m_.get(); }

 private:
  Ref<sender_key_message> m_;
};

class SenderKeyDistributionMessage {
 public:
  static Result<SenderKeyDistributionMessage> Parse(std::span<const uint8_t> data);
  // Adopts a message the library created.
  explicit SenderKeyDistributionMessage(Ref<sender_key_distribution_message> m) : m_(std::move(m)) {}
  uint32_t ID() const;
  uint32_t Iteration() const;
  // The wire form, to be sent inside a message to each member.
  std::vector<uint8_t> Serialize() const;
  sender_key_distribution_message* get() const { return m_.get(); }

 private:
  SenderKeyDistributionMessage() = default;
  Ref<sender_key_distribution_message> m_;
};

}  // namespace tessera::libsignal
