// What an application records in the device store about its own work: the
// message ids given to its outbox rows, and when its runs were up.
#include "tessera/store/sqlstore/sqlstore.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tessera::store::sqlstore {

namespace {
// Wall-clock time in milliseconds since the Unix epoch. Millis() below yields the same unit, so
// stored timestamps and the cutoffs given by callers compare directly as integers.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// The left join keeps a record whose sent text is already gone. Both tables are upserted on
// our_jid plus their own id, so the join finds at most one text per record and each row_id comes
// back once.
Result<std::map<int64_t, OutboxRecord>> SQLStore::GetOutboxRecords(const Context& ctx) {
  // A record written before records held a key comes with its sent text, by
  // which the application can still tell its row.
  TRY_ASSIGN(auto rows,
             db_->Query(ctx,
                        "SELECT r.row_id, r.message_id, CASE WHEN r.acked THEN 1 ELSE 0 END, r.row_key, "
                        "CASE WHEN r.row_key = '' THEN s.chat END, CASE WHEN r.row_key = '' THEN s.text END "
                        "FROM tessera_outbox_records r LEFT JOIN tessera_sent_texts s "
                        "ON s.our_jid = r.our_jid AND s.message_id = r.message_id WHERE r.our_jid = $1",
                        {jid_}));
  std::map<int64_t, OutboxRecord> out;
  // Columns are read by position, so this order has to follow the SELECT list. The acked flag is
  // turned into 1 or 0 in the SQL so that Int can read it.
  for (const Row& r : rows) out[r.Int(0)] = OutboxRecord{r.Text(1), r.Int(2) != 0, r.Text(3), r.Text(4), r.Text(5)};
  return out;
}

namespace {
// Writing a message id again replaces its chat and text and also renews insert_timestamp, so its
// age counts from the last write.
constexpr const char* kPutSentText =
    "INSERT INTO tessera_sent_texts (our_jid, message_id, chat, text, insert_timestamp) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (our_jid, message_id) DO UPDATE SET chat=excluded.chat, text=excluded.text, "
    "insert_timestamp=excluded.insert_timestamp";
constexpr const char* kPruneSentTexts = "DELETE FROM tessera_sent_texts WHERE our_jid = $1 AND insert_timestamp < $2";

// The oldest insert_timestamp that survives the age prune. The delete compares with a strict
// less-than, so a text exactly at the cutoff stays.
int64_t SentTextCutoff(int64_t now) {
  return now - std::chrono::duration_cast<std::chrono::milliseconds>(kSentTextMaxAge).count();
}

// A flag kept for the length of one transaction. It has to start out false, since
// PruneSentTextsOnce takes true to mean that the prune was already done.
struct Done {
  bool done = false;
};
}  // namespace

// The key of the transaction-local flag contains jid_, so stores of different devices working in
// one transaction each prune their own rows. When no flag is available the delete simply runs on
// every call.
Error SQLStore::PruneSentTextsOnce(const Context& tx, int64_t now) {
  // Once per transaction: the sends of a batch each record their text in it.
  auto pruned = db_->TxLocal<Done>(tx, "tessera_sent_texts pruned/" + jid_);
  // The exchange reads the old value and sets the flag in one step: the first call sees false and
  // goes on to the delete, the second sees true and returns.
  if (pruned && std::exchange(pruned->done, true)) return {};
  return db_->Write(tx, kPruneSentTexts, {jid_, SentTextCutoff(now)});
}

// Writes each outbox record together with its sent text in one transaction, so neither is stored
// without the other. Putting a row id again gives it the new message id and key and sets acked
// back to false, as the new send has yet to be acknowledged.
Error SQLStore::PutOutboxRecords(const Context& ctx, const std::vector<OutboxRecordInput>& rows) {
  if (rows.empty()) return {};
  // Taken once, so that all rows of the batch carry the same time and the prune at the end
  // measures from that time too.
  const int64_t now = NowMillis();
  return db_->DoTx(ctx, [&](const Context& tx) -> Error {
    for (const auto& row : rows) {
      TRY(db_->Write(tx,
                     "INSERT INTO tessera_outbox_records (our_jid, row_id, message_id, acked, insert_timestamp, "
                     "row_key) VALUES ($1, $2, $3, false, $4, $5) ON CONFLICT (our_jid, row_id) DO UPDATE SET "
                     "message_id=excluded.message_id, acked=false, insert_timestamp=excluded.insert_timestamp, "
                     "row_key=excluded.row_key",
                     {jid_, row.RowID, row.MessageID, now, row.Key}));
      // Texts are keyed by message id, not by row id. When a row is put again under a new message
      // id, the text of the old one stays until a prune removes it.
      TRY(db_->Write(tx, kPutSentText, {jid_, row.MessageID, row.Chat.String(), row.Text, now}));
    }
    return PruneSentTextsOnce(tx, now);
  });
}

// A row id without a record matches nothing in the UPDATE and is passed over, while a failed write
// ends the loop and undoes the marks already made in this transaction.
Error SQLStore::MarkOutboxAcked(const Context& ctx, const std::vector<int64_t>& rows) {
  if (rows.empty()) return {};
  return db_->DoTx(ctx, [&](const Context& tx) -> Error {
    for (int64_t id : rows) {
      TRY(db_->Write(tx, "UPDATE tessera_outbox_records SET acked=true WHERE our_jid = $1 AND row_id = $2",
                     {jid_, id}));
    }
    return {};
  });
}

// Removes only the outbox records. Their sent texts stay readable through GetSentText until they
// are pruned by age or count.
Error SQLStore::DeleteOutboxRecords(const Context& ctx, const std::vector<int64_t>& rows) {
  if (rows.empty()) return {};
  return db_->DoTx(ctx, [&](const Context& tx) -> Error {
    for (int64_t id : rows) {
      TRY(db_->Write(tx, "DELETE FROM tessera_outbox_records WHERE our_jid = $1 AND row_id = $2", {jid_, id}));
    }
    return {};
  });
}

namespace {
// Anything finer than a millisecond is cut off here, so a time point read back from the store can
// be slightly earlier than the one written.
int64_t Millis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
}  // namespace

// Returns the spans stored before this run, newest first and at most kRunsKept of them. The query
// must come before the insert, or the run being started would show up among the earlier ones.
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
    // $2 fills both columns, so a run starts with alive equal to started and its span grows only
    // through MarkRunAlive.
    TRY(db_->Write(tx,
                   "INSERT INTO tessera_run_spans (our_jid, started, alive) VALUES ($1, $2, $2) "
                   "ON CONFLICT (our_jid, started) DO UPDATE SET alive=excluded.alive",
                   {jid_, Millis(started)}));
    // This run and the kRunsKept before it stay.
    if (prev.size() == kRunsKept) {
      // prev.back() is the oldest span returned, and everything older goes. If kRunsKept were 3
      // and the table held starts 10, 20, 30 and 40, a run starting at 50 would read 40, 30, 20
      // and delete those below 20, leaving 20 to 50.
      TRY(db_->Write(tx, "DELETE FROM tessera_run_spans WHERE our_jid = $1 AND started < $2",
                     {jid_, Millis(prev.back().Started)}));
    }
    return {};
  });
  // prev may already be filled when a later write fails, so the error is checked before the list
  // is handed out.
  if (err) return err;
  return prev;
}

