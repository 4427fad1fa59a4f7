#pragma once
// Opening the IRS database from the settings.
#include <memory>
#include <string>

#include "database/db.hpp"
#include "models/config.hpp"
#include "tessera/util/error.hpp"

namespace lintas {

// "user:****@tcp(host:port)/name?timeout=30s": the connection as shown on
// the console, with "&tls=on" or "&tls=verify" when TLS is asked for. The
// password is always a fixed run of asterisks.
std::string DescribeConnection(const Config& c);

// Opens db from the settings unless it is already open and answering, then
// pings. Prints "dburl:  " and the masked description when opening; reports
// whether the database answers.
bool ConnectDatabase(std::shared_ptr<DB>& db, const Config& c);
// The same, giving why the database does not answer (no error: it does).
tessera::Error OpenDatabase(std::shared_ptr<DB>& db, const Config& c);

// What a failure of OpenDatabase asks for.
enum class DbFailure {
  Settings,     // the settings cannot form a connection, or TLS failed: the operator must act
  Refused,      // login refused or no such database: the operator must act
  Unreachable,  // no answer (down, not yet started, network): may pass by itself
};
DbFailure ClassifyDbFailure(const tessera::Error& e);

}  // namespace lintas
