/*
 * Runs prepared statements over a bounded pool of MySQL connections. Exec and Query both go
 * through run, which leases a connection from acquire, prepares, binds and executes the statement,
 * hands it to a callback for the rows and gives the connection back through release. A lease is
 * either an idle connection or a new one from connect, and release keeps it only while it is
 * healthy and there is room. The idle list, the open count and the closed flag are guarded by mu_,
 * and connecting and running statements happen outside that lock.
 */
#include "database/db.hpp"

#include <mysql.h>
#include <errmsg.h>

#include <charconv>
#include <utility>

namespace lintas {

const tessera::Error ErrDBClosed = tessera::Error::New("database is closed");

std::string MySQLError::Text() const { return fmt::format("Error {} ({}): {}", code_, state_, msg_); }

namespace {

using tessera::Error;
using tessera::Result;

Error connError(MYSQL* m) {
  return tessera::MakeError<MySQLError>(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}

Error stmtError(MYSQL_STMT* s, unsigned long threadId = 0) {
  return tessera::MakeError<MySQLError>(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s), threadId);
}

// Errors after which the connection cannot be trusted any more: every
// client-side error (lost connection, time-out, protocol out of sync) and the
// server telling us it is going away.
bool isConnectionFault(const Error& e) {
  auto* m = e.As<MySQLError>();
  // Errors of another type count as faults too: giving up a healthy connection costs only a
  // reconnect.
  if (!m) return true;
  unsigned c = m->Code();
  // Client library numbers lie in the two ranges: 2013 (lost connection) is a fault, while 1146
  // (no such table) leaves the connection usable.
  return (c >= 2000 && c < 3000) || c >= 5000 || c == 1053 /* shutdown */ || c == 1927 /* killed */ ||
         c == 4031 /* idle timeout */;
}

void libraryInit() {
  // mysql_library_init is not thread-safe, and mysql_init would otherwise trigger it from
  // whichever threads connect first.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// connect passes the settings as C strings, which would end at an embedded NUL, so Open refuses
// such values.
bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Closes a prepared statement when the scope ends.
struct StmtGuard {
  MYSQL_STMT* st;
  ~StmtGuard() {
    if (st) mysql_stmt_close(st);
  }
};

// The binds point into args and lens, so the caller owns both and must keep them alive and
// unchanged until the statement has been executed.
Error bindArgs(MYSQL_STMT* st, const std::vector<std::string>& args, std::vector<MYSQL_BIND>& binds,
               std::vector<unsigned long>& lens) {
  unsigned long want = mysql_stmt_param_count(st);
  if (want != args.size()) {
    return Error::Format("statement expects {} arguments, got {}", want, args.size());
  }
  if (args.empty()) return {};
  binds.assign(args.size(), MYSQL_BIND{});
  // Sized in full before the loop: growing it later would move the elements and leave the length
  // pointers dangling.
  lens.assign(args.size(), 0);
  for (size_t i = 0; i < args.size(); ++i) {
    lens[i] = args[i].size();
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = const_cast<char*>(args[i].data());
    binds[i].buffer_length = args[i].size();
    binds[i].length = &lens[i];
  }
  if (mysql_stmt_bind_param(st, binds.data())) return stmtError(st);
  return {};
}

// Reads every remaining row of an executed statement, each column as text.
Error fetchAll(MYSQL_STMT* st, Rows& out) {
  // Rows are fetched one at a time without being stored in the client first, so the connection can
  // take no other statement until the result is read to its end or the statement is closed.
  unsigned n = mysql_stmt_field_count(st);
  if (n == 0) return {};
  if (MYSQL_RES* meta = mysql_stmt_result_metadata(st)) {
    MYSQL_FIELD* f = mysql_fetch_fields(meta);
    for (unsigned i = 0; i < n; ++i) out.columns.emplace_back(f[i].name, f[i].name_length);
    mysql_free_result(meta);
  }
  constexpr size_t kFirst = 256;
  // The binds below point into these buffers, so none of the vectors may be resized while rows are
  // being fetched.
  std::vector<std::string> bufs(n, std::string(kFirst, '\0'));
  std::vector<unsigned long> lens(n);
  std::vector<my_bool> nulls(n), errs(n);
  std::vector<MYSQL_BIND> binds(n, MYSQL_BIND{});
  for (unsigned i = 0; i < n; ++i) {
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = bufs[i].data();
    binds[i].buffer_length = kFirst;
    binds[i].length = &lens[i];
    binds[i].is_null = &nulls[i];
    binds[i].error = &errs[i];
  }
  if (mysql_stmt_bind_result(st, binds.data())) return stmtError(st);
  for (;;) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    // A value longer than its buffer can make the fetch return MYSQL_DATA_TRUNCATED, which is no
    // failure: it passes both tests and is dealt with per column.
    if (rc == 1) return stmtError(st);
    Row row;
    row.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      // The length reported is that of the whole value even when the buffer holds only its start:
      // 256 bytes are copied as they are, 300 bytes are fetched again into a string of that size.
      if (nulls[i]) {
        row.emplace_back(std::nullopt);
      } else if (lens[i] <= kFirst) {
        row.emplace_back(std::string(bufs[i].data(), lens[i]));
      } else {
        // Longer than the first buffer: fetch the whole value.
        std::string full(lens[i], '\0');
        unsigned long got = 0;
        MYSQL_BIND one{};
        one.buffer_type = MYSQL_TYPE_STRING;
        one.buffer = full.data();
        one.buffer_length = full.size();
        one.length = &got;
        if (mysql_stmt_fetch_column(st, &one, i, 0)) return stmtError(st);
        full.resize(std::min<size_t>(got, full.size()));
        row.emplace_back(std::move(full));
      }
    }
    out.rows.push_back(std::move(row));
  }
  return {};
}

}  // namespace

