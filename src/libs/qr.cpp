#include "libs/qr.hpp"

#include <qrencode.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace lintas {

using tessera::Error;
using tessera::Result;

Result<QRModules> EncodeQR(std::string_view text) {
  // The library wants a NUL-terminated string; an embedded NUL would silently
  // cut the code short.
  if (text.find('\0') != std::string_view::npos) return Error::New("QR text contains a NUL byte");
  std::string s(text);
  errno = 0;
  // Version 0 lets the encoder pick the smallest version; with QR_MODE_8 as
  // the hint it still splits the text into the most compact segments.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), QRcode_free);
  if (!code) {
    int e = errno;
    return Error::Format("failed to encode QR code: {}", e ? std::strerror(e) : "unknown error");
  }
  QRModules m;
  m.size = code->width;
  m.dark.resize(static_cast<size_t>(m.size) * m.size);
  for (size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0;
  return m;
}

std::string DrawQR(const QRModules& m) {
  const int full = m.size + 2 * kQRQuietZone;
  auto dark = [&](int x, int y) {
    x -= kQRQuietZone;
    y -= kQRQuietZone;
    if (x < 0 || y < 0 || x >= m.size || y >= m.size) return false;  // quiet zone
    return m.At(x, y);
  };
  std::string out;
  out.reserve(static_cast<size_t>((full + 1) / 2) * (full * 3 + 1));
  for (int y = 0; y < full; y += 2) {
    for (int x = 0; x < full; ++x) {
      // A missing row below the last one counts as light border.
      bool top = dark(x, y), bottom = y + 1 < full && dark(x, y + 1);
      if (top && bottom) out += ' ';
      else if (!top && !bottom) out += "\u2588";  // full block
      else if (top) out += "\u2584";               // lower half block
      else out += "\u2580";                        // upper half block
    }
    out += '\n';
  }
  return out;
}

Result<std::string> RenderQR(std::string_view text) {
  TRY_ASSIGN(QRModules m, EncodeQR(text));
  return DrawQR(m);
}

}  // namespace lintas

namespace lintas {

namespace {

void put32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// One chunk: length, type, data and the CRC over type and data.
void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.append(type, 4);
  out += data;
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start));
  put32(out, static_cast<uint32_t>(crc));
}

}  // namespace

std::string EncodeQRPNG(const QRModules& m, int scale) {
  const int modules = m.size + 2 * kQRQuietZone;
  const uint32_t side = static_cast<uint32_t>(modules * scale);
  // Each scan line: filter type 0 (none), then one byte per pixel.
  std::string raw;
  raw.reserve(static_cast<size_t>(side) * (side + 1));
  std::string line;
  for (int my = 0; my < modules; ++my) {
    line.assign(1, '\0');
    for (int mx = 0; mx < modules; ++mx) {
      const int x = mx - kQRQuietZone, y = my - kQRQuietZone;
      const bool dark = x >= 0 && y >= 0 && x < m.size && y < m.size && m.At(x, y);
      line.append(static_cast<size_t>(scale), dark ? '\0' : '\xff');
    }
    for (int i = 0; i < scale; ++i) raw += line;
  }
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::string z(zlen, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK)
    return {};
  z.resize(zlen);

  std::string ihdr;
  put32(ihdr, side);
  put32(ihdr, side);
  ihdr += '\x08';  // bit depth
  ihdr += '\x00';  // colour type: greyscale
  ihdr += '\x00';  // compression: deflate
  ihdr += '\x00';  // filter method
  ihdr += '\x00';  // no interlace
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

tessera::Error SaveQRPNG(const std::filesystem::path& path, std::string_view text) {
  TRY_ASSIGN(QRModules m, EncodeQR(text));
  const std::string png = EncodeQRPNG(m, kQRImageScale);
  if (png.empty()) return Error::New("failed to compress the QR image");
  std::string tmpl = path.string() + ".XXXXXX";
  int fd = mkstemp(tmpl.data());  // created with mode 0600
  if (fd < 0) return Error::Format("failed to create {}: {}", tmpl, std::strerror(errno));
  size_t off = 0;
  while (off < png.size()) {
    ssize_t n = write(fd, png.data() + off, png.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = Error::Format("failed to write {}: {}", tmpl, std::strerror(errno));
      close(fd);
      unlink(tmpl.c_str());
      return e;
    }
    off += static_cast<size_t>(n);
  }
  if (close(fd) != 0 || rename(tmpl.c_str(), path.c_str()) != 0) {
    Error e = Error::Format("failed to write {}: {}", path.string(), std::strerror(errno));
    unlink(tmpl.c_str());
    return e;
  }
  return {};
}

void RemoveQRImage(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace lintas
