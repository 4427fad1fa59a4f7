// What an application records in the device store about its own work: the
// message ids given to its outbox rows, and when its runs were up.
#include "tessera/store/sqlstore/sqlstore.hpp"

namespace tessera::store::sqlstore {

namespace {
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Result<std::map<int64_t, OutboxRecord>> SQLStore::GetOutboxRecords(const Context& ctx) {
  TRY_ASSIGN(auto rows, db_->Query(ctx, "SELECT row_id, message_id, CASE WHEN acked THEN 1 ELSE 0 END FROM tessera_outbox_records "
                                   "WHERE our_jid = $1",
                                   {jid_}));
  std::map<int64_t, OutboxRecord> out;
  for (const Row& r : rows) out[r.Int(0)] = OutboxRecord{r.Text(1), r.Int(2) != 0};
  return out;
}

Error SQLStore::PutOutboxRecords(const Context& ctx, const std::vector<std::pair<int64_t, std::string>>& rows) {
  if (rows.empty()) return {};
  const int64_t now = NowMillis();
  return db_->DoTx(ctx, [&](const Context& tx) -> Error {
    for (const auto& [id, msgID] : rows) {
      auto r = db_->Exec(tx,
                         "INSERT INTO tessera_outbox_records (our_jid, row_id, message_id, acked, insert_timestamp) "
                         "VALUES ($1, $2, $3, false, $4) ON CONFLICT (our_jid, row_id) DO UPDATE SET "
                         "message_id=excluded.message_id, acked=false, insert_timestamp=excluded.insert_timestamp",
                         {jid_, id, msgID, now});
      if (!r.ok()) return r.error();
    }
    return {};
  });
}

Error SQLStore::MarkOutboxAcked(const Context& ctx, const std::vector<int64_t>& rows) {
  if (rows.empty()) return {};
  return db_->DoTx(ctx, [&](const Context& tx) -> Error {
    for (int64_t id : rows) {
      auto r = db_->Exec(tx, "UPDATE tessera_outbox_records SET acked=true WHERE our_jid = $1 AND row_id = $2",
                         {jid_, id});
      if (!r.ok()) return r.error();
    }
    return {};
  });
}

Error SQLStore::DeleteOutboxRecords(const Context& ctx, const std::vector<int64_t>& rows) {
  if (rows.empty()) return {};
  return db_->DoTx(ctx, [&](const Context& tx) -> Error {
    for (int64_t id : rows) {
      auto r = db_->Exec(tx, "DELETE FROM tessera_outbox_records WHERE our_jid = $1 AND row_id = $2", {jid_, id});
      if (!r.ok()) return r.error();
    }
    return {};
  });
}

namespace {
int64_t Millis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
}  // namespace

Result<std::optional<RunSpan>> SQLStore::BeginRun(const Context& ctx, TimePoint started) {
  std::optional<RunSpan> prev;
  Error err = db_->DoTx(ctx, [&](const Context& tx) -> Error {
    TRY_ASSIGN(auto row, db_->QueryRow(tx, "SELECT started, alive FROM tessera_run_times WHERE our_jid = $1", {jid_}));
    if (row) {
      prev = RunSpan{TimePoint(std::chrono::milliseconds(row->Int(0))),
                     TimePoint(std::chrono::milliseconds(row->Int(1)))};
    }
    auto r = db_->Exec(tx,
                       "INSERT INTO tessera_run_times (our_jid, started, alive) VALUES ($1, $2, $2) "
                       "ON CONFLICT (our_jid) DO UPDATE SET started=excluded.started, alive=excluded.alive",
                       {jid_, Millis(started)});
    return r.ok() ? Error() : r.error();
  });
  if (err) return err;
  return prev;
}

Error SQLStore::MarkRunAlive(const Context& ctx, TimePoint now) {
  return db_->Exec(ctx, "UPDATE tessera_run_times SET alive = $2 WHERE our_jid = $1", {jid_, Millis(now)}).error();
}

}  // namespace tessera::store::sqlstore
