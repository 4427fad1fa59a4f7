#include "libs/irs_connection.hpp"

#include "libs/console.hpp"
#include "libs/gateway_stats.hpp"

namespace lintas {

std::string DescribeConnection(const Config& c) {
  return fmt::format("{}:****@tcp({}:{})/{}?timeout=30s", c.UsernameIrs, c.AlamatIrs, c.PortIrs, c.NamaIrs);
}

bool ConnectDatabase(std::shared_ptr<DB>& db, const Config& c) {
  if (db && !db->Closed() && !db->Ping()) return true;
  PrintDiag("dburl:  " + DescribeConnection(c));
  auto opened = DB::Open(Dsn{c.AlamatIrs, c.PortIrs, c.UsernameIrs, c.PasswordIrs, c.NamaIrs});
  if (!opened.ok()) {
    PrintDiag("Error connecting to database:  " + opened.error().Message());
    GatewayStats::Get().IrsContact(opened.error());
    db.reset();
    return false;
  }
  db = std::move(opened).value();
  tessera::Error e = db->Ping();
  GatewayStats::Get().IrsContact(e);
  return !e;
}

}  // namespace lintas
