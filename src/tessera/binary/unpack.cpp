// Frame payloads: a flags byte, then the node, zlib-compressed when the flags
// byte has bit 0x02.
#include <zlib.h>

#include <fmt/format.h>

#include "tessera/binary/codec.hpp"

namespace tessera::binary {

namespace {

constexpr uint8_t kCompressed = 0x02;

// The two-byte zlib header: deflate, a window of at most 32 KiB, a valid
// check value and no preset dictionary.
Error checkZlibHeader(const uint8_t* p, size_t n) {
  if (n < 2) return ErrEOF;
  uint8_t cmf = p[0], flg = p[1];
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0) return Error::New("zlib: invalid header");
  if (flg & 0x20) return Error::New("zlib: invalid dictionary");
  return {};
}

Result<Bytes> inflatePayload(const uint8_t* p, size_t n, size_t maxSize) {
  if (auto err = checkZlibHeader(p, n)) return Error::Wrap("failed to create zlib reader", err);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Error::New("zlib: out of memory");
  zs.next_in = const_cast<Bytef*>(p);
  zs.avail_in = static_cast<uInt>(n);  // frames are at most 16 MiB
  // Room for one byte beyond the limit tells "exactly the limit" from "more".
  const size_t cap = maxSize + 1;
  std::vector<uint8_t> out(std::min<size_t>(std::max<size_t>(n * 4, 256), cap));
  size_t produced = 0;
  Error err;
  while (true) {
    if (produced == out.size()) out.resize(std::min(out.size() * 2, cap));
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    int rc = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (produced > maxSize) {
      err = Error::Format("decompressed frame is larger than {} bytes", maxSize);
      break;
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      err = ErrEOF;  // the stream ends before its checksum
    } else if (rc == Z_BUF_ERROR) {
      continue;  // output full; grow and go on
    } else {
      err = Error::Format("zlib: {}", zs.msg ? zs.msg : "corrupt input");
    }
    break;
  }
  inflateEnd(&zs);
  if (err) return err;
  out.resize(produced);
  return Bytes(std::move(out));
}

}  // namespace

Result<Bytes> Unpack(const Bytes& payload, size_t maxSize) {
  if (payload.empty()) return Error::Wrap("empty frame payload", ErrEOF);
  if (payload[0] & kCompressed) return inflatePayload(payload.data() + 1, payload.size() - 1, maxSize);
  return payload.Slice(1, payload.size() - 1);
}

Result<Bytes> Unpack(std::span<const uint8_t> payload, size_t maxSize) {
  return Unpack(Bytes::Copy(payload.data(), payload.size()), maxSize);
}

}  // namespace tessera::binary
