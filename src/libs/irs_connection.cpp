#include "libs/irs_connection.hpp"

#include "libs/console.hpp"
#include "libs/gateway_stats.hpp"

namespace lintas {

std::string DescribeConnection(const Config& c) {
  std::string tls = c.DbTls.empty() || c.DbTls == "off" ? std::string() : "&tls=" + c.DbTls;
  return fmt::format("{}:****@tcp({}:{})/{}?timeout=30s{}", c.UsernameIrs, c.AlamatIrs, c.PortIrs, c.NamaIrs, tls);
}

tessera::Error OpenDatabase(std::shared_ptr<DB>& db, const Config& c) {
  if (db && !db->Closed() && !db->Ping()) return {};
  PrintDiag("dburl:  " + DescribeConnection(c));
  Dsn dsn;
  dsn.host = c.AlamatIrs;
  dsn.port = c.PortIrs;
  dsn.user = c.UsernameIrs;
  dsn.password = c.PasswordIrs;
  dsn.dbname = c.NamaIrs;
  if (c.DbTls == "on") dsn.tls = Dsn::Tls::On;
  if (c.DbTls == "verify") dsn.tls = Dsn::Tls::Verify;
  dsn.tlsCa = c.DbTlsCa;
  auto opened = DB::Open(std::move(dsn));
  if (!opened.ok()) {
    PrintDiag("Error connecting to database:  " + opened.error().Message());
    GatewayStats::Get().IrsContact(opened.error());
    db.reset();
    return opened.error();
  }
  db = std::move(opened).value();
  tessera::Error e = db->Ping();
  GatewayStats::Get().IrsContact(e);
  return e;
}

bool ConnectDatabase(std::shared_ptr<DB>& db, const Config& c) { return !OpenDatabase(db, c); }

DbFailure ClassifyDbFailure(const tessera::Error& e) {
  auto* m = e.As<MySQLError>();
  if (!m) return DbFailure::Settings;  // not from the server: the settings themselves
  switch (m->Code()) {
    case 1044:  // access denied to the database
    case 1045:  // access denied (user or password)
    case 1049:  // unknown database
    case 1698:  // access denied without a password
    case 1862:  // password expired
      return DbFailure::Refused;
    case 2026:  // TLS could not be set up (certificate, CA file, server without TLS)
      return DbFailure::Settings;
    default:
      return DbFailure::Unreachable;
  }
}

}  // namespace lintas