// Touches the span with the greatest start, so BeginRun has to come first. With no span stored the
// subquery yields NULL, which equals nothing, and no row changes.
Error SQLStore::MarkRunAlive(const Context& ctx, TimePoint now) {
  return db_->Write(ctx,
                    "UPDATE tessera_run_spans SET alive = $2 WHERE our_jid = $1 AND started = "
                    "(SELECT MAX(started) FROM tessera_run_spans WHERE our_jid = $1)",
                    {jid_, Millis(now)});
}

namespace {
// The name under which a transaction's cached inbound rows are found. Every reader, writer and
// prune must use the same one, or a prune would clear a different cache from the one that reads
// use.
constexpr const char* kInbound = "tessera_inbound_records";
// InboundFromRow reads these columns by offset, so their order here and the offsets there have to
// change together.
constexpr const char* kInboundColumns = "state, received, message_time";

// first is the position of the state column in the row: 0 when only kInboundColumns are selected,
// 2 when sender and message_id precede them as in the prefetch.
InboundRecord InboundFromRow(const Row& row, size_t first, const std::string& sender, const std::string& messageID) {
  InboundRecord rec;
  rec.Sender = sender;
  rec.MessageID = messageID;
  const int64_t state = row.Int(first);
  // A stored number that is neither Stored nor Failed is read as Pending.
  rec.Status = state == InboundRecord::Stored   ? InboundRecord::Stored
               : state == InboundRecord::Failed ? InboundRecord::Failed
                                                : InboundRecord::Pending;
  rec.Received = row.Text(first + 1);
  rec.MessageTime = TimePoint(std::chrono::milliseconds(row.Int(first + 2)));
  return rec;
}
}  // namespace

