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

namespace {
constexpr const char* kPutSentText =
    "INSERT INTO tessera_sent_texts (our_jid, message_id, chat, text, insert_timestamp) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (our_jid, message_id) DO UPDATE SET chat=excluded.chat, text=excluded.text, "
    "insert_timestamp=excluded.insert_timestamp";
constexpr const char* kPruneSentTexts = "DELETE FROM tessera_sent_texts WHERE our_jid = $1 AND insert_timestamp < $2";

int64_t SentTextCutoff(int64_t now) {
  return now - std::chrono::duration_cast<std::chrono::milliseconds>(kSentTextMaxAge).count();
}
}  // namespace

Error SQLStore::PutOutboxRecords(const Context& ctx, const std::vector<OutboxRecordInput>& rows) {
  if (rows.empty()) return {};
  const int64_t now = NowMillis();
  return db_->DoTx(ctx, [&](const Context& tx) -> Error {
    for (const auto& row : rows) {
      auto r = db_->Exec(tx,
                         "INSERT INTO tessera_outbox_records (our_jid, row_id, message_id, acked, insert_timestamp) "
                         "VALUES ($1, $2, $3, false, $4) ON CONFLICT (our_jid, row_id) DO UPDATE SET "
                         "message_id=excluded.message_id, acked=false, insert_timestamp=excluded.insert_timestamp",
                         {jid_, row.RowID, row.MessageID, now});
      if (!r.ok()) return r.error();
      r = db_->Exec(tx, kPutSentText, {jid_, row.MessageID, row.Chat.String(), row.Text, now});
      if (!r.ok()) return r.error();
    }
    return db_->Exec(tx, kPruneSentTexts, {jid_, SentTextCutoff(now)}).error();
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

Result<std::vector<RunSpan>> SQLStore::BeginRun(const Context& ctx, TimePoint started) {
  std::vector<RunSpan> prev;
  Error err = db_->DoTx(ctx, [&](const Context& tx) -> Error {
    TRY_ASSIGN(auto rows, db_->Query(tx,
                                     "SELECT started, alive FROM tessera_run_spans WHERE our_jid = $1 "
                                     "ORDER BY started DESC LIMIT $2",
                                     {jid_, int64_t(kRunsKept)}));
    for (const Row& r : rows) {
      prev.push_back(RunSpan{TimePoint(std::chrono::milliseconds(r.Int(0))),
                             TimePoint(std::chrono::milliseconds(r.Int(1)))});
    }
    auto r = db_->Exec(tx,
                       "INSERT INTO tessera_run_spans (our_jid, started, alive) VALUES ($1, $2, $2) "
                       "ON CONFLICT (our_jid, started) DO UPDATE SET alive=excluded.alive",
                       {jid_, Millis(started)});
    if (!r.ok()) return r.error();
    // This run and the kRunsKept before it stay.
    if (prev.size() == kRunsKept) {
      r = db_->Exec(tx, "DELETE FROM tessera_run_spans WHERE our_jid = $1 AND started < $2",
                    {jid_, Millis(prev.back().Started)});
      if (!r.ok()) return r.error();
    }
    return {};
  });
  if (err) return err;
  return prev;
}

Error SQLStore::MarkRunAlive(const Context& ctx, TimePoint now) {
  return db_
      ->Exec(ctx,
             "UPDATE tessera_run_spans SET alive = $2 WHERE our_jid = $1 AND started = "
             "(SELECT MAX(started) FROM tessera_run_spans WHERE our_jid = $1)",
             {jid_, Millis(now)})
      .error();
}

Result<std::optional<InboundRecord>> SQLStore::GetInboundRecord(const Context& ctx, const std::string& sender,
                                                                const std::string& messageID) {
  TRY_ASSIGN(auto row, db_->QueryRow(ctx,
                                     "SELECT state, received, message_time FROM tessera_inbound_records "
                                     "WHERE our_jid = $1 AND sender = $2 AND message_id = $3",
                                     {jid_, sender, messageID}));
  if (!row) return std::optional<InboundRecord>();
  InboundRecord rec;
  rec.Sender = sender;
  rec.MessageID = messageID;
  const int64_t state = row->Int(0);
  rec.Status = state == InboundRecord::Stored   ? InboundRecord::Stored
               : state == InboundRecord::Failed ? InboundRecord::Failed
                                                : InboundRecord::Pending;
  rec.Received = row->Text(1);
  rec.MessageTime = TimePoint(std::chrono::milliseconds(row->Int(2)));
  return std::optional<InboundRecord>(std::move(rec));
}

Error SQLStore::PutInboundRecords(const Context& ctx, const std::vector<InboundRecord>& records) {
  if (records.empty()) return {};
  const int64_t now = NowMillis();
  return db_->DoTx(ctx, [&](const Context& tx) -> Error {
    for (const auto& rec : records) {
      auto r = db_->Exec(tx,
                         "INSERT INTO tessera_inbound_records (our_jid, sender, message_id, state, received, "
                         "message_time, insert_timestamp) VALUES ($1, $2, $3, $4, $5, $6, $7) "
                         "ON CONFLICT (our_jid, sender, message_id) DO UPDATE SET state=excluded.state, "
                         "received=excluded.received, message_time=excluded.message_time",
                         {jid_, rec.Sender, rec.MessageID, int64_t(rec.Status), rec.Received,
                          Millis(rec.MessageTime), now});
      if (!r.ok()) return r.error();
    }
    return {};
  });
}

Error SQLStore::PruneInboundRecords(const Context& ctx, TimePoint cutoff, size_t keep) {
  return db_->DoTx(ctx, [&](const Context& tx) -> Error {
    auto r = db_->Exec(tx, "DELETE FROM tessera_inbound_records WHERE our_jid = $1 AND message_time < $2",
                       {jid_, Millis(cutoff)});
    if (!r.ok()) return r.error();
    // Beyond keep, the records of the oldest messages go first.
    TRY_ASSIGN(auto nth, db_->QueryRow(tx,
                                       "SELECT message_time FROM tessera_inbound_records WHERE our_jid = $1 "
                                       "ORDER BY message_time DESC LIMIT 1 OFFSET $2",
                                       {jid_, int64_t(keep)}));
    if (!nth) return {};
    return db_->Exec(tx, "DELETE FROM tessera_inbound_records WHERE our_jid = $1 AND message_time <= $2",
                     {jid_, nth->Int(0)})
        .error();
  });
}

Error SQLStore::PutSentTexts(const Context& ctx, const std::vector<SentText>& texts) {
  if (texts.empty()) return {};
  const int64_t now = NowMillis();
  return db_->DoTx(ctx, [&](const Context& tx) -> Error {
    for (const auto& t : texts) {
      auto r = db_->Exec(tx, kPutSentText, {jid_, t.MessageID, t.Chat.String(), t.Text, now});
      if (!r.ok()) return r.error();
    }
    return db_->Exec(tx, kPruneSentTexts, {jid_, SentTextCutoff(now)}).error();
  });
}

Result<std::optional<SentText>> SQLStore::GetSentText(const Context& ctx, const std::string& messageID) {
  TRY_ASSIGN(auto row, db_->QueryRow(ctx,
                                     "SELECT chat, text FROM tessera_sent_texts WHERE our_jid = $1 AND message_id = $2",
                                     {jid_, messageID}));
  if (!row) return std::optional<SentText>();
  auto chat = types::ParseJID(row->Text(0));
  if (!chat) return chat.error();
  return std::optional<SentText>(SentText{messageID, *chat, row->Text(1)});
}

}  // namespace tessera::store::sqlstore
