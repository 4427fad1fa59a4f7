/*
 * Runs statements and transactions on one database handle shared between threads, and converts the
 * values of result rows. A gate admits one transaction or standalone statement at a time; conn_mu_
 * guards the single calls on the connection and is taken after the gate. BeginTx keeps the gate
 * while its callback runs and passes it a context carrying a TxState, by which Run recognizes
 * statements that belong to the transaction and lets them skip the gate. Callbacks must therefore
 * use the context they are given, not the outer one.
 */
#include "tessera/store/sqlstore/database.hpp"

#include <atomic>
#include <charconv>

#include "tessera/store/sqlstore/postgres_database.hpp"
#include "tessera/store/sqlstore/sqlite_database.hpp"

namespace tessera::store::sqlstore {

const Error ErrDatabaseClosed = Error::New("database is closed");
const Error ErrTxFinished = Error::New("transaction already finished");
const Error ErrTxNotJoined =
    Error::New("statement outside the transaction of this thread would deadlock");

// Stored in the context under the address of its Database, so transactions of two databases can be
// nested without being mixed up. The flag is atomic because it is read without conn_mu_; localsMu
// guards the two containers. Contexts that outlive the transaction keep the state alive, with
// active false.
struct Database::TxState {
  const Database* db;
  std::atomic<bool> active{true};
  std::mutex localsMu;
  std::unordered_map<std::string, std::shared_ptr<void>> locals;
  std::vector<std::function<Error(const Context&)>> beforeCommit;
};

// ---- Row ----

int64_t Row::Int(size_t i) const {
  const auto& v = at(i).Get();
  // Converts instead of failing: 2.9 gives 2, the text "12abc" gives 12, and text without a
  // leading number, blobs and NULL give 0.
  if (auto p = std::get_if<int64_t>(&v)) return *p;
  if (auto p = std::get_if<double>(&v)) return static_cast<int64_t>(*p);
  if (auto p = std::get_if<std::string>(&v)) {
    int64_t out = 0;
    std::from_chars(p->data(), p->data() + p->size(), out);
    return out;
  }
  return 0;
}

std::string Row::Text(size_t i) const {
  const auto& v = at(i).Get();
  if (auto p = std::get_if<std::string>(&v)) return *p;
  if (auto p = std::get_if<Bytes>(&v)) return std::string(p->begin(), p->end());
  if (auto p = std::get_if<int64_t>(&v)) return std::to_string(*p);
  // to_string prints six decimals, so 1.5 becomes "1.500000".
  if (auto p = std::get_if<double>(&v)) return std::to_string(*p);
  return {};
}

Bytes Row::Blob(size_t i) const {
  const auto& v = at(i).Get();
  if (auto p = std::get_if<Bytes>(&v)) return *p;
  if (auto p = std::get_if<std::string>(&v)) return Bytes(p->begin(), p->end());
  if (at(i).IsNull()) return {};
  // Numbers become the bytes of their decimal text: 42 gives the two characters "4" and "2".
  auto s = Text(i);
  return Bytes(s.begin(), s.end());
}

// Keeps NULL apart from an empty value, which Blob alone cannot do.
std::optional<Bytes> Row::OptBlob(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Blob(i);
}

std::optional<std::string> Row::OptText(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Text(i);
}

// ---- transactions and the gate ----

namespace {
// Also returns a transaction that has already finished, so callers must look at active themselves.
// Run depends on this to report ErrTxFinished instead of running the statement on its own.
std::shared_ptr<Database::TxState> FindTx(const Context& ctx, const Database* db) {
  const std::any* v = ctx.Value(db);
  if (!v) return nullptr;
  auto p = std::any_cast<std::shared_ptr<Database::TxState>>(v);
  if (!p || (*p)->db != db) return nullptr;
  return *p;
}
}  // namespace

bool Database::InTx(const Context& ctx) const {
  auto tx = FindTx(ctx, this);
  return tx && tx->active;
}

// Gives one shared object per key for the length of the transaction, or null outside one. The make
// function runs under localsMu, so it must not call TxLocalSlot or BeforeCommit for the same
// transaction.
std::shared_ptr<void> Database::TxLocalSlot(const Context& ctx, const std::string& key,
                                            const std::function<std::shared_ptr<void>()>& make) {
  auto tx = FindTx(ctx, this);
  if (!tx || !tx->active) return nullptr;
  std::lock_guard<std::mutex> l(tx->localsMu);
  auto& slot = tx->locals[key];
  if (!slot) slot = make();
  return slot;
}

Error Database::BeforeCommit(const Context& ctx, std::function<Error(const Context&)> fn) {
  auto tx = FindTx(ctx, this);
  // Without an active transaction there is nothing to wait for, so fn runs at once and its error
  // returns here. Otherwise the error surfaces from the outermost BeginTx.
  if (!tx || !tx->active) return fn(ctx);
  std::lock_guard<std::mutex> l(tx->localsMu);
  tx->beforeCommit.push_back(std::move(fn));
  return {};
}

Error Database::AcquireGate(const Context& ctx) {
  const auto self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> l(gate_mu_);
    if (!gate_busy_) {
      gate_busy_ = true;
      gate_owner_ = self;
      return {};
    }
    // This thread already holds the gate but came with a context outside the transaction; waiting
    // would mean waiting for itself.
    if (gate_owner_ == self) return ErrTxNotJoined;
  }
  uint64_t cb = ctx.OnCancel([this] {
    // Taking gate_mu_ keeps the wakeup from falling between a waiter's check of ctx.Err and its
    // wait, where it would be lost.
    std::lock_guard<std::mutex> g(gate_mu_);
    gate_cv_.notify_all();
  });
  const auto deadline = ctx.Deadline();
  Error err;
  {
    std::unique_lock<std::mutex> l(gate_mu_);
    while (gate_busy_) {
      if ((err = ctx.Err())) break;
      if (deadline) {
        // A timeout counts only while the gate is still busy; if it was freed at the last moment,
        // the loop ends and the gate is taken.
        if (gate_cv_.wait_until(l, *deadline) == std::cv_status::timeout && gate_busy_) {
          err = ctx.Err() ? ctx.Err() : ErrDeadlineExceeded;
          break;
        }
      } else {
        gate_cv_.wait(l);
      }
    }
    if (!err) {
      gate_busy_ = true;
      gate_owner_ = self;
    }
  }
  ctx.RemoveOnCancel(cb);
  return err;
}

