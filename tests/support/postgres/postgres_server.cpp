/*
 * Runs a throwaway PostgreSQL server as a child process and gives tests databases on it. Start has
 * initdb build a cluster in a new directory, then launches the server and polls it until a
 * connection succeeds; Restart repeats only the last two steps. They share the process id: a
 * positive value means a child still to be reaped, and waitReady and Stop set it to -1 once it is.
 * SQL runs on a new connection for each call, so session settings do not carry over.
 */
#include "support/postgres/postgres_server.hpp"

#include "support/process/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

// The newest server installed by the Debian packages.
std::string findBinDir() {
  std::string best;
  int bestVersion = -1;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string name = e.path().filename().string();
    // Compared as numbers, so 16 beats 9, which a comparison of strings would reverse. A name
    // without leading digits counts as 0, below every real version.
    int v = std::atoi(name.c_str());
    if (v > bestVersion && access((e.path() / "bin/postgres").c_str(), X_OK) == 0) {
      bestVersion = v;
      best = (e.path() / "bin").string();
    }
  }
  return best;
}

// The name ends up between double quotes in CREATE DATABASE, which takes no bound parameters, so a
// quote must not get through. PostgreSQL cuts identifiers at 63 bytes, which could make two longer
// names the same.
bool validName(std::string_view n) {
  if (n.empty() || n.size() > 63) return false;
  for (char c : n) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

Error execAdmin(const std::string& conninfo, std::string_view sql) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    Error e = Error::Format("connect: {}", PQerrorMessage(c));
    PQfinish(c);
    return e;
  }
  PGresult* r = PQexec(c, std::string(sql).c_str());
  Error e;
  auto st = PQresultStatus(r);
  // For a script of several statements PQexec gives the result of the last one run and stops at
  // the first that fails. Text without a statement counts as success.
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY)
    e = Error::New(PQresultErrorMessage(r));
  PQclear(r);
  PQfinish(c);
  return e;
}

}  // namespace

std::string UniquePostgresName(std::string_view prefix) {
  // The process id keeps test binaries running at the same time apart, the counter keeps calls
  // apart: prefix "store" in process 4711 gives store_4711_0, then store_4711_1.
  static std::atomic<int> n{0};
  return fmt::format("{}_{}_{}", prefix, getpid(), n.fetch_add(1));
}

Result<std::unique_ptr<PostgresServer>> PostgresServer::Start() {
  std::unique_ptr<PostgresServer> s(new PostgresServer());
  s->bin_ = findBinDir();
  if (s->bin_.empty()) return Error::New("no PostgreSQL server in /usr/lib/postgresql (run scripts/install-deps)");
  char tmpl[] = "/tmp/lintas-postgres-XXXXXX";
  if (!mkdtemp(tmpl)) return Error::New("mkdtemp failed");
  s->dir_ = tmpl;
  s->password_ = RandomHex(12);
  if (geteuid() == 0) {
    // The server refuses to run as root.
    const passwd* pw = getpwnam("postgres");
    if (!pw) pw = getpwnam("nobody");
    if (!pw) return Error::New("no unprivileged user to run PostgreSQL as");
    s->dropPrivileges_ = true;
    s->runUid_ = pw->pw_uid;
    s->runGid_ = pw->pw_gid;
    // mkdtemp makes the directory with mode 0700, so the server's user could not enter it while
    // root owns it.
    if (chown(s->dir_.c_str(), s->runUid_, s->runGid_) != 0) return Error::New("chown of the data directory failed");
  }
  const RunAs as{s->dropPrivileges_, s->runUid_, s->runGid_};
  const std::string pwfile = s->dir_ + "/pwfile";
  {
    std::ofstream(pwfile) << s->password_ << "\n";
    if (as.drop && chown(pwfile.c_str(), as.uid, as.gid) != 0) return Error::New("chown of the password file failed");
  }
  std::vector<std::string> argv = {s->bin_ + "/initdb", "-D", s->dir_ + "/data", "-U", s->user_,
                                   "--pwfile=" + pwfile, "--auth=scram-sha-256", "--no-sync", "--no-instructions",
                                   "--encoding=UTF8", "--locale=C.UTF-8"};
  const std::string log = s->dir_ + "/initdb.log";
  pid_t pid = SpawnLogged(argv, log, as);
  int status = 0;
  bool ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::error_code ec;
  fs::remove(pwfile, ec);
  if (!ok) return Error::Format("initdb failed: {}", ReadFile(log));

  // The port is free when chosen but another process may take it before the
  // server binds it; try a few.
  Error err;
  // Only a port conflict leads to another round; it is recognised by the server's own message in
  // the log tail that waitReady puts into its error. Stop ends a server still running after a
  // time-out and does nothing when it has already exited.
  for (int attempt = 0; attempt < 4; ++attempt) {
    s->port_ = FreeLoopbackPort();
    if ((err = s->launch())) return err;
    if (!(err = s->waitReady())) return s;
    s->Stop();
    if (err.Message().find("already in use") == std::string::npos) break;
  }
  return err;
}