// Owns one MySQL handle. Destroying it closes the connection, so the error returns in connect need
// no clean-up of their own.
struct DB::Conn {
  MYSQL* m = nullptr;
  unsigned long threadId = 0;  // the server's id of this connection
  ~Conn() {
    if (m) mysql_close(m);
  }
};

// A connection in one caller's hands. It still counts in open_ and has to go back through release,
// or its place in the pool is lost.
struct DB::Lease {
  ConnPtr conn;
  bool reused = false;  // taken from the idle list rather than freshly opened
};

Result<std::shared_ptr<DB>> DB::Open(Dsn dsn, DBOptions opts) {
  int port = 0;
  // The whole text must be consumed: "3306x" stops at the x and is refused, and so are "0" and
  // "65536".
  auto [p, ec] = std::from_chars(dsn.port.data(), dsn.port.data() + dsn.port.size(), port);
  if (dsn.port.empty() || ec != std::errc() || p != dsn.port.data() + dsn.port.size() || port < 1 ||
      port > 65535) {
    return Error::Format("invalid port \"{}\": must be a number from 1 to 65535", dsn.port);
  }
  // Never quote the values here: one of them is the password.
  if (hasNul(dsn.host) || hasNul(dsn.user) || hasNul(dsn.password) || hasNul(dsn.dbname) || hasNul(dsn.tlsCa)) {
    return Error::New("invalid connection settings: a value holds a NUL character");
  }
  if (dsn.tls == Dsn::Tls::Verify && dsn.tlsCa.empty()) return Error::New("TLS verification needs a CA file");
  // With a limit below one, acquire would wait for ever for a connection it may not open.
  if (opts.maxOpen < 1) opts.maxOpen = 1;
  if (opts.maxIdle < 0) opts.maxIdle = 0;
  libraryInit();
  return std::shared_ptr<DB>(new DB(std::move(dsn), opts));
}

DB::DB(Dsn dsn, DBOptions opts) : dsn_(std::move(dsn)), opts_(opts) {}

DB::~DB() { Close(); }

Result<DB::ConnPtr> DB::connect() {
  auto c = std::make_unique<Conn>();
  c->m = mysql_init(nullptr);
  if (!c->m) return Error::New("failed to allocate a database connection");
  unsigned ct = static_cast<unsigned>(opts_.connectTimeout.count());
  unsigned rt = static_cast<unsigned>(opts_.readTimeout.count());
  unsigned wt = static_cast<unsigned>(opts_.writeTimeout.count());
  unsigned proto = MYSQL_PROTOCOL_TCP;  // "localhost" too goes over TCP, never the local socket
  // Options count only when set before mysql_real_connect.
  mysql_options(c->m, MYSQL_OPT_CONNECT_TIMEOUT, &ct);
  mysql_options(c->m, MYSQL_OPT_READ_TIMEOUT, &rt);
  mysql_options(c->m, MYSQL_OPT_WRITE_TIMEOUT, &wt);
  mysql_options(c->m, MYSQL_OPT_PROTOCOL, &proto);
  mysql_options(c->m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(c->m, MYSQL_INIT_COMMAND, "SET NAMES utf8mb4 COLLATE utf8mb4_general_ci");
  if (dsn_.tls != Dsn::Tls::Off) {
    // Enforced: a server without TLS is refused, never fallen back to plain.
    my_bool enforce = 1;
    // Set for On as well, as 0, so that the library's own default does not decide whether the
    // certificate is checked.
    my_bool verify = dsn_.tls == Dsn::Tls::Verify ? 1 : 0;
    if (mysql_optionsv(c->m, MYSQL_OPT_SSL_ENFORCE, &enforce) ||
        mysql_optionsv(c->m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify) ||
        (verify && mysql_optionsv(c->m, MYSQL_OPT_SSL_CA, dsn_.tlsCa.c_str()))) {
      return Error::New("the database client library refused a TLS option");
    }
  }
  // stoi cannot throw here: Open accepted only decimal text from 1 to 65535.
  unsigned port = static_cast<unsigned>(std::stoi(dsn_.port));
  if (!mysql_real_connect(c->m, dsn_.host.c_str(), dsn_.user.c_str(), dsn_.password.c_str(),
                          dsn_.dbname.c_str(), port, nullptr, 0)) {
    return connError(c->m);
  }
  // Connector/C 3.3 connects in plain text to a server that offers no TLS
  // even with the option above: the session itself must show a cipher.
  if (dsn_.tls != Dsn::Tls::Off && !mysql_get_ssl_cipher(c->m)) {
    return Error::New("the database server does not offer TLS (LINTAS_DB_TLS is on): the connection is refused");
  }
  c->threadId = mysql_thread_id(c->m);
  return c;
}

Result<DB::Lease> DB::acquire() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return closed_ || !idle_.empty() || open_ < opts_.maxOpen; });
  if (closed_) return ErrDBClosed;
  if (!idle_.empty()) {
    // Takes the connection released last, the one with the shortest idle time behind it.
    Lease lease{std::move(idle_.back()), true};
    idle_.pop_back();
    return lease;
  }
  // The place is claimed before the lock is let go, so other callers cannot exceed maxOpen while
  // this connect is under way. If it fails, the place is given back and one waiter is woken to
  // try.
  ++open_;
  l.unlock();
  auto c = connect();
  if (!c.ok()) {
    l.lock();
    --open_;
    l.unlock();
    cv_.notify_one();
    return c.error();
  }
  return Lease{std::move(c).value(), false};
}

