#pragma once
// A thin RAII layer over SQLite's C API: one connection per Database, cached
// prepared statements, copied result rows, and transactions that travel inside
// the request Context so that every store call made with that context joins
// the transaction instead of opening another.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tessera/store/sqlstore/dialect.hpp"
#include "tessera/util/context.hpp"
#include "tessera/util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tessera::store::sqlstore {

using Bytes = std::vector<uint8_t>;

// "database is closed"
extern const Error ErrDatabaseClosed;
// "transaction already finished": a context whose transaction has ended was used.
extern const Error ErrTxFinished;
// "statement outside the transaction of this thread would deadlock": a thread
// that holds a transaction ran a statement with a context that does not carry it.
extern const Error ErrTxNotJoined;

// An error reported by SQLite, with its result codes.
class SQLiteError final : public ErrorDetail {
 public:
  SQLiteError(int code, int extended, std::string msg)
      : code_(code), extended_(extended), msg_(std::move(msg)) {}
  std::string Text() const override { return msg_; }
  int Code() const { return code_; }          // primary result code (SQLITE_CONSTRAINT...)
  int Extended() const { return extended_; }  // extended result code

 private:
  int code_;
  int extended_;
  std::string msg_;
};

// One bound parameter or result column: NULL, integer, real, text or blob.
class Value {
 public:
  using Variant = std::variant<std::monostate, int64_t, double, std::string, Bytes>;

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  Value(T x) : v_(static_cast<int64_t>(x)) {}  // NOLINT: bool binds as 0/1
  Value(double x) : v_(x) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(Bytes b) : v_(std::move(b)) {}  // NOLINT
  template <size_t N>
  Value(const std::array<uint8_t, N>& a) : v_(Bytes(a.begin(), a.end())) {}  // NOLINT
  template <typename T>
  Value(const std::optional<T>& o) {  // NOLINT: absent binds as NULL
    if (o) *this = Value(*o);
  }

  static Value Blob(const uint8_t* p, size_t n) { return Value(Bytes(p, p + n)); }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  const Variant& Get() const { return v_; }
  Variant& Get() { return v_; }

 private:
  Variant v_;
};

// One result row, copied out of the statement.
class Row {
 public:
  explicit Row(std::vector<Value> cols) : cols_(std::move(cols)) {}
  size_t size() const { return cols_.size(); }
  const Value& at(size_t i) const { return cols_.at(i); }
  bool IsNull(size_t i) const { return at(i).IsNull(); }
  // NULL and non-numeric text read as 0.
  int64_t Int(size_t i) const;
  // NULL reads as "", a blob as its bytes.
  std::string Text(size_t i) const;
  // NULL reads as empty, text as its bytes.
  Bytes Blob(size_t i) const;
  // Absent for NULL.
  std::optional<Bytes> OptBlob(size_t i) const;
  std::optional<std::string> OptText(size_t i) const;

 private:
  std::vector<Value> cols_;
};

using Args = std::vector<Value>;

class Database : public std::enable_shared_from_this<Database> {
 public:
  // Opens a file path or a "file:" URI. Driver parameters in the query are
  // taken here and not passed on: _foreign_keys / _fk (on, off), _busy_timeout
  // / _timeout (milliseconds, default 5000), _journal_mode / _journal (default
  // WAL). A database file that does not exist is created with mode 0600.
  static Result<std::shared_ptr<Database>> Open(std::string_view address);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Dialect dialect() const { return Dialect::SQLite; }
  // Finalises the cached statements and closes the connection. Later calls fail
  // with ErrDatabaseClosed.
  void Close();

  // Runs one statement; returns the number of rows it changed.
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Args& args = {});
  Result<std::vector<Row>> Query(const Context& ctx, std::string_view sql, const Args& args = {});
  // The first row, or nothing when the query yields none.
  Result<std::optional<Row>> QueryRow(const Context& ctx, std::string_view sql, const Args& args = {});
  // Runs a parameterless script of one or more statements.
  Error ExecScript(const Context& ctx, std::string_view sql);

  // Runs fn inside one transaction: committed when fn returns no error, rolled
  // back otherwise. When ctx already carries a transaction of this database,
  // fn joins it (the outermost call commits).
  Error DoTx(const Context& ctx, const std::function<Error(const Context&)>& fn);
  // DoTx with foreign keys switched off for its duration; "PRAGMA
  // foreign_key_check" must come back empty before the commit.
  Error DoTxForeignKeysOff(const Context& ctx, const std::function<Error(const Context&)>& fn);
  // Whether ctx carries an open transaction of this database.
  bool InTx(const Context& ctx) const;

  // The path of the database file ("" for an in-memory database).
  const std::string& Path() const { return path_; }

  struct TxState;

 private:
  Database() = default;

  template <typename F>
  Error Run(const Context& ctx, F&& body);
  Error AcquireGate(const Context& ctx);
  void ReleaseGate();
  Error BeginTx(const Context& ctx, bool fkeysOff, const std::function<Error(const Context&)>& fn);
  struct Prepared {
    sqlite3_stmt* st;
    bool cached;  // false: the caller finalises it after use
  };
  static constexpr size_t kMaxCachedStatements = 128;
  Result<Prepared> Prepare(std::string_view sql);
  Error StepAll(sqlite3_stmt* st, const Args& args, std::vector<Row>* rows, size_t limit);
  Error ExecRaw(std::string_view sql);  // conn_mu_ held
  Error LastError(int rc) const;

  sqlite3* db_ = nullptr;
  std::string path_;

  // Serialises the connection between transactions and single statements.
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool gate_busy_ = false;
  std::thread::id gate_owner_;

  // Guards db_ and the statement cache for each call into SQLite.
  std::mutex conn_mu_;
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;
};

}  // namespace tessera::store::sqlstore
