#pragma once
// The stored form of session and sender-key records. The device store keeps
// these bytes unread; only these four functions turn library records into
// stored bytes and back.
#include <cstdint>
#include <span>
#include <vector>

#include "signal/ref.hpp"
#include "tessera/util/result.hpp"

namespace tessera::libsignal {

using SessionRecordPtr = Ref<session_record>;
using SenderKeyRecordPtr = Ref<sender_key_record>;

// Stored bytes of a session record (rec must not be null).
Result<std::vector<uint8_t>> EncodeSessionRecord(const session_record* rec);
// A session record from stored bytes; malformed input is an error.
Result<SessionRecordPtr> DecodeSessionRecord(std::span<const uint8_t> stored);

// Stored bytes of a sender-key record (rec must not be null).
Result<std::vector<uint8_t>> EncodeSenderKeyRecord(sender_key_record* rec);
// A sender-key record from stored bytes; malformed input is an error.
Result<SenderKeyRecordPtr> DecodeSenderKeyRecord(std::span<const uint8_t> stored);

}  // namespace tessera::libsignal
