#include "libs/qr.hpp"

#include <qrencode.h>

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