// Success means only that the fork worked. If the program cannot be executed, the child exits and
// waitReady reports it.
Error PostgresServer::launch() {
  std::vector<std::string> argv = {bin_ + "/postgres",
                                   "-D", dir_ + "/data",
                                   "-p", std::to_string(port_),
                                   "-c", "listen_addresses=127.0.0.1",
                                   "-c", "unix_socket_directories=",
                                   "-c", "fsync=off",
                                   "-c", "synchronous_commit=off",
                                   "-c", "full_page_writes=off",
                                   // No background work of the server's own takes transaction
                                   // ids, so tests that count the store's write transactions
                                   // by them see only the store's.
                                   "-c", "autovacuum=off",
                                   "-c", "shared_buffers=16MB",
                                   "-c", "max_connections=30",
                                   "-c", "log_min_messages=warning"};
  pid_ = SpawnLogged(argv, dir_ + "/server.log", RunAs{dropPrivileges_, runUid_, runGid_});
  if (pid_ < 0) return Error::New("fork failed");
  return {};
}

Error PostgresServer::waitReady() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const std::string conninfo = fmt::format("host=127.0.0.1 port={} user={} password={} dbname=postgres connect_timeout=2",
                                           port_, user_, password_);
  std::string last;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // Checked before each connection attempt, so a server that died is reported at once and not
    // after 60 seconds. The child is now reaped and its number may go to another process, so pid_
    // is cleared to keep Stop from signalling that one.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Error::Format("postgres exited during start-up: {}", logTail());
    }
    PGconn* c = PQconnectdb(conninfo.c_str());
    bool up = PQstatus(c) == CONNECTION_OK;
    last = PQerrorMessage(c);
    PQfinish(c);
    if (up) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error::Format("postgres did not become ready: {}; {}", last, logTail());
}

std::string PostgresServer::logTail() const {
  std::string log = ReadFile(dir_ + "/server.log");
  return log.size() > 2000 ? log.substr(log.size() - 2000) : log;
}

void PostgresServer::Stop() {
  // Makes a second call harmless and keeps -1 away from kill, where it would mean every process
  // the caller may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGINT);  // fast shutdown: clients are told and disconnected
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

Error PostgresServer::Restart() {
  Stop();
  TRY(launch());
  return waitReady();
}

PostgresServer::~PostgresServer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string PostgresServer::URIFor(const std::string& database) const {
  return fmt::format("postgres://{}:{}@127.0.0.1:{}/{}", user_, password_, port_, database);
}

Error PostgresServer::CreateDatabase(const std::string& name) {
  if (!validName(name)) return Error::Format("bad database name \"{}\"", name);
  // The quotes keep upper case: Store1 stays Store1, where an unquoted name would become store1
  // and a URI with the original spelling would not find it.
  return Exec("postgres", fmt::format("CREATE DATABASE \"{}\" STRATEGY FILE_COPY", name));
}

Error PostgresServer::Exec(const std::string& database, std::string_view sql) {
  return execAdmin(fmt::format("host=127.0.0.1 port={} user={} password={} dbname={}", port_, user_, password_,
                               database),
                   sql);
}

// The static is initialised once even when several threads call, and a failure is kept too: later
// calls give nullptr and the same text without another try. The server dies with the thread that
// started it, so the thread making the first call must live as long as the server is needed.
PostgresServer* SharedPostgres(std::string* err) {
  static std::string startErr;
  static std::unique_ptr<PostgresServer> shared = [] {
    auto s = PostgresServer::Start();
    if (!s.ok()) {
      startErr = s.error().Message();
      return std::unique_ptr<PostgresServer>();
    }
    return std::move(s).value();
  }();
  if (!shared && err) *err = startErr;
  return shared.get();
}

}  // namespace lintas::testing
