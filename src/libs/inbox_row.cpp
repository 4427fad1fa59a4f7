/*
 * Turns what arrives with a message into the strings an inbox row holds, each function working
 * alone and keeping no state.
 */
#include "libs/inbox_row.hpp"

#include <ctime>

#include <fmt/format.h>

#include "libs/console.hpp"

namespace lintas {

std::string WaktuTerima(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string NomorPengirim(std::string_view user) {
  // Without this check a bare "62" would come out as just "0".
  if (user.size() < 3) {
    PrintOut("sender has fewer than 3 characters");
    return std::string(user);
  }
  // "62812345" becomes "0812345".
  if (user.substr(0, 2) == "62") return "0" + std::string(user.substr(2));
  return std::string(user);
}

std::string DigestInput(std::string_view pengirim, std::string_view waktu, std::string_view isi,
                        std::string_view jalurharga) {
  std::string s;
  s.reserve(pengirim.size() + waktu.size() + isi.size() + jalurharga.size());
  s.append(pengirim).append(waktu).append(isi).append(jalurharga);
  return s;
}

}  // namespace lintas
