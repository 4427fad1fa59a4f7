#pragma once
// Reads a QR code drawn with half blocks back into text: the characters are
// turned into modules, written as an image and decoded with zbarimg.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lintas::testing {

// Two module rows per text line, true for dark. Empty when a character is
// not one of the four the drawing uses.
inline std::vector<std::vector<bool>> QRModulesOf(const std::string& drawing) {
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
      else return {};
      i += 3;
    }
    top.push_back(t);
    bottom.push_back(b);
  }
  if (!top.empty()) return {};  // no line feed at the end
  return rows;
}

// Writes modules as a binary PGM, scale pixels per module, dark as black.
inline void WriteQRImage(const std::filesystem::path& p, const std::vector<std::vector<bool>>& rows, int scale) {
  const int w = static_cast<int>(rows.at(0).size()), h = static_cast<int>(rows.size());
  std::ofstream f(p, std::ios::binary);
  f << "P5\n" << w * scale << " " << h * scale << "\n255\n";
  for (int y = 0; y < h * scale; ++y) {
    for (int x = 0; x < w * scale; ++x) {
      const auto& row = rows[y / scale];
      bool dark = size_t(x / scale) < row.size() && row[x / scale];
      f.put(dark ? char(0) : char(255));
    }
  }
}

// zbarimg's reading of the image, without the final line feed.
inline std::string DecodeQRImage(const std::filesystem::path& p) {
  std::string cmd = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + p.string() + "' 2>/dev/null";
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

// The text of a drawing; empty when it cannot be read.
inline std::string ReadQRDrawing(const std::string& drawing, const std::filesystem::path& scratchImage) {
  auto rows = QRModulesOf(drawing);
  if (rows.empty()) return {};
  WriteQRImage(scratchImage, rows, 4);
  return DecodeQRImage(scratchImage);
}

}  // namespace lintas::testing
