#include "tessera/store/sqlstore/sqlite_database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "tessera/store/store.hpp"

namespace tessera::store::sqlstore {

// ---- opening ----

namespace {

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() &&
        std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      int v = 0;
      std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      out += static_cast<char>(v);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct OpenOptions {
  std::string sqliteName;  // what sqlite3_open_v2 gets
  std::string path;        // file to create, "" for memory
  std::optional<bool> foreignKeys;
  int busyTimeoutMs = 5000;
  std::string journalMode = "WAL";
};

Result<OpenOptions> ParseAddress(std::string_view address) {
  OpenOptions o;
  if (address.rfind("file:", 0) != 0) {
    o.sqliteName = std::string(address);
    if (address != ":memory:" && !address.empty()) o.path = o.sqliteName;
    return o;
  }
  std::string_view rest = address.substr(5);
  std::string_view query;
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view pathPart = rest;
  if (pathPart.rfind("//", 0) == 0) {
    pathPart.remove_prefix(2);
    auto slash = pathPart.find('/');
    pathPart = slash == std::string_view::npos ? std::string_view() : pathPart.substr(slash);
  }
  o.path = PercentDecode(pathPart);
  if (o.path == ":memory:") o.path.clear();

  std::string kept;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (kv.empty()) continue;
    auto eq = kv.find('=');
    std::string key = Lower(kv.substr(0, eq));
    std::string val = eq == std::string_view::npos ? "" : PercentDecode(kv.substr(eq + 1));
    std::string lval = Lower(val);
    if (key == "_foreign_keys" || key == "_fk") {
      if (lval == "1" || lval == "on" || lval == "true" || lval == "yes") {
        o.foreignKeys = true;
      } else if (lval == "0" || lval == "off" || lval == "false" || lval == "no") {
        o.foreignKeys = false;
      } else {
        return Error::Format("invalid value '{}' for {}", val, key);
      }
    } else if (key == "_busy_timeout" || key == "_timeout") {
      int ms = 0;
      auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), ms);
      if (ec != std::errc() || p != val.data() + val.size() || ms < 0)
        return Error::Format("invalid value '{}' for {}", val, key);
      o.busyTimeoutMs = ms;
    } else if (key == "_journal_mode" || key == "_journal") {
      static const char* modes[] = {"wal", "delete", "truncate", "persist", "memory", "off"};
      bool ok = false;
      for (auto m : modes) ok = ok || lval == m;
      if (!ok) return Error::Format("invalid value '{}' for {}", val, key);
      o.journalMode = val;
    } else if (!key.empty() && key[0] == '_') {
      // Other driver switches have no meaning here.
    } else {
      if (key == "mode" && lval == "memory") o.path.clear();
      if (!kept.empty()) kept += '&';
      kept += std::string(kv);
    }
  }
  o.sqliteName = "file:" + std::string(rest);
  if (!kept.empty()) o.sqliteName += "?" + kept;
  return o;
}

}  // namespace

