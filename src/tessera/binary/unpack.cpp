// Frame payloads: a flags byte, then the node, zlib-compressed when the flags
// byte has bit 0x02.
#include <zlib.h>

#include <algorithm>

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

// Runs the zlib stream of p through inflate, handing each piece of output
// to sink; stops with an error beyond maxSize bytes of output.
template <typename Sink>
Result<size_t> inflateStream(const uint8_t* p, size_t n, size_t maxSize, Sink&& sink) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Error::New("zlib: out of memory");
  zs.next_in = const_cast<Bytef*>(p);
  zs.avail_in = static_cast<uInt>(n);  // frames are at most 16 MiB
  uint8_t chunk[64 * 1024];
  size_t produced = 0;
  Error err;
  while (true) {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = sizeof chunk - zs.avail_out;
    produced += got;
    if (produced > maxSize) {
      err = Error::Format("decompressed frame is larger than {} bytes", maxSize);
      break;
    }
    sink(chunk, got);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      err = ErrEOF;  // the stream ends before its checksum
    } else if (rc == Z_BUF_ERROR && got > 0) {
      continue;  // output full; go on
    } else {
      err = Error::Format("zlib: {}", zs.msg ? zs.msg : "corrupt input");
    }
    break;
  }
  inflateEnd(&zs);
  if (err) return err;
  return produced;
}

// Inflates twice: first to learn the size (and to refuse an oversized or
// broken stream before any memory is taken for it), then into a buffer of
// exactly that size. A frame that inflates to the limit costs the limit
// once, not the doubling steps of a growing buffer on top.
Result<Bytes> inflatePayload(const uint8_t* p, size_t n, size_t maxSize) {
  if (auto err = checkZlibHeader(p, n)) return Error::Wrap("failed to create zlib reader", err);
  auto size = inflateStream(p, n, maxSize, [](const uint8_t*, size_t) {});
  if (!size) return size.error();
  std::vector<uint8_t> out(*size);
  size_t at = 0;
  auto again = inflateStream(p, n, *size, [&](const uint8_t* d, size_t k) {
    std::copy(d, d + k, out.begin() + static_cast<std::ptrdiff_t>(at));
    at += k;
  });
  if (!again) return again.error();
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
