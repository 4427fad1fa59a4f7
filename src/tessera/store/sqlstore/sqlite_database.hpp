#pragma once
// The SQLite backend of Database: one connection to a file, statements
// prepared once and kept (up to a bound).
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tessera/store/sqlstore/database.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tessera::store::sqlstore {

// An error reported by SQLite, with its result codes.
class SQLiteError final : public ErrorDetail {
 public:
  SQLiteError(int code, int extended, std::string msg)
      : code_(code), extended_(extended), msg_(std::move(msg)) {}
  std::string Text() const override { return msg_; }
  // A full disk, an I/O error, a file that cannot be opened or written:
  // store::ErrStoreUnavailable.
  bool Matches(const ErrorDetail& target) const override;
  int Code() const { return code_; }          // primary result code (SQLITE_CONSTRAINT...)
  int Extended() const { return extended_; }  // extended result code

 private:
  int code_;
  int extended_;
  std::string msg_;
};

class SQLiteDatabase final : public Database {
 public:
  // Opens a file path or a "file:" URI. Driver parameters in the query are
  // taken here and not passed on: _foreign_keys / _fk (on, off), _busy_timeout
  // / _timeout (milliseconds, default 5000), _journal_mode / _journal (default
  // WAL). A database file that does not exist is created with mode 0600.
  static Result<std::shared_ptr<Database>> Open(std::string_view address);
  ~SQLiteDatabase() override;

  // The path of the database file ("" for an in-memory database).
  const std::string& Path() const { return path_; }
  // Transactions that wrote something, committed on this connection so far:
  // each costs the file a sync.
  uint64_t Commits() const { return commits_.load(std::memory_order_relaxed); }

 protected:
  bool OpenLocked() const override { return db_ != nullptr; }
  Error RunLocked(std::string_view sql, const Args& args, std::vector<Row>* rows, size_t limit,
                  int64_t* changed) override;
  Error ScriptLocked(std::string_view sql) override { return ExecRaw(sql); }
  Error BeginLocked(bool foreignKeysOff) override;
  Error EndLocked(bool commit, bool foreignKeysOff) override;
  Error CheckForeignKeys(const Context& tx) override;
  void CloseLocked() override;

 private:
  SQLiteDatabase() : Database(Dialect::SQLite) {}
  struct Prepared {
    sqlite3_stmt* st;
    bool cached;  // false: the caller finalises it after use
  };
  static constexpr size_t kMaxCachedStatements = 128;
  Result<Prepared> Prepare(std::string_view sql);
  Error StepAll(sqlite3_stmt* st, const Args& args, std::vector<Row>* rows, size_t limit);
  Error ExecRaw(std::string_view sql);
  Error LastError(int rc) const;

  sqlite3* db_ = nullptr;
  std::string path_;
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;
  std::atomic<uint64_t> commits_{0};
};

}  // namespace tessera::store::sqlstore