Result<std::shared_ptr<Database>> SQLiteDatabase::Open(std::string_view address) {
  TRY_ASSIGN(OpenOptions o, ParseAddress(address));
  if (!o.path.empty()) {
    // The file holds private keys: nobody else may read it.
    int fd = ::open(o.path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      return Error::Format("failed to create {}: {}", o.path, std::strerror(errno));
    }
  }
  std::shared_ptr<SQLiteDatabase> d(new SQLiteDatabase());
  d->path_ = o.path;
  int rc = sqlite3_open_v2(o.sqliteName.c_str(), &d->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                               SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error e = d->db_ ? d->LastError(rc) : Error::New(sqlite3_errstr(rc));
    return e;
  }
  sqlite3_extended_result_codes(d->db_, 1);
  sqlite3_busy_timeout(d->db_, o.busyTimeoutMs);
  // Called for every transaction that wrote, once it commits (a statement
  // outside a transaction is one); read-only ones do not count.
  sqlite3_commit_hook(
      d->db_,
      [](void* self) {
        static_cast<SQLiteDatabase*>(self)->commits_.fetch_add(1, std::memory_order_relaxed);
        return 0;
      },
      d.get());
  std::lock_guard<std::mutex> l(d->conn_mu_);
  // Reading the schema first makes a file that is not a database fail here.
  TRY(d->ExecRaw("SELECT count(*) FROM sqlite_master"));
  if (o.foreignKeys) TRY(d->ExecRaw(*o.foreignKeys ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF"));
  TRY(d->ExecRaw("PRAGMA journal_mode=" + o.journalMode));
  // Reads of the database file through a read-only memory map instead of a
  // read() per page that is not cached: every message reads session, identity
  // and prekey pages. Writes and syncs are unchanged.
  if (!o.path.empty()) TRY(d->ExecRaw("PRAGMA mmap_size=67108864"));
  return std::shared_ptr<Database>(std::move(d));
}

SQLiteDatabase::~SQLiteDatabase() { Close(); }

void SQLiteDatabase::CloseLocked() {
  for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
  stmts_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// ---- plumbing ----

bool SQLiteError::Matches(const ErrorDetail& target) const {
  if (&target != ErrStoreUnavailable.Detail()) return false;
  switch (code_) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_NOMEM:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

Error SQLiteDatabase::LastError(int rc) const {
  int ext = db_ ? sqlite3_extended_errcode(db_) : rc;
  std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return MakeError<SQLiteError>(rc & 0xff, ext, std::move(msg));
}

Error SQLiteDatabase::ExecRaw(std::string_view sql) {
  if (!db_) return ErrDatabaseClosed;
  std::string s(sql);
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return LastError(rc);
  return {};
}

Result<SQLiteDatabase::Prepared> SQLiteDatabase::Prepare(std::string_view sql) {
  std::string text = RewritePlaceholders(sql, dialect());
  if (auto it = stmts_.find(text); it != stmts_.end()) return Prepared{it->second, true};
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  // Statements built for bulk writes vary with their row count; only a
  // bounded number of statements is kept prepared.
  const bool keep = stmts_.size() < kMaxCachedStatements;
  int rc = sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size()),
                              keep ? SQLITE_PREPARE_PERSISTENT : 0, &st, &tail);
  if (rc != SQLITE_OK) return LastError(rc);
  if (!st) return Error::New("empty statement");
  for (; tail && *tail; ++tail) {
    if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') {
      sqlite3_finalize(st);
      return Error::New("more than one statement given");
    }
  }
  if (keep) stmts_.emplace(std::move(text), st);
  return Prepared{st, keep};
}

namespace {

int BindOne(sqlite3_stmt* st, int idx, const Value& v) {
  static const uint8_t kEmpty = 0;
  return std::visit(
      [&](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return sqlite3_bind_null(st, idx);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return sqlite3_bind_int64(st, idx, x);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(st, idx, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return sqlite3_bind_text64(st, idx, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          // A null pointer would bind NULL; an empty blob stays an empty blob.
          return sqlite3_bind_blob64(st, idx, x.empty() ? &kEmpty : x.data(), x.size(),
                                     SQLITE_TRANSIENT);
        }
      },
      v.Get());
}

Value ColumnValue(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return Value(std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
      auto n = static_cast<size_t>(sqlite3_column_bytes(st, i));
      return n ? Value::Blob(p, n) : Value(Bytes{});
    }
    default:
      return Value();
  }
}

}  // namespace

Error SQLiteDatabase::StepAll(sqlite3_stmt* st, const Args& args, std::vector<Row>* rows, size_t limit) {
  struct Reset {
    sqlite3_stmt* st;
    ~Reset() {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  } reset{st};
  if (static_cast<size_t>(sqlite3_bind_parameter_count(st)) != args.size())
    return Error::Format("statement takes {} arguments, {} given", sqlite3_bind_parameter_count(st),
                         args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    int rc = BindOne(st, static_cast<int>(i + 1), args[i]);
    if (rc != SQLITE_OK) return LastError(rc);
  }
  int cols = sqlite3_column_count(st);
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return LastError(rc);
    if (!rows) continue;
    std::vector<Value> vals;
    vals.reserve(static_cast<size_t>(cols));
    for (int i = 0; i < cols; ++i) vals.push_back(ColumnValue(st, i));
    rows->emplace_back(std::move(vals));
    if (rows->size() >= limit) return {};
  }
}


Error SQLiteDatabase::RunLocked(std::string_view sql, const Args& args, std::vector<Row>* rows, size_t limit,
                                int64_t* changed) {
  TRY_ASSIGN(Prepared p, Prepare(sql));
  Error e = StepAll(p.st, args, rows, limit);
  if (changed) *changed = sqlite3_changes64(db_);
  if (!p.cached) sqlite3_finalize(p.st);
  return e;
}

Error SQLiteDatabase::BeginLocked(bool foreignKeysOff) {
  // Switching foreign keys has no effect inside a transaction, so it
  // happens before BEGIN.
  if (foreignKeysOff) TRY(ExecRaw("PRAGMA foreign_keys=OFF"));
  if (Error e = ExecRaw("BEGIN IMMEDIATE")) {
    if (foreignKeysOff) (void)ExecRaw("PRAGMA foreign_keys=ON");
    return e;
  }
  return {};
}

Error SQLiteDatabase::EndLocked(bool commit, bool foreignKeysOff) {
  Error err;
  if (!commit) {
    (void)ExecRaw("ROLLBACK");
  } else if ((err = ExecRaw("COMMIT"))) {
    (void)ExecRaw("ROLLBACK");
  }
  if (foreignKeysOff) {
    Error e = ExecRaw("PRAGMA foreign_keys=ON");
    if (!err) err = e;
  }
  return err;
}

Error SQLiteDatabase::CheckForeignKeys(const Context& tx) {
  TRY_ASSIGN(auto problems, Query(tx, "PRAGMA foreign_key_check"));
  if (!problems.empty()) return Error::Format("foreign key check found {} violations", problems.size());
  return {};
}

}  // namespace tessera::store::sqlstore
