#include "libs/tujuan.hpp"

#include <algorithm>

namespace lintas {

const tessera::Error ErrTujuanKosong = tessera::Error::New("destination is empty after removing separators");
const tessera::Error ErrTujuanPendek = tessera::Error::New("sender has fewer than 3 characters");
const tessera::Error ErrTujuanBukanAngka = tessera::Error::New("destination is not a telephone number");

tessera::Result<std::string> PrepareTujuan(std::string_view tujuan) {
  std::string s;
  s.reserve(tujuan.size());
  for (char c : tujuan) {
    if (c == '-' || c == ' ' || c == '.' || c == ',') continue;
    s.push_back(c);
  }
  if (!s.empty() && s.front() == '+') s.erase(0, 1);
  if (s.empty()) return ErrTujuanKosong;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return tessera::Error::WrapF(ErrTujuanBukanAngka, "\"{}\"", s);
  }
  if (s.front() != '0') return s;
  if (s.size() < 3) return ErrTujuanPendek;
  return "62" + s.substr(1);
}

}  // namespace lintas
