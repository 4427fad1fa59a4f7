#pragma once
// One row of the IRS outbox table pesankirimcenterGT, in column order.
#include <cstdint>
#include <string>

namespace lintas {

struct PesanKirim {
  int64_t IdPesanKirim = 0;
  std::string WaktuKirim;  // date-time, as the server renders it
  std::string UserServer;  // terminal user the row is meant for
  std::string UntukUser;   // destination telephone number
  std::string Isi;         // message text

  bool operator==(const PesanKirim&) const = default;
};

}  // namespace lintas