void Database::ReleaseGate() {
  {
    std::lock_guard<std::mutex> l(gate_mu_);
    gate_busy_ = false;
    gate_owner_ = std::thread::id();
  }
  // Wakes all waiters, since a single one might be leaving because of cancellation. One takes the
  // gate, the others find it busy and wait again.
  gate_cv_.notify_all();
}

// The body runs with conn_mu_ held, so it may call only the Locked functions; calling Exec or
// Query from it would lock the mutex twice.
template <typename F>
Error Database::Run(const Context& ctx, F&& body) {
  TRY(ctx.Err());
  if (auto tx = FindTx(ctx, this)) {
    if (!tx->active) return ErrTxFinished;
    std::lock_guard<std::mutex> l(conn_mu_);
    if (!OpenLocked()) return ErrDatabaseClosed;
    return body();
  }
  TRY(AcquireGate(ctx));
  Error err;
  {
    std::lock_guard<std::mutex> l(conn_mu_);
    if (!OpenLocked()) {
      err = ErrDatabaseClosed;
    } else if (!(err = ReadyLocked())) {
      err = body();
    }
  }
  ReleaseGate();
  return err;
}

Error Database::BeginTx(const Context& ctx, bool fkeysOff,
                        const std::function<Error(const Context&)>& fn) {
  if (auto tx = FindTx(ctx, this)) {
    if (!tx->active) return ErrTxFinished;
    if (fkeysOff) return Error::New("foreign keys cannot be switched off inside a transaction");
    // A nested call joins the running transaction without a savepoint. Its error undoes nothing by
    // itself; the outer callback has to return an error for that.
    return fn(ctx);
  }
  TRY(ctx.Err());
  TRY(AcquireGate(ctx));
  // Releases the gate on every way out. It is declared before the final lock on conn_mu_, so that
  // mutex is unlocked first.
  struct Release {
    Database* d;
    ~Release() { d->ReleaseGate(); }
  } release{this};
  {
    std::lock_guard<std::mutex> l(conn_mu_);
    if (!OpenLocked()) return ErrDatabaseClosed;
    TRY(ReadyLocked());
    TRY(BeginLocked(fkeysOff));
  }
  auto state = std::make_shared<TxState>();
  state->db = this;
  Context txctx = Context::WithValue(ctx, this, state);
  Error err = fn(txctx);
  while (!err) {
    std::vector<std::function<Error(const Context&)>> due;
    {
      std::lock_guard<std::mutex> l(state->localsMu);
      // Swapped out so that localsMu is free while the hooks run, because a hook may register
      // another. Rounds repeat until none is left: a hook added in round one runs in round two.
      due.swap(state->beforeCommit);
    }
    if (due.empty()) break;
    for (auto& f : due) {
      if ((err = f(txctx))) break;
    }
  }
  // Runs after the hooks so that it covers their writes too, and while the transaction can still
  // be ended as failed.
  if (!err && fkeysOff) err = CheckForeignKeys(txctx);
  std::lock_guard<std::mutex> l(conn_mu_);
  state->active = false;
  if (!OpenLocked()) return err ? err : ErrDatabaseClosed;
  Error end = EndLocked(!err, fkeysOff);
  // The error of the callback or a hook takes precedence over one from ending the transaction.
  return err ? err : end;
}

