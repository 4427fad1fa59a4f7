#pragma once
// A private MariaDB server for tests: its own data directory under /tmp, a
// free loopback port, a database "avr" holding the IRS tables
// (scripts/irs-schema.sql) and a user "irs" with a random password. The
// server is killed if the test process dies and removed by the destructor.
//
//   auto srv = lintas::testing::MariaDbServer::Start();
//   ASSERT_TRUE(srv.ok()) << srv.error();
//   auto db = lintas::DB::Open((*srv)->DsnFor("avr"));
//
// Tests in one binary usually share one server (SharedMariaDb) and give each
// test a database of its own (CreateIrsDatabase) so they can run in any order.
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "database/db.hpp"
#include "tessera/util/result.hpp"

namespace lintas::testing {

// PEM files that make the server offer TLS: its certificate, its key and
// the CA it trusts for client certificates (none are asked for).
struct MariaDbTls {
  std::string cert, key, ca;
};

class MariaDbServer {
 public:
  // Tests run the server without a disk sync at each commit (quick, and
  // nothing has to survive a power cut). durableCommits keeps MariaDB's
  // default instead: the log is flushed to disk at every commit, as on a
  // production server.
  static tessera::Result<std::unique_ptr<MariaDbServer>> Start(bool durableCommits = false,
                                                               MariaDbTls tls = {});
  ~MariaDbServer();
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  const std::string& DataDir() const { return dir_; }

  // Connection settings for database name as user "irs".
  Dsn DsnFor(const std::string& database) const;
  // A new database named name with empty IRS tables ("avr" exists already).
  tessera::Error CreateIrsDatabase(const std::string& name);
  // Runs one statement as "irs" in database (no rows expected).
  tessera::Error Exec(const std::string& database, std::string_view sql);
  tessera::Result<Rows> Query(const std::string& database, std::string_view sql);
  // Stops the server (for tests of a server going away); idempotent.
  void Stop();
  // Starts a stopped server again on the same port and data directory.
  tessera::Error Restart();

 private:
  MariaDbServer() = default;
  tessera::Error launch();
  tessera::Error waitReady();
  std::string logTail() const;
  std::shared_ptr<DB> admin(const std::string& database);

  std::string dir_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string user_ = "irs";
  std::string password_;
  pid_t pid_ = -1;
  bool durable_ = false;
  MariaDbTls tls_;
};

// One server per test binary, started on first use and stopped at exit.
// Returns nullptr (and sets *err) when it cannot be started.
MariaDbServer* SharedMariaDb(std::string* err);
// Makes the shared server, when it is started later, keep MariaDB's default
// of a disk sync at every commit (for benchmarks measuring against a
// database configured like a production one).
void UseDurableSharedMariaDb();

// A database name unique in this process, from a readable prefix.
std::string UniqueDatabaseName(std::string_view prefix);

// Path of the IRS schema file in the source tree.
std::string IrsSchemaPath();

}  // namespace lintas::testing
