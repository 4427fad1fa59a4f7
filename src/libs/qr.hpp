#pragma once
// Draws a QR code in the terminal with half-block characters, two module rows
// per text line. Dark modules are left blank so that the terminal's (dark)
// background shows through; light modules are drawn as blocks.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/util/result.hpp"

namespace lintas {

// Width of the light border around the symbol, in modules.
inline constexpr int kQRQuietZone = 4;

// The modules of a QR code (error-correction level L, the smallest version
// that holds text), true for dark, without quiet zone; size x size.
struct QRModules {
  int size = 0;
  std::vector<bool> dark;  // row-major
  bool At(int x, int y) const { return dark[static_cast<size_t>(y) * size + x]; }
};
tessera::Result<QRModules> EncodeQR(std::string_view text);

// The text drawing of m with the quiet zone: one line per two module rows,
// each ending with a line feed.
std::string DrawQR(const QRModules& m);

// EncodeQR then DrawQR.
tessera::Result<std::string> RenderQR(std::string_view text);

// The image of m as PNG file bytes: 8-bit grey, scale pixels per module,
// dark modules black, with the light quiet zone. Empty when compressing
// failed.
std::string EncodeQRPNG(const QRModules& m, int scale);

// Pixels per module of the image file: large enough to be read by a phone
// from a screen, small enough to fit one.
inline constexpr int kQRImageScale = 8;
// Where a gateway without a terminal (a service) shows its code.
inline constexpr char kQRImageFile[] = "qr.png";

// Writes the code of text as a PNG image at path, readable by the owner
// only: written to a new file beside it (mode 0600 from its creation) and
// renamed over path, so a reader never sees half an image.
tessera::Error SaveQRPNG(const std::filesystem::path& path, std::string_view text);
// Removes the image; no error when there is none.
void RemoveQRImage(const std::filesystem::path& path);

}  // namespace lintas