Error Database::DoTx(const Context& ctx, const std::function<Error(const Context&)>& fn) {
  return BeginTx(ctx, false, fn);
}

Error Database::DoTxForeignKeysOff(const Context& ctx,
                                   const std::function<Error(const Context&)>& fn) {
  return BeginTx(ctx, true, fn);
}

// ---- statements ----

void Database::Close() {
  std::lock_guard<std::mutex> l(conn_mu_);
  CloseLocked();
}

Result<int64_t> Database::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  int64_t changed = 0;
  TRY(Run(ctx, [&] { return RunLocked(sql, args, nullptr, 0, &changed); }));
  return changed;
}

// Inside a transaction the statement goes to QueueLocked, otherwise it runs directly. Callers that
// need the number of changed rows have to use Exec.
Error Database::Write(const Context& ctx, std::string_view sql, const Args& args) {
  const bool inTx = InTx(ctx);
  return Run(ctx, [&] { return inTx ? QueueLocked(sql, args) : RunLocked(sql, args, nullptr, 0, nullptr); });
}

Result<std::vector<Row>> Database::Query(const Context& ctx, std::string_view sql, const Args& args) {
  std::vector<Row> rows;
  TRY(Run(ctx, [&] { return RunLocked(sql, args, &rows, SIZE_MAX, nullptr); }));
  return rows;
}

// Asks for at most one row; an empty result is an empty optional, not an error.
Result<std::optional<Row>> Database::QueryRow(const Context& ctx, std::string_view sql, const Args& args) {
  std::vector<Row> rows;
  TRY(Run(ctx, [&] { return RunLocked(sql, args, &rows, 1, nullptr); }));
  if (rows.empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows.front()));
}

Error Database::ExecScript(const Context& ctx, std::string_view sql) {
  return Run(ctx, [&] { return ScriptLocked(sql); });
}

// ---- opening ----

Result<std::shared_ptr<Database>> Database::Open(Dialect d, std::string_view address) {
  if (d == Dialect::Postgres) return PostgresDatabase::Open(address);
  return SQLiteDatabase::Open(address);
}

}  // namespace tessera::store::sqlstore
