#pragma once
// The database handle of the store: one connection per Database, copied
// result rows, and transactions that travel inside the request Context so
// that every store call made with that context joins the transaction instead
// of opening another. The connection itself is a backend's (SQLite in
// sqlite_database.cpp, PostgreSQL in postgres_database.cpp); this class owns
// what they share: the order of statements and transactions on the one
// connection.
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

namespace tessera::store::sqlstore {

using Bytes = std::vector<uint8_t>;

// "database is closed"
extern const Error ErrDatabaseClosed;
// "transaction already finished": a context whose transaction has ended was used.
extern const Error ErrTxFinished;
// "statement outside the transaction of this thread would deadlock": a thread
// that holds a transaction ran a statement with a context that does not carry it.
extern const Error ErrTxNotJoined;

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
  // Opens address with the driver of dialect d: a SQLite file path or
  // "file:" URI, or a PostgreSQL connection URI ("postgres://...") or
  // key=value string.
  static Result<std::shared_ptr<Database>> Open(Dialect d, std::string_view address);
  // Opens a SQLite file path or "file:" URI.
  static Result<std::shared_ptr<Database>> Open(std::string_view address) { return Open(Dialect::SQLite, address); }
  virtual ~Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Dialect dialect() const { return dialect_; }
  // Closes the connection. Later calls fail with ErrDatabaseClosed.
  void Close();

  // Runs one statement; returns the number of rows it changed.
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Args& args = {});
  Result<std::vector<Row>> Query(const Context& ctx, std::string_view sql, const Args& args = {});
  // The first row, or nothing when the query yields none.
  Result<std::optional<Row>> QueryRow(const Context& ctx, std::string_view sql, const Args& args = {});
  // The same for a statement whose text differs between the dialects.
  Result<int64_t> Exec(const Context& ctx, const DialectSQL& sql, const Args& args = {}) {
    return Exec(ctx, sql.For(dialect_), args);
  }
  Result<std::vector<Row>> Query(const Context& ctx, const DialectSQL& sql, const Args& args = {}) {
    return Query(ctx, sql.For(dialect_), args);
  }
  Result<std::optional<Row>> QueryRow(const Context& ctx, const DialectSQL& sql, const Args& args = {}) {
    return QueryRow(ctx, sql.For(dialect_), args);
  }
  // Runs one statement whose result the caller does not read. Outside a
  // transaction it is Exec. Inside one, a backend may send it later together
  // with what follows (PostgreSQL sends the writes of a transaction with its
  // next read or its COMMIT, one round trip for them all): then a failure of
  // this statement is reported by that read or by the commit, and the
  // transaction is rolled back as for any failed statement.
  Error Write(const Context& ctx, std::string_view sql, const Args& args = {});
  Error Write(const Context& ctx, const DialectSQL& sql, const Args& args = {}) {
    return Write(ctx, sql.For(dialect_), args);
  }
  // Runs a parameterless script of one or more statements.
  Error ExecScript(const Context& ctx, std::string_view sql);

  // Runs fn inside one transaction: committed when fn returns no error, rolled
  // back otherwise. When ctx already carries a transaction of this database,
  // fn joins it (the outermost call commits).
  Error DoTx(const Context& ctx, const std::function<Error(const Context&)>& fn);
  // DoTx with foreign keys switched off for its duration, checked before the
  // commit (SQLite; elsewhere the same as DoTx).
  Error DoTxForeignKeysOff(const Context& ctx, const std::function<Error(const Context&)>& fn);
  // Whether ctx carries an open transaction of this database.
  bool InTx(const Context& ctx) const;
  // An object kept for as long as the transaction that ctx carries, shared
  // by every call that joins it under the same key (say, the rows a store
  // has read or written in it), made by make on first use. Null outside a
  // transaction. It goes with the transaction, committed or not.
  template <typename T>
  std::shared_ptr<T> TxLocal(const Context& ctx, const std::string& key) {
    return std::static_pointer_cast<T>(TxLocalSlot(ctx, key, [] { return std::make_shared<T>(); }));
  }
  // Runs fn with the transaction's context just before the transaction
  // that ctx carries commits (the outermost DoTx, after its function
  // returned no error): writes held back until then land in the same
  // commit. An error rolls the transaction back. Outside a transaction,
  // fn runs at once.
  Error BeforeCommit(const Context& ctx, std::function<Error(const Context&)> fn);

  struct TxState;

 protected:
  explicit Database(Dialect d) : dialect_(d) {}

  // What a backend provides. Every hook runs with conn_mu_ held, so a
  // backend needs no lock of its own for its connection.
  //
  // Whether the handle is still open (false after CloseLocked).
  virtual bool OpenLocked() const = 0;
  // Called before a statement or transaction that does not join one: a
  // backend whose connection was lost connects again here.
  virtual Error ReadyLocked() { return {}; }
  // One statement with its arguments bound; rows (when given) receive at
  // most limit rows; changed (when given) the number of rows changed.
  virtual Error RunLocked(std::string_view sql, const Args& args, std::vector<Row>* rows, size_t limit,
                          int64_t* changed) = 0;
  virtual Error ScriptLocked(std::string_view sql) = 0;
  // A Write inside a transaction: a backend that sends writes together keeps
  // it for its next statement or the end of the transaction.
  virtual Error QueueLocked(std::string_view sql, const Args& args) {
    return RunLocked(sql, args, nullptr, 0, nullptr);
  }
  virtual Error BeginLocked(bool foreignKeysOff) = 0;
  // Commits (or rolls back when commit is false) and undoes what
  // BeginLocked(foreignKeysOff) switched.
  virtual Error EndLocked(bool commit, bool foreignKeysOff) = 0;
  // Checks the foreign keys before the commit of a DoTxForeignKeysOff; runs
  // without conn_mu_ held, with the transaction's context.
  virtual Error CheckForeignKeys(const Context& tx) { return {}; }
  virtual void CloseLocked() = 0;

  std::mutex conn_mu_;

 private:
  std::shared_ptr<void> TxLocalSlot(const Context& ctx, const std::string& key,
                                    const std::function<std::shared_ptr<void>()>& make);
  template <typename F>
  Error Run(const Context& ctx, F&& body);
  Error AcquireGate(const Context& ctx);
  void ReleaseGate();
  Error BeginTx(const Context& ctx, bool fkeysOff, const std::function<Error(const Context&)>& fn);

  const Dialect dialect_;

  // Serialises the connection between transactions and single statements.
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool gate_busy_ = false;
  std::thread::id gate_owner_;
};

}  // namespace tessera::store::sqlstore
