/*
 * Runs a throwaway mariadbd process for tests and talks to it as an ordinary client. Start copies
 * a prepared data directory into a fresh directory under /tmp, writes init.sql, then pairs launch,
 * which forks the server, with waitReady, which polls until a login works. Restart repeats that
 * pair on the same directory and port. pid_ tells the methods whether there is a process to reap,
 * and it goes back to -1 as soon as one has been reaped. Exec, Query and CreateIrsDatabase need a
 * running server and open a new handle per call.
 */
#include "support/mariadb/mariadb_server.hpp"

#include "support/process/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace lintas::testing {
namespace {

using tessera::Error;
using tessera::Result;
namespace fs = std::filesystem;

std::string findProgram(std::initializer_list<const char*> names) {
  std::vector<std::string> dirs = {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"};
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string d; std::getline(ss, d, ':');) dirs.push_back(d);
  }
  // Names are the outer loop, so an earlier name wins wherever it is found: with mysqld in
  // /usr/sbin and mariadbd in a PATH directory, {"mariadbd", "mysqld"} gives mariadbd. An empty
  // result means none was found.
  for (const char* n : names) {
    for (const auto& d : dirs) {
      fs::path p = fs::path(d) / n;
      if (access(p.c_str(), X_OK) == 0) return p.string();
    }
  }
  return {};
}

// CreateIrsDatabase puts the name into SQL text between backquotes, so a backquote or other
// punctuation must not get through. 64 characters is MariaDB's limit for a database name.
bool validName(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  for (char c : n) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Splits the schema file into statements: "--" comment lines are dropped and
// a statement ends with ";" at the end of a line.
std::vector<std::string> splitStatements(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) {
    auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line.compare(first, 2, "--") == 0) continue;
    cur += line + "\n";
    auto last = line.find_last_not_of(" \t\r");
    // Lines pile up in cur until one ends in ";". "CREATE TABLE a (", "id INT", ");" become one
    // statement, without the semicolon and the newline after it. A ";" in the middle of a line
    // does not split, so the schema has to end each statement at a line's end.
    if (line[last] == ';') {
      cur.erase(cur.find_last_of(';'));
      out.push_back(cur);
      cur.clear();
    }
  }
  return out;
}

// Installing the system tables takes seconds, so a pristine data directory
// is made once per build tree and copied for every server. It is built aside
// and renamed into place, so concurrent test binaries never see half of one.
Error installTemplate() {
  const std::string target = LINTAS_MARIADB_TEMPLATE;
  // The mysql directory marks a complete template; it appears under the target name only through
  // the rename below.
  if (fs::exists(target + "/mysql")) return {};
  std::string install = findProgram({"mariadb-install-db", "mysql_install_db"});
  if (install.empty()) return Error::New("mariadb-install-db not found (run scripts/install-deps)");
  // The staging directory sits beside the target, so the rename stays on one file system. Process
  // id and random suffix keep concurrent builders apart.
  std::string staging = fmt::format("{}.tmp-{}-{}", target, getpid(), RandomHex(4));
  // launch passes the same InnoDB file sizes; change them together, so that the server finds its
  // files as they were created here.
  std::vector<std::string> argv = {install,
                                   "--no-defaults",
                                   "--datadir=" + staging,
                                   "--auth-root-authentication-method=normal",
                                   "--skip-test-db",
                                   "--skip-name-resolve",
                                   "--innodb-log-file-size=4M",
                                   "--innodb-data-file-path=ibdata1:4M:autoextend"};
  // MariaDB refuses to run as root unless told so explicitly.
  if (geteuid() == 0) argv.push_back("--user=root");
  std::string log = staging + ".log";
  pid_t pid = SpawnLogged(argv, log);
  int status = 0;
  bool ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::string out = ReadFile(log);
  std::error_code ec;
  fs::remove(log, ec);
  if (!ok) {
    fs::remove_all(staging, ec);
    return Error::Format("mariadb-install-db failed: {}", out);
  }
  // Renaming onto a directory that already has content fails, so the loser of a race discards its
  // own copy. The check after it then accepts whichever copy is in place.
  fs::rename(staging, target, ec);
  if (ec) fs::remove_all(staging, ec);  // another process was first
  if (!fs::exists(target + "/mysql")) return Error::Format("no data directory template in {}", target);
  return {};
}

}  // namespace