Result<std::optional<InboundRecord>> SQLStore::GetInboundRecord(const Context& ctx, const std::string& sender,
                                                                const std::string& messageID) {
  auto cache = TxRowsOf<InboundRows>(ctx, kInbound);
  // The outer optional tells whether the cache knows the key, the inner one whether a record
  // exists. A key known to have no record is thus answered here without a query.
  if (auto hit = cache ? cache->Find({sender, messageID}) : std::nullopt) return *hit;
  TRY_ASSIGN(auto row, db_->QueryRow(ctx,
                                     fmt::format("SELECT {} FROM tessera_inbound_records "
                                                 "WHERE our_jid = $1 AND sender = $2 AND message_id = $3",
                                                 kInboundColumns),
                                     {jid_, sender, messageID}));
  std::optional<InboundRecord> out;
  if (row) out = InboundFromRow(*row, 0, sender, messageID);
  // An empty result is cached as well, so asking again for a missing record costs nothing.
  // PutInboundRecords replaces that entry if the record is written later in the transaction.
  if (cache) cache->Put({sender, messageID}, out);
  return out;
}

// Fills the transaction's cache with many records in a few queries, so that the GetInboundRecord
// calls that follow need none of their own. Without a cache there is nowhere to keep the rows, and
// it does nothing.
Error SQLStore::PrefetchInboundRecords(const Context& ctx,
                                       const std::vector<std::pair<std::string, std::string>>& keys) {
  auto cache = TxRowsOf<InboundRows>(ctx, kInbound);
  if (!cache) return {};
  const auto wanted = cache->Missing(keys);
  const Dialect d = db_->dialect();
  // Chunks bound the number of parameters in one statement, which is two per key plus one for
  // jid_. With a chunk of 100, 250 keys would go out as 100, 100 and 50, the first query holding
  // 201 parameters.
  for (size_t start = 0; start < wanted.size(); start += kPrefetchChunk) {
    const size_t end = std::min(wanted.size(), start + kPrefetchChunk);
    std::string match;
    Args args{jid_};
    for (size_t i = start; i < end; ++i) {
      // The count before this key's values are added gives its placeholder numbers. jid_ is
      // parameter 1, so the first key sees n = 1 and takes 2 and 3, and the second sees n = 3 and
      // takes 4 and 5.
      const int n = static_cast<int>(args.size());
      match += fmt::format("{}(sender = {} AND message_id = {})", i > start ? " OR " : "", Placeholder(d, n + 1),
                           Placeholder(d, n + 2));
      args.emplace_back(wanted[i].first);
      args.emplace_back(wanted[i].second);
    }
    TRY_ASSIGN(auto rows, db_->Query(ctx,
                                     fmt::format("SELECT sender, message_id, {} FROM tessera_inbound_records "
                                                 "WHERE our_jid = $1 AND ({})",
                                                 kInboundColumns, match),
                                     args));
    // All keys of the chunk are first noted as absent, then the rows found overwrite their
    // entries; the other way round would wipe the records just loaded. Doing it after the query
    // means a failed query leaves no false absences.
    for (size_t i = start; i < end; ++i) cache->Put(wanted[i], std::nullopt);
    for (const Row& r : rows) {
      std::string sender = r.Text(0), id = r.Text(1);
      cache->Put({sender, id}, InboundFromRow(r, 2, sender, id));
    }
  }
  return {};
}

