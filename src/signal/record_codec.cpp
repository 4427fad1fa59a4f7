// Records are stored in the library's own serialised form.
#include "signal/record_codec.hpp"

#include "signal/context.hpp"

namespace tessera::libsignal {

Result<std::vector<uint8_t>> EncodeSessionRecord(const session_record* rec) {
  Buffer buf;
  if (int rc = session_record_serialize(buf.out(), rec); rc != SG_SUCCESS)
    return Error::Wrap("failed to serialize session record", CodeError(rc));
  return buf.ToVector();
}

Result<SessionRecordPtr> DecodeSessionRecord(std::span<const uint8_t> stored) {
  SessionRecordPtr rec;
  if (int rc = session_record_deserialize(rec.out(), stored.data(), stored.size(), GlobalContext()); rc != SG_SUCCESS)
    return Error::Wrap("failed to parse session record", CodeError(rc));
  return rec;
}

Result<std::vector<uint8_t>> EncodeSenderKeyRecord(sender_key_record* rec) {
  Buffer buf;
  if (int rc = sender_key_record_serialize(buf.out(), rec); rc != SG_SUCCESS)
    return Error::Wrap("failed to serialize sender key record", CodeError(rc));
  return buf.ToVector();
}

Result<SenderKeyRecordPtr> DecodeSenderKeyRecord(std::span<const uint8_t> stored) {
  SenderKeyRecordPtr rec;
  if (int rc = sender_key_record_deserialize(rec.out(), stored.data(), stored.size(), GlobalContext());
      rc != SG_SUCCESS)
    return Error::Wrap("failed to parse sender key record", CodeError(rc));
  return rec;
}

}  // namespace tessera::libsignal