std::string IrsSchemaPath() { return LINTAS_IRS_SCHEMA; }

// For prefix "gw" in process 4242 the names are gw_4242_0, gw_4242_1 and so on. The process id
// separates test binaries, the atomic counter the threads of one. The prefix must leave room
// within the 64 characters validName allows.
std::string UniqueDatabaseName(std::string_view prefix) {
  static std::atomic<int> n{0};
  return fmt::format("{}_{}_{}", prefix, getpid(), n.fetch_add(1));
}

Result<std::unique_ptr<MariaDbServer>> MariaDbServer::Start(bool durableCommits, MariaDbTls tls) {
  // Owned from the first line, so every early error return runs the destructor, which kills the
  // process and removes the directory.
  std::unique_ptr<MariaDbServer> s(new MariaDbServer());
  s->durable_ = durableCommits;
  s->tls_ = std::move(tls);
  char tmpl[] = "/tmp/lintas-mariadb-XXXXXX";
  if (!mkdtemp(tmpl)) return Error::New("mkdtemp failed");
  s->dir_ = tmpl;
  s->password_ = RandomHex(12);

  TRY(installTemplate());
  std::error_code ec;
  fs::copy(LINTAS_MARIADB_TEMPLATE, s->dir_ + "/data", fs::copy_options::recursive, ec);
  if (ec) return Error::Format("copying the data directory template: {}", ec.message());

  std::string schema = ReadFile(IrsSchemaPath());
  if (schema.empty()) return Error::Format("cannot read {}", IrsSchemaPath());
  std::ofstream init(s->dir_ + "/init.sql");
  // The server runs this file at every start, including Restart, hence the IF NOT EXISTS. The
  // password can stand between quotes unescaped because it is hexadecimal.
  init << "CREATE DATABASE IF NOT EXISTS avr CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;\n"
       << "CREATE USER IF NOT EXISTS 'irs'@'%' IDENTIFIED BY '" << s->password_ << "';\n"
       << "GRANT ALL PRIVILEGES ON *.* TO 'irs'@'%';\n"
       << "USE avr;\n"
       << schema << "\n";
  // Flushes the file to where the server can read it before launch.
  init.close();

  // The port is free when chosen but another process may take it before the
  // server binds it; try a few.
  Error err;
  for (int attempt = 0; attempt < 4; ++attempt) {
    s->port_ = FreeLoopbackPort();
    if ((err = s->launch())) return err;
    if (!(err = s->waitReady())) return s;
    s->Stop();
    // Another port is tried only for an address conflict. The text searched for comes from the
    // server's log, which waitReady appends to its error.
    if (err.Message().find("already in use") == std::string::npos) break;
  }
  return err;
}

Error MariaDbServer::launch() {
  std::string mariadbd = findProgram({"mariadbd", "mysqld"});
  if (mariadbd.empty()) return Error::New("mariadbd not found (run scripts/install-deps)");
  std::vector<std::string> argv = {mariadbd,
                                   "--no-defaults",
                                   "--datadir=" + dir_ + "/data",
                                   "--port=" + std::to_string(port_),
                                   "--bind-address=127.0.0.1",
                                   "--socket=" + dir_ + "/mariadb.sock",
                                   "--pid-file=" + dir_ + "/mariadb.pid",
                                   "--log-error=" + dir_ + "/error.log",
                                   "--tmpdir=" + dir_,
                                   "--init-file=" + dir_ + "/init.sql",
                                   "--skip-name-resolve",
                                   "--skip-log-bin",
                                   "--character-set-server=utf8mb4",
                                   "--collation-server=utf8mb4_general_ci",
                                   "--innodb-log-file-size=4M",
                                   "--innodb-data-file-path=ibdata1:4M:autoextend",
                                   "--innodb-buffer-pool-size=16M"};
  // With 0 the log is written about once a second instead of at each commit. Since Stop kills the
  // process, commits of the last second may be gone after Restart; tests that count on them need
  // durable_.
  if (!durable_) argv.push_back("--innodb-flush-log-at-trx-commit=0");
  // The certificate alone decides, so key and CA must be set along with it.
  if (!tls_.cert.empty()) {
    argv.push_back("--ssl-cert=" + tls_.cert);
    argv.push_back("--ssl-key=" + tls_.key);
    argv.push_back("--ssl-ca=" + tls_.ca);
  }
  if (geteuid() == 0) argv.push_back("--user=root");
  pid_ = SpawnLogged(argv, dir_ + "/stdout.log");
  if (pid_ < 0) return Error::New("fork failed");
  return {};
}

