#pragma once
// Destination numbers of outbox rows: separators removed, the national
// prefix 0 turned into the country code 62.
#include <string>
#include <string_view>

#include "tessera/util/error.hpp"
#include "tessera/util/result.hpp"

namespace lintas {

extern const tessera::Error ErrTujuanKosong;    // "destination is empty after removing separators"
extern const tessera::Error ErrTujuanPendek;    // "sender has fewer than 3 characters"
extern const tessera::Error ErrTujuanBukanAngka;  // "destination is not a telephone number"

// Removes "-", blanks, "." and "," and one leading "+"; a number beginning
// with "0" becomes "62" and the rest. What is left must be digits only, so
// that a row can never address anything but a phone number.
tessera::Result<std::string> PrepareTujuan(std::string_view tujuan);

}  // namespace lintas
