// Stored session and sender-key records from arbitrary bytes: an error or a
// record, never a crash; a record that loads writes back and loads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "signal/record_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessera::libsignal;
  std::span<const uint8_t> in(data, size);
  if (auto s = DecodeSessionRecord(in); s.ok()) {
    auto again = EncodeSessionRecord(s->get());
    if (!again.ok() || !DecodeSessionRecord(*again).ok()) std::abort();
  }
  if (auto k = DecodeSenderKeyRecord(in); k.ok()) {
    auto again = EncodeSenderKeyRecord(k->get());
    if (!again.ok() || !DecodeSenderKeyRecord(*again).ok()) std::abort();
  }
  return 0;
}
