#pragma once
// Opening the IRS database from the settings.
#include <memory>
#include <string>

#include "database/db.hpp"
#include "models/config.hpp"

namespace lintas {

// "user:****@tcp(host:port)/name?timeout=30s": the connection as shown on
// the console. The password is always a fixed run of asterisks.
std::string DescribeConnection(const Config& c);

// Opens db from the settings unless it is already open and answering, then
// pings. Prints "dburl:  " and the masked description when opening; reports
// whether the database answers.
bool ConnectDatabase(std::shared_ptr<DB>& db, const Config& c);

}  // namespace lintas