// Upserts the records and then brings the transaction's cache in line. If the same sender and
// message id occur twice in the list, the last one wins in both the table and the cache.
Error SQLStore::PutInboundRecords(const Context& ctx, const std::vector<InboundRecord>& records) {
  if (records.empty()) return {};
  const int64_t now = NowMillis();
  return db_->DoTx(ctx, [&](const Context& tx) -> Error {
    for (const auto& rec : records) {
      // A record is settled once its message is Stored or Failed; it may be
      // pruned some time after its acknowledgement was sent.
      std::optional<int64_t> handled;
      if (rec.Status != InboundRecord::Pending) handled = now;
      // On conflict insert_timestamp is left out, so it keeps the time of the first insert.
      // acked_timestamp goes back to NULL, which keeps a rewritten record out of
      // PruneHandledInboundRecords until it is acknowledged again.
      TRY(db_->Write(
          tx,
          "INSERT INTO tessera_inbound_records (our_jid, sender, message_id, state, received, "
          "message_time, insert_timestamp, handled_timestamp) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
          "ON CONFLICT (our_jid, sender, message_id) DO UPDATE SET state=excluded.state, "
          "received=excluded.received, message_time=excluded.message_time, "
          "handled_timestamp=excluded.handled_timestamp, acked_timestamp=NULL",
          {jid_, rec.Sender, rec.MessageID, int64_t(rec.Status), rec.Received, Millis(rec.MessageTime), now, handled}));
    }
    // Runs only after all writes succeeded. Without it, a GetInboundRecord later in the same
    // transaction could return the earlier state, or a remembered absence.
    if (auto cache = TxRowsOf<InboundRows>(tx, kInbound)) {
      for (const auto& rec : records) cache->Put({rec.Sender, rec.MessageID}, rec);
    }
    return {};
  });
}

// A record whose state is 0 is left unmarked. The acknowledgement time is not among
// kInboundColumns, so cached records stay correct without an update here.
Error SQLStore::MarkInboundAcked(const Context& ctx, const std::string& sender, const std::string& messageID) {
  return db_->Write(ctx,
                    "UPDATE tessera_inbound_records SET acked_timestamp = $4 "
                    "WHERE our_jid = $1 AND sender = $2 AND message_id = $3 AND state <> 0",
                    {jid_, sender, messageID, NowMillis()});
}

// Limits the table first by age and then by count, both on message_time. Unlike
// PruneHandledInboundRecords it looks at neither the state nor the acknowledgement.
Error SQLStore::PruneInboundRecords(const Context& ctx, TimePoint cutoff, size_t keep) {
  return db_->DoTx(ctx, [&](const Context& tx) -> Error {
    // Cached entries would otherwise go on answering for rows that the deletes below remove.
    if (auto cache = TxRowsOf<InboundRows>(tx, kInbound)) cache->Clear();
    TRY(db_->Write(tx, "DELETE FROM tessera_inbound_records WHERE our_jid = $1 AND message_time < $2",
                   {jid_, Millis(cutoff)}));
    // Beyond keep, the records of the oldest messages go first.
    TRY_ASSIGN(auto nth, db_->QueryRow(tx,
                                       "SELECT message_time FROM tessera_inbound_records WHERE our_jid = $1 "
                                       "ORDER BY message_time DESC LIMIT 1 OFFSET $2",
                                       {jid_, int64_t(keep)}));
    // OFFSET keep skips the newest keep rows. Finding none after them means the count is already
    // within the limit.
    if (!nth) return {};
    // With keep = 2 and times 50, 40, 30, 20 the row found is 30, so 30 and 20 go. Ties can leave
    // fewer than keep: with 50, 40, 40 the row found is 40 and only 50 stays.
    return db_->Write(tx, "DELETE FROM tessera_inbound_records WHERE our_jid = $1 AND message_time <= $2",
                      {jid_, nth->Int(0)});
  });
}

