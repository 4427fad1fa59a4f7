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

namespace lintas {
namespace {

// Splits the drawing into its characters (each one UTF-8 sequence or a blank)
// and turns each character back into two modules, true for dark.
std::vector<std::vector<bool>> ReadBack(const std::string& drawing) {
  std::vector<std::vector<bool>> rows;
  std::vector<bool> top, bottom;
  for (size_t i = 0; i < drawing.size();) {
    if (drawing[i] == '\n') {
      rows.push_back(top);
      rows.push_back(bottom);
      top.clear();
      bottom.clear();
      ++i;
      continue;
    }
    bool t, b;
    if (drawing[i] == ' ') {
      t = b = true;
      i += 1;
    } else {
      std::string ch = drawing.substr(i, 3);
      if (ch == "\u2588") t = b = false;
      else if (ch == "\u2584") t = true, b = false;
      else if (ch == "\u2580") t = false, b = true;
      else {
        ADD_FAILURE() << "unexpected character at byte " << i;
        return {};
      }
      i += 3;
    }
    top.push_back(t);
    bottom.push_back(b);
  }
  EXPECT_TRUE(top.empty()) << "drawing does not end with a line feed";
  return rows;
}

// Writes modules as a binary PGM, scale pixels per module, dark as black.
void WritePGM(const std::filesystem::path& p, const std::vector<std::vector<bool>>& rows, int scale) {
  const int w = static_cast<int>(rows.at(0).size()), h = static_cast<int>(rows.size());
  std::ofstream f(p, std::ios::binary);
  f << "P5\n" << w * scale << " " << h * scale << "\n255\n";
  for (int y = 0; y < h * scale; ++y) {
    for (int x = 0; x < w * scale; ++x) f.put(rows[y / scale][x / scale] ? char(0) : char(255));
  }
}

std::string Decode(const std::filesystem::path& p) {
  std::string cmd = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable " + p.string() + " 2>/dev/null";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return "<popen failed>";
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  pclose(pipe);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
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
    WritePGM(p, rows, 4);
    EXPECT_EQ(Decode(p), text);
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
