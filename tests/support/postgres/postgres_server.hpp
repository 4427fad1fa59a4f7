#pragma once
// A private PostgreSQL server for tests: a cluster made by initdb in its own
// directory under /tmp, listening on a free loopback port only (no Unix
// socket), a superuser "tessera" with a random password (scram-sha-256), and
// durability switched off. When the tests run as root, the server runs as the
// user "postgres" (or "nobody"): PostgreSQL refuses to run as root. The server
// is killed if the test process dies and removed by the destructor.
//
//   auto srv = lintas::testing::PostgresServer::Start();
//   ASSERT_TRUE(srv.ok()) << srv.error();
//   ASSERT_TRUE((*srv)->CreateDatabase("store1").ok());
//   auto c = Container::New(ctx, "postgres", (*srv)->URIFor("store1"), log);
//
// Tests in one binary usually share one server (SharedPostgres) and give each
// test a database of its own.
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "tessera/util/result.hpp"

namespace lintas::testing {

class PostgresServer {
 public:
  static tessera::Result<std::unique_ptr<PostgresServer>> Start();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  int Port() const { return port_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }

  // "postgres://tessera:<password>@127.0.0.1:<port>/<database>"
  std::string URIFor(const std::string& database) const;
  // A new empty database (name: letters, digits and "_").
  tessera::Error CreateDatabase(const std::string& name);
  // Runs a script in database as the superuser.
  tessera::Error Exec(const std::string& database, std::string_view sql);
  // Stops the server with a fast shutdown (clients are disconnected);
  // idempotent.
  void Stop();
  // Starts a stopped server again on the same port and data directory.
  tessera::Error Restart();

 private:
  PostgresServer() = default;
  tessera::Error launch();
  tessera::Error waitReady();
  std::string logTail() const;

  std::string dir_;
  std::string bin_;
  std::string user_ = "tessera";
  std::string password_;
  int port_ = 0;
  pid_t pid_ = -1;
  uid_t runUid_ = 0;
  gid_t runGid_ = 0;
  bool dropPrivileges_ = false;
};

// One server per test binary, started on first use and stopped at exit.
// Returns nullptr (and sets *err) when it cannot be started.
PostgresServer* SharedPostgres(std::string* err);

// A database name unique in this process, from a readable prefix.
std::string UniquePostgresName(std::string_view prefix);

}  // namespace lintas::testing