// Keeps the connection or gives up its place. With maxIdle 4 and four already idle, a fifth
// healthy one is closed and open_ goes from 5 to 4. Either way one waiter in acquire can go on.
void DB::release(ConnPtr c, bool broken) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!broken && !closed_ && static_cast<int>(idle_.size()) < opts_.maxIdle) {
      idle_.push_back(std::move(c));
    } else {
      --open_;
    }
  }
  cv_.notify_one();
  c.reset();  // closes outside the lock when not kept
}

template <typename F>
tessera::Error DB::run(std::string_view sql, const std::vector<std::string>& args, F&& onResult) {
  for (int attempt = 0;; ++attempt) {
    TRY_ASSIGN(Lease lease, acquire());
    Error err;
    bool retry = false;
    {
      // The guard's block ends before release is called: the statement must be closed while this
      // thread still holds the connection, which release may close or hand to another thread.
      StmtGuard g{mysql_stmt_init(lease.conn->m)};
      std::vector<MYSQL_BIND> binds;
      std::vector<unsigned long> lens;
      if (!g.st) {
        err = connError(lease.conn->m);
      } else if (mysql_stmt_prepare(g.st, sql.data(), sql.size())) {
        err = stmtError(g.st);
        // A pooled connection that died while idle fails here, before
        // anything ran; one more try on a fresh connection is safe.
        retry = lease.reused && attempt == 0 && isConnectionFault(err);
      } else if ((err = bindArgs(g.st, args, binds, lens))) {
      } else if (mysql_stmt_execute(g.st)) {
        // Only a failed execute passes on the thread id, which EndLostInsert needs to find an
        // insert the server may still be running.
        err = stmtError(g.st, lease.conn->threadId);
      } else {
        err = onResult(g.st);
      }
    }
    release(std::move(lease.conn), err && isConnectionFault(err));
    // Only a failed prepare sets retry. A failed execute may already have taken effect, so
    // repeating it could write the same row twice.
    if (!retry) return err;
  }
}

tessera::Error DB::Ping() {
  TRY_ASSIGN(Lease lease, acquire());
  Error err;
  if (mysql_ping(lease.conn->m)) err = connError(lease.conn->m);
  release(std::move(lease.conn), static_cast<bool>(err));
  return err;
}

tessera::Error DB::Exec(std::string_view sql, const std::vector<std::string>& args) {
  return run(sql, args, [](MYSQL_STMT* st) -> Error {
    // Reading the rows to the end also brings out an error the server sends after the first of
    // them.
    if (mysql_stmt_field_count(st) > 0) {
      Rows discard;
      return fetchAll(st, discard);
    }
    return {};
  });
}

Result<Rows> DB::Query(std::string_view sql, const std::vector<std::string>& args) {
  Rows out;
  TRY(run(sql, args, [&](MYSQL_STMT* st) { return fetchAll(st, out); }));
  return out;
}

void DB::Close() {
  std::vector<ConnPtr> idle;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    // Leased connections stay counted: with five open and three idle, open_ becomes 2, and release
    // takes off the rest as they come back.
    open_ -= static_cast<int>(idle.size());
  }
  // Every waiter in acquire wakes and gets ErrDBClosed. The idle connections are closed when the
  // local vector goes out of scope, after the lock has been released.
  cv_.notify_all();
}

bool DB::Closed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

}  // namespace lintas
