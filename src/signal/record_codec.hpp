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

// A session record in both forms: its stored bytes, and the library's own
// serialisation of the record those bytes read back as.
struct SessionRecordForms {
  std::vector<uint8_t> stored;
  std::vector<uint8_t> native;
};
// EncodeSessionRecord, keeping the library's serialisation too.
Result<SessionRecordForms> EncodeSessionRecordForms(const session_record* rec);
// DecodeSessionRecord; *native gets the library's serialisation of the record.
Result<SessionRecordPtr> DecodeSessionRecord(std::span<const uint8_t> stored, std::vector<uint8_t>* native);
// A session record from the library's own serialisation.
Result<SessionRecordPtr> SessionRecordFromNative(std::span<const uint8_t> native);

// Stored bytes of a sender-key record (rec must not be null).
Result<std::vector<uint8_t>> EncodeSenderKeyRecord(sender_key_record* rec);
// A sender-key record from stored bytes; malformed input is an error.
Result<SenderKeyRecordPtr> DecodeSenderKeyRecord(std::span<const uint8_t> stored);

}  // namespace tessera::libsignal
