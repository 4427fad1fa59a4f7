#pragma once
// A small pool of MariaDB/MySQL connections, safe for concurrent use.
// Connections are opened on demand, reused while healthy and dropped after a
// connection-level failure, so the next statement gets a fresh one. Every
// statement is a server-side prepared statement whose "?" placeholders are
// bound as text: no value is ever pasted into statement text.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/util/error.hpp"
#include "tessera/util/result.hpp"

namespace lintas {

// Statements on a closed handle fail with this error.
extern const tessera::Error ErrDBClosed;  // "database is closed"

// An error reported by the server or the client library, with its number
// ("Error 1146 (42S02): Table 'avr.x' doesn't exist").
class MySQLError final : public tessera::ErrorDetail {
 public:
  MySQLError(unsigned code, std::string state, std::string msg, unsigned long threadId = 0)
      : code_(code), state_(std::move(state)), msg_(std::move(msg)), threadId_(threadId) {}
  std::string Text() const override;
  unsigned Code() const { return code_; }
  // The server's id of the connection a failed statement was executed on
  // (0: none, the statement never ran). A statement whose connection broke
  // may still be running under that id.
  unsigned long ThreadId() const { return threadId_; }

 private:
  unsigned code_;
  std::string state_;
  std::string msg_;
  unsigned long threadId_;
};

// Where and as whom to connect. Port is decimal text.
struct Dsn {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string dbname;
  // TLS: Off (plain, as the IRS server usually expects on a LAN), On
  // (encrypted, any certificate), Verify (encrypted, the certificate checked
  // against the CA file tlsCa and the host name).
  enum class Tls { Off, On, Verify } tls = Tls::Off;
  std::string tlsCa;
};

struct DBOptions {
  std::chrono::seconds connectTimeout{30};
  // Without read/write deadlines a half-open connection would block a
  // statement for ever.
  std::chrono::seconds readTimeout{60};
  std::chrono::seconds writeTimeout{60};
  int maxOpen = 8;  // connections open at once; further callers wait
  // Healthy connections kept for reuse: enough for the gateway's poller,
  // deleter and inbound writer at once, so none reconnects per statement.
  int maxIdle = 4;
};

// One result row; nullopt is SQL NULL.
using Row = std::vector<std::optional<std::string>>;

struct Rows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

class DB {
 public:
  // Checks the settings; does not contact the server.
  static tessera::Result<std::shared_ptr<DB>> Open(Dsn dsn, DBOptions opts = {});
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Contacts the server (opening a connection if none is idle).
  tessera::Error Ping();
  // Runs a statement that gives no rows (or whose rows are discarded).
  tessera::Error Exec(std::string_view sql, const std::vector<std::string>& args = {});
  // Runs a statement and reads every row, every column as text.
  tessera::Result<Rows> Query(std::string_view sql, const std::vector<std::string>& args = {});
  // Closes idle connections and refuses further statements. Statements
  // already running finish on their own connection, which is closed after.
  void Close();
  bool Closed() const;

 private:
  struct Conn;
  using ConnPtr = std::unique_ptr<Conn>;
  struct Lease;

  DB(Dsn dsn, DBOptions opts);
  tessera::Result<Lease> acquire();
  void release(ConnPtr c, bool broken);
  tessera::Result<ConnPtr> connect();
  template <typename F>
  tessera::Error run(std::string_view sql, const std::vector<std::string>& args, F&& onResult);

  const Dsn dsn_;
  const DBOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ConnPtr> idle_;
  int open_ = 0;
  bool closed_ = false;
};

}  // namespace lintas
