// The terminal drawing of a QR code is read back by a real decoder: the half
// blocks are turned back into modules, written as an image and decoded with
// zbarimg.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libs/qr.hpp"
#include "libs/qr_readback.hpp"

namespace lintas {
namespace {

using testing::DecodeQRImage;
using testing::WriteQRImage;

std::vector<std::vector<bool>> ReadBack(const std::string& drawing) {
  auto rows = testing::QRModulesOf(drawing);
  EXPECT_FALSE(rows.empty()) << "drawing has characters other than the four blocks or lacks its last line feed";
  return rows;
}

class QRRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qr_render_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(QRRenderTest, DrawingDecodesToTheSameText) {
  const std::string key = "Ab3dEf7hIj1lMn0pQr5tUv9xYz2BcDeFgHiJkLmNoPq=";
  const std::vector<std::string> texts = {
      // The shape of a pairing code: ref, then three Base64 keys.
      "2@Xk3v9QmTqz0bYbW1hJ8cVtUq5nR7pL2sA4dF6gH8jK0lZ,xC3vB5nM7qW9eR1tY3uI5oP7aS9dF1gH3jK5lZ7xC9v=," + key + "," + key,
      "hello",  // tiny: the smallest version
      std::string(300, '7'),  // numeric segment
      "lintas \xE2\x9C\x93 UTF-8 text",
  };
  int i = 0;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto drawing = RenderQR(text);
    ASSERT_TRUE(drawing.ok()) << drawing.error().Message();
    auto rows = ReadBack(*drawing);
    ASSERT_FALSE(rows.empty());
    auto p = dir_ / ("qr" + std::to_string(i++) + ".pgm");
    WriteQRImage(p, rows, 4);
    EXPECT_EQ(DecodeQRImage(p), text);
  }
}

TEST_F(QRRenderTest, LayoutQuietZoneAndSmallestVersion) {
  auto m = EncodeQR("hello");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->size, 21);  // version 1 holds five bytes at level L

  auto rows = ReadBack(DrawQR(*m));
  const size_t full = 21 + 2 * kQRQuietZone;
  // 29 module rows drawn two per line give 15 lines; the last half row is
  // filled in as light border.
  ASSERT_EQ(rows.size(), 2 * ((full + 1) / 2));
  for (size_t y = 0; y < rows.size(); ++y) {
    ASSERT_EQ(rows[y].size(), full) << "row " << y;
    for (size_t x = 0; x < full; ++x) {
      bool inside = x >= size_t(kQRQuietZone) && x < full - kQRQuietZone && y >= size_t(kQRQuietZone) &&
                    y < full - kQRQuietZone;
      if (inside) EXPECT_EQ(rows[y][x], m->At(int(x) - kQRQuietZone, int(y) - kQRQuietZone)) << x << "," << y;
      else EXPECT_FALSE(rows[y][x]) << "quiet zone dark at " << x << "," << y;
    }
  }
  // Finder pattern corner: dark module at the symbol's top left.
  EXPECT_TRUE(rows[kQRQuietZone][kQRQuietZone]);

  // A text that needs a larger version gets one, and the capacity limit of
  // the largest version is reported as an error, not a crash.
  auto big = EncodeQR(std::string(200, 'x'));
  ASSERT_TRUE(big.ok());
  EXPECT_GT(big->size, 21);
  EXPECT_FALSE(EncodeQR(std::string(3000, 'x')).ok());
  EXPECT_FALSE(EncodeQR(std::string("a\0b", 3)).ok());
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint32_t be32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint32_t(uint8_t(s[at + 3]));
}

// The image file a gateway without a terminal shows: a PNG that a real
// decoder (zbarimg reads it through libpng) reads back to the same code, with
// the module size and quiet zone the file promises, written privately and
// whole.
TEST_F(QRRenderTest, ImageFileDecodesToTheSameTextAndIsPrivate) {
  const std::string code = "2@Xq1Yz2AbCdEfGh,Ab3dEf7hIj1lMn0pQr5tUv9xYz2BcDeFgHiJkLmNoPq=,"
                           "Zz9yXx8wVv7uTt6sRr5qPp4oNn3mLl2kJj1iHh0gGf=,Qw1Er2Ty3Ui4Op5As6Df7Gh8Jk9Lz0Xc=";
  const auto file = dir_ / "qr.png";
  ::umask(0);  // the mode must not depend on the caller's umask
  ASSERT_FALSE(SaveQRPNG(file, code));
  ::umask(022);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(DecodeQRImage(file), code);

  // Size: (modules + quiet zone) times the scale, in both directions; the
  // border is light.
  auto m = EncodeQR(code);
  ASSERT_TRUE(m.ok());
  const std::string png = slurp(file);
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  const uint32_t side = uint32_t((m->size + 2 * kQRQuietZone) * kQRImageScale);
  EXPECT_EQ(be32(png, 16), side);
  EXPECT_EQ(be32(png, 20), side);
  EXPECT_GE(kQRImageScale, 4);

  // Replaced on the next code: the new one is read, and nothing is left
  // beside it (the temporary file was renamed).
  const std::string next = "2@second-code," + std::string(40, 'k');
  ASSERT_FALSE(SaveQRPNG(file, next));
  EXPECT_EQ(DecodeQRImage(file), next);
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_)) files += e.path().filename() == "qr.png" ? 1 : 100;
  EXPECT_EQ(files, 1u);

  RemoveQRImage(file);
  EXPECT_FALSE(std::filesystem::exists(file));
  RemoveQRImage(file);  // none there: no error, no crash

  // A directory that cannot be written gives an error, not a file.
  EXPECT_TRUE(SaveQRPNG(dir_ / "missing" / "qr.png", code));
}

// Every pixel of the image against the modules, through zlib: the quiet zone
// is white, each module a scale x scale square of its colour.
TEST_F(QRRenderTest, ImagePixelsFollowTheModules) {
  auto m = EncodeQR("hello");
  ASSERT_TRUE(m.ok());
  const int scale = 3;
  const std::string png = EncodeQRPNG(*m, scale);
  // Chunks after the signature: IHDR, IDAT, IEND, each with a valid CRC.
  size_t at = 8;
  std::string idat;
  std::vector<std::string> types;
  while (at + 12 <= png.size()) {
    uint32_t len = be32(png, at);
    ASSERT_LE(at + 12 + len, png.size());
    const std::string type = png.substr(at + 4, 4);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(png.data() + at + 4), len + 4);
    EXPECT_EQ(be32(png, at + 8 + len), uint32_t(crc)) << type;
    if (type == "IDAT") idat += png.substr(at + 8, len);
    types.push_back(type);
    at += 12 + len;
  }
  EXPECT_EQ(at, png.size());
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  const int full = (m->size + 2 * kQRQuietZone) * scale;
  std::string raw(size_t(full) * (full + 1), '\0');
  uLongf rawLen = raw.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawLen, reinterpret_cast<const Bytef*>(idat.data()),
                       idat.size()),
            Z_OK);
  ASSERT_EQ(rawLen, raw.size());
  for (int y = 0; y < full; ++y) {
    ASSERT_EQ(raw[size_t(y) * (full + 1)], '\0') << "filter byte of line " << y;
    for (int x = 0; x < full; ++x) {
      const int mx = x / scale - kQRQuietZone, my = y / scale - kQRQuietZone;
      const bool dark = mx >= 0 && my >= 0 && mx < m->size && my < m->size && m->At(mx, my);
      ASSERT_EQ(uint8_t(raw[size_t(y) * (full + 1) + 1 + x]), dark ? 0 : 255) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace lintas
