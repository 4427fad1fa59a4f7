#pragma once
// The values of one inbox row: receipt time, sender number and the text
// whose md5(sha1()) the database stores beside them.
#include <chrono>
#include <string>
#include <string_view>

namespace lintas {

// Local time as "YYYY/MM/DD HH:MM:SS".
std::string WaktuTerima(std::chrono::system_clock::time_point t);

// The sender's number as the IRS server knows it: a number of the home
// country ("62...") gets the national prefix "0" instead; any other number
// is kept whole, so that a reply never goes to a stranger. A sender shorter
// than 3 characters is kept and reported on standard output.
std::string NomorPengirim(std::string_view user);

// sender + time + text + price route, without separators.
std::string DigestInput(std::string_view pengirim, std::string_view waktu, std::string_view isi,
                        std::string_view jalurharga);

}  // namespace lintas
