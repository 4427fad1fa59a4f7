// The terminal drawing of a QR code is read back by a real decoder: the half
// blocks are turned back into modules, written as an image and decoded with
// zbarimg.
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace lintas