Error MariaDbServer::waitReady() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Error last;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // WNOHANG returns 0 while the server runs, so an early exit is reported at once instead of
    // after 60 seconds. The process is reaped here, and clearing pid_ keeps Stop from signalling a
    // number the system may reuse.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Error::Format("mariadbd exited during start-up: {}", logTail());
    }
    DBOptions o;
    o.connectTimeout = std::chrono::seconds(2);
    // On the first start this login can succeed only once init.sql has created both the user and
    // the database.
    auto db = DB::Open(DsnFor("avr"), o);
    if (db.ok() && !(last = (*db)->Ping())) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error::Format("mariadbd did not become ready: {}; {}", last.Message(), logTail());
}

std::string MariaDbServer::logTail() const {
  std::string log = ReadFile(dir_ + "/error.log");
  return log.size() > 2000 ? log.substr(log.size() - 2000) : log;
}

// The data is thrown away, so there is nothing to shut down cleanly; a kill
// also stands for a server that crashed.
void MariaDbServer::Stop() {
  // This guard matters: kill with -1 would signal every process the user may signal, and with 0
  // the whole process group.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // Waits for the actual end, so the port and the data files are free before Restart launches
  // again.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Port, password and directory stay the same, so settings from DsnFor remain valid. No other port
// is tried if this one has been taken meanwhile.
Error MariaDbServer::Restart() {
  Stop();
  TRY(launch());
  return waitReady();
}

MariaDbServer::~MariaDbServer() {
  // The server must be gone before its directory is deleted, or it could still be writing there.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

Dsn MariaDbServer::DsnFor(const std::string& database) const {
  return Dsn{host_, std::to_string(port_), user_, password_, database};
}

// Gives null when opening fails, dropping the reason; callers turn that into their own error.
std::shared_ptr<DB> MariaDbServer::admin(const std::string& database) {
  auto db = DB::Open(DsnFor(database));
  return db.ok() ? *db : nullptr;
}

Error MariaDbServer::Exec(const std::string& database, std::string_view sql) {
  auto db = admin(database);
  if (!db) return Error::New("cannot open admin handle");
  return db->Exec(sql);
}

Result<Rows> MariaDbServer::Query(const std::string& database, std::string_view sql) {
  auto db = admin(database);
  if (!db) return Error::New("cannot open admin handle");
  return db->Query(sql);
}

Error MariaDbServer::CreateIrsDatabase(const std::string& name) {
  if (!validName(name)) return Error::Format("bad database name \"{}\"", name);
  // Runs without a database selected, as the new one does not exist yet. There is no IF NOT
  // EXISTS, so a name used twice fails instead of sharing tables between tests.
  TRY(Exec("", fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci", name)));
  std::string schema = ReadFile(IrsSchemaPath());
  if (schema.empty()) return Error::Format("cannot read {}", IrsSchemaPath());
  auto db = admin(name);
  if (!db) return Error::New("cannot open admin handle");
  // Statements go one at a time and the first failure ends the loop, leaving the database as far
  // as it was built.
  for (const auto& stmt : splitStatements(schema)) TRY(db->Exec(stmt));
  return {};
}

namespace {
std::atomic<bool> sharedDurable{false};
}  // namespace

// Has an effect only before the first SharedMariaDb call, which reads the flag once.
void UseDurableSharedMariaDb() { sharedDurable = true; }

MariaDbServer* SharedMariaDb(std::string* err) {
  static std::string startErr;
  // Initialised once, even with several threads calling. A failed start is remembered too: later
  // calls do not try again but return null with the same startErr.
  static std::unique_ptr<MariaDbServer> shared = [] {
    auto s = MariaDbServer::Start(sharedDurable);
    if (!s.ok()) {
      startErr = s.error().Message();
      return std::unique_ptr<MariaDbServer>();
    }
    return std::move(s).value();
  }();
  if (!shared && err) *err = startErr;
  return shared.get();
}

}  // namespace lintas::testing
