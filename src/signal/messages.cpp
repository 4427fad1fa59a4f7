/*
 * Each Parse hands raw bytes to the matching library deserialiser and, on success, returns a value
 * that owns the resulting object through its Ref. Empty input is refused before the library sees
 * it, and a failure yields an Error naming the message kind. The getters read straight from the
 * owned object without a null check, so they need a value that still holds one.
 */
#include "signal/messages.hpp"

#include "signal/context.hpp"
#include "signal/keyconv.hpp"

namespace tessera::libsignal {
namespace {

// The library reads its input without bounds trouble, but an empty span may
// carry a null pointer, which it rejects only by luck.
bool Usable(std::span<const uint8_t> data) { return !data.empty() && data.data() != nullptr; }

Error ParseError(const char* what, int rc) { return Error::WrapF(CodeError(rc), "failed to parse {}", what); }

}  // namespace

Result<SignalMessage> SignalMessage::Parse(std::span<const uint8_t> data) {
  if (!Usable(data)) return ParseError("signal message", SG_ERR_INVALID_MESSAGE);
  SignalMessage m;
  // out() gives the library the address of the Ref's pointer, so the new object is owned from the
  // moment it exists and is released on every return path.
  if (int rc = signal_message_deserialize(m.m_.out(), data.data(), data.size(), GlobalContext()); rc != SG_SUCCESS)
    return ParseError("signal message", rc);
  return m;
}

uint32_t SignalMessage::Counter() const { return signal_message_get_counter(m_.get()); }
uint8_t SignalMessage::Version() const { return signal_message_get_message_version(m_.get()); }

Result<PreKeySignalMessage> PreKeySignalMessage::Parse(std::span<const uint8_t> data) {
  if (!Usable(data)) return ParseError("prekey message", SG_ERR_INVALID_MESSAGE);
  PreKeySignalMessage m;
  if (int rc = pre_key_signal_message_deserialize(m.m_.out(), data.data(), data.size(), GlobalContext());
      rc != SG_SUCCESS)
    return ParseError("prekey message", rc);
  return m;
}

uint32_t PreKeySignalMessage::RegistrationID() const { return pre_key_signal_message_get_registration_id(m_.get()); }

std::optional<uint32_t> PreKeySignalMessage::PreKeyID() const {
  // Presence is asked first because the id is optional in this message; nullopt therefore stays
  // distinct from an id of 0.
  if (!pre_key_signal_message_has_pre_key_id(m_.get())) return std::nullopt;
  return pre_key_signal_message_get_pre_key_id(m_.get());
}

uint32_t PreKeySignalMessage::SignedPreKeyID() const {
  return pre_key_signal_message_get_signed_pre_key_id(m_.get());
}

std::array<uint8_t, 32> PreKeySignalMessage::IdentityKey() const {
  // The library's getter lends its key without passing on a reference, so nothing is released
  // here; the result is a copy that outlives the message.
  return PublicKeyBytes(pre_key_signal_message_get_identity_key(m_.get()));
}

std::array<uint8_t, 32> PreKeySignalMessage::BaseKey() const {
  return PublicKeyBytes(pre_key_signal_message_get_base_key(m_.get()));
}

Result<SenderKeyMessage> SenderKeyMessage::Parse(std::span<const uint8_t> data) {
  if (!Usable(data)) return ParseError("sender key message", SG_ERR_INVALID_MESSAGE);
  SenderKeyMessage m;
  if (int rc = sender_key_message_deserialize(m.m_.out(), data.data(), data.size(), GlobalContext());
      rc != SG_SUCCESS)
    return ParseError("sender key message", rc);
  return m;
}

uint32_t SenderKeyMessage::KeyID() const { return sender_key_message_get_key_id(m_.get()); }
uint32_t SenderKeyMessage::Iteration() const { return sender_key_message_get_iteration(m_.get()); }

Result<SenderKeyDistributionMessage> SenderKeyDistributionMessage::Parse(std::span<const uint8_t> data) {
  if (!Usable(data)) return ParseError("sender key distribution message", SG_ERR_INVALID_MESSAGE);
  SenderKeyDistributionMessage m;
  if (int rc = sender_key_distribution_message_deserialize(m.m_.out(), data.data(), data.size(), GlobalContext());
      rc != SG_SUCCESS)
    return ParseError("sender key distribution message", rc);
  return m;
}

uint32_t SenderKeyDistributionMessage::ID() const { return sender_key_distribution_message_get_id(m_.get()); }

uint32_t SenderKeyDistributionMessage::Iteration() const {
  return sender_key_distribution_message_get_iteration(m_.get());
}

std::vector<uint8_t> SenderKeyDistributionMessage::Serialize() const {
  // The library's message structs begin with a ciphertext_message as their base, which is what
  // makes this cast valid. The returned buffer still belongs to the message: it is copied below
  // and must not be freed or wrapped in a Buffer.
  signal_buffer* b = ciphertext_message_get_serialized(reinterpret_cast<const ciphertext_message*>(m_.get()));
  if (!b) return {};
  return {signal_buffer_const_data(b), signal_buffer_const_data(b) + signal_buffer_len(b)};
}

}  // namespace tessera::libsignal
