#pragma once
// The PostgreSQL backend of Database, on libpq: one connection, statements
// sent with their parameters bound (text, and bytea in binary form), results
// read in text form and converted by column type. A connection that breaks
// (the server restarted, the network went away) makes the calls fail with
// errors; the next call connects again.
//
// Inside a transaction, BEGIN and the writes whose results nobody reads
// (Database::Write) are held back and sent in one pipeline with the next
// statement that returns something, or with the COMMIT: a transaction of
// writes costs one round trip, not one per statement.
#include <string>
#include <string_view>
#include <vector>

#include "tessera/store/sqlstore/database.hpp"

struct pg_conn;
struct pg_result;

namespace tessera::store::sqlstore {

// An error reported by the PostgreSQL server or by libpq, with its SQLSTATE
// code where the server gave one.
class PostgresError final : public ErrorDetail {
 public:
  PostgresError(std::string sqlState, std::string msg) : state_(std::move(sqlState)), msg_(std::move(msg)) {}
  std::string Text() const override { return msg_; }
  // No connection, a server that is shutting down or out of resources (a
  // full disk), a system error: store::ErrStoreUnavailable.
  bool Matches(const ErrorDetail& target) const override;
  const std::string& SQLState() const { return state_; }  // "23505" for a unique violation, "" when none

 private:
  std::string state_;
  std::string msg_;
};

// The address with its password replaced by "****", for showing it:
// "postgres://user:****@host:5432/db" or "host=h password=**** dbname=d".
std::string MaskPassword(std::string_view address);

class PostgresDatabase final : public Database {
 public:
  // Connects to a "postgres://" or "postgresql://" URI or a key=value
  // connection string. Without connect_timeout in the address, a connection
  // attempt gives up after 10 seconds; TCP keepalives and a 60-second TCP
  // user timeout are the defaults too. Error texts never hold the password.
  static Result<std::shared_ptr<Database>> Open(std::string_view address);
  ~PostgresDatabase() override;

 protected:
  bool OpenLocked() const override { return open_; }
  Error ReadyLocked() override;
  Error RunLocked(std::string_view sql, const Args& args, std::vector<Row>* rows, size_t limit,
                  int64_t* changed) override;
  Error ScriptLocked(std::string_view sql) override;
  Error QueueLocked(std::string_view sql, const Args& args) override;
  Error BeginLocked(bool foreignKeysOff) override;
  Error EndLocked(bool commit, bool foreignKeysOff) override;
  void CloseLocked() override;

 private:
  PostgresDatabase() : Database(Dialect::Postgres) {}
  Error Connect();
  // The error of the connection, without the password.
  Error ConnectionError(std::string_view prefix) const;
  std::string Redact(std::string text) const;
  // The error of a failed statement (res may be null), without the password.
  Error ResultError(const pg_result* res) const;
  // Runs a parameterless command (BEGIN, COMMIT...); gives its status tag.
  Result<std::string> Command(const char* sql);
  // Sends what is held back, then the statement sql (when given), and reads
  // their results: the first error of them all, or the statement's rows,
  // changed count and status tag. One round trip with pipeline mode.
  Error Flush(const char* sql, const Args& args, std::vector<Row>* rows, size_t limit, int64_t* changed,
              std::string* status);
  // Runs one statement alone and reads its result the same way.
  Error RunOne(const char* sql, const Args& args, std::vector<Row>* rows, size_t limit, int64_t* changed,
               std::string* status);

  struct Held {
    std::string sql;
    Args args;
  };
  std::vector<Held> held_;  // BEGIN and writes not yet sent
  size_t heldBytes_ = 0;
  bool beginHeld_ = false;  // held_ starts with the BEGIN of the open transaction

  std::string address_;
  std::vector<std::string> secrets_;  // the password as written and as decoded
  pg_conn* conn_ = nullptr;
  bool open_ = false;
};

}  // namespace tessera::store::sqlstore