// Uses the same upsert as PutOutboxRecords. Called inside a transaction that has already pruned
// this device's texts, it adds its rows without pruning again.
Error SQLStore::PutSentTexts(const Context& ctx, const std::vector<SentText>& texts) {
  if (texts.empty()) return {};
  const int64_t now = NowMillis();
  return db_->DoTx(ctx, [&](const Context& tx) -> Error {
    for (const auto& t : texts) {
      TRY(db_->Write(tx, kPutSentText, {jid_, t.MessageID, t.Chat.String(), t.Text, now}));
    }
    return PruneSentTextsOnce(tx, now);
  });
}

// An unknown message id gives an empty optional, while a stored chat that does not parse as a JID
// gives an error, so the two cases can be told apart.
Result<std::optional<SentText>> SQLStore::GetSentText(const Context& ctx, const std::string& messageID) {
  TRY_ASSIGN(auto row, db_->QueryRow(ctx,
                                     "SELECT chat, text FROM tessera_sent_texts WHERE our_jid = $1 AND message_id = $2",
                                     {jid_, messageID}));
  if (!row) return std::optional<SentText>();
  auto chat = types::ParseJID(row->Text(0));
  if (!chat) return chat.error();
  return std::optional<SentText>(SentText{messageID, *chat, row->Text(1)});
}

// table, column and where become part of the SQL text, so they have to be fixed strings like those
// the callers below pass; only the device, cutoff and limit are bound as parameters. where may be
// empty but not null, because its first character is read.
Error SQLStore::PruneByTime(const Context& ctx, const char* table, const char* column, const char* where,
                           TimePoint cutoff, size_t keep) {
  // For acknowledged inbound records this gives "our_jid = $1 AND acked_timestamp IS NOT NULL AND
  // state <> 0". Rows without a time in the column are neither deleted nor counted towards keep.
  const std::string match = fmt::format("our_jid = $1 AND {} IS NOT NULL{}{}", column, *where ? " AND " : "", where);
  return db_->DoTx(ctx, [&](const Context& tx) -> Error {
    // Rows a transaction this joins has read may go.
    if (auto cache = TxRowsOf<InboundRows>(tx, kInbound)) cache->Clear();
    // Both caches are dropped whichever table is pruned, which costs at most some repeated reads.
    if (auto cache = TxRowsOf<EventRows>(tx, kEventBuffer)) cache->Clear();
    TRY(db_->Write(tx, fmt::format("DELETE FROM {} WHERE {} AND {} < $2", table, match, column),
                   {jid_, Millis(cutoff)}));
    // Beyond keep, the oldest go first (rows of the same time as the last
    // one kept go with it).
    TRY_ASSIGN(auto nth, db_->QueryRow(tx,
                                       fmt::format("SELECT {1} FROM {0} WHERE {2} ORDER BY {1} DESC LIMIT 1 OFFSET $2",
                                                   table, column, match),
                                       {jid_, int64_t(keep)}));
    if (!nth) return {};
    return db_->Write(tx, fmt::format("DELETE FROM {} WHERE {} AND {} <= $2", table, match, column),
                      {jid_, nth->Int(0)});
  });
}

Error SQLStore::PruneSentTexts(const Context& ctx, TimePoint cutoff, size_t keep) {
  return PruneByTime(ctx, "tessera_sent_texts", "insert_timestamp", "", cutoff, keep);
}

// Records not yet acknowledged have no acked_timestamp and are passed over here, though
// PruneInboundRecords can still remove them by message time.
Error SQLStore::PruneHandledInboundRecords(const Context& ctx, TimePoint cutoff, size_t keep) {
  // By the time the acknowledgement was sent, not the time the message was
  // handled: one left unacknowledged on purpose comes again at the next
  // login and must still find its record.
  return PruneByTime(ctx, "tessera_inbound_records", "acked_timestamp", "state <> 0", cutoff, keep);
}

// A buffered event whose cleared_timestamp is NULL stays, whatever its age.
Error SQLStore::PruneClearedBufferedEvents(const Context& ctx, TimePoint cutoff, size_t keep) {
  return PruneByTime(ctx, "tessera_event_buffer", "cleared_timestamp", "", cutoff, keep);
}

}  // namespace tessera::store::sqlstore
