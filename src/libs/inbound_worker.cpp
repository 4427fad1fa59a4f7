#include "libs/inbound_worker.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "database/irs.hpp"
#include "libs/console.hpp"
#include "libs/gateway_stats.hpp"

namespace lintas {

using tessera::Error;
using tessera::store::InboundRecord;
using AckPtr = std::shared_ptr<tessera::events::MessageAck>;

// A message being handled: the acknowledgements of its copies, held while
// anything of it is in hand (its row until its outcome is durable, each
// reply until it ended).
struct InboundFlight {
  std::vector<AckPtr> acks;
  int holds = 0;
  bool cancelled = false;
};

// The messages being handled, by (sender user, message id).
class InboundFlights {
 public:
  using Key = std::pair<std::string, std::string>;
  using Ptr = std::shared_ptr<InboundFlight>;

  // The message's flight (a new one when none is in hand), holding ack and
  // one more hold.
  Ptr Hold(const Key& key, AckPtr ack) {
    std::lock_guard<std::mutex> l(mu_);
    Ptr& f = byKey_[key];
    if (!f) f = std::make_shared<InboundFlight>();
    if (ack) f->acks.push_back(std::move(ack));
    ++f->holds;
    return f;
  }
  void AddHold(const Ptr& f) {
    std::lock_guard<std::mutex> l(mu_);
    ++f->holds;
  }
  // A copy delivered again waits with the message in hand; false when none is.
  bool Join(const Key& key, AckPtr ack) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return false;
    it->second->acks.push_back(std::move(ack));
    return true;
  }
  // One hold ends; with the last, the acknowledgements go (unless cancelled).
  void Let(const Key& key, const Ptr& f) {
    if (!f) return;
    std::vector<AckPtr> acks;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (--f->holds > 0) return;
      acks = std::move(f->acks);
      forgetLocked(key, f);
    }
    acks.clear();  // sent as the last copy goes
  }
  // The message comes again: its acknowledgements are never sent, and a copy
  // that arrives from now on starts afresh.
  void Cancel(const Key& key, const Ptr& f) {
    if (!f) return;
    std::vector<AckPtr> acks;
    {
      std::lock_guard<std::mutex> l(mu_);
      f->cancelled = true;
      acks = std::move(f->acks);
      forgetLocked(key, f);
    }
    for (auto& a : acks) {
      if (a) a->Cancel();
    }
  }

 private:
  void forgetLocked(const Key& key, const Ptr& f) {
    auto it = byKey_.find(key);
    if (it != byKey_.end() && it->second == f) byKey_.erase(it);
  }

  std::mutex mu_;
  std::map<Key, Ptr> byKey_;
};

namespace {

// Between two rounds of asking the database whether it holds the rows whose
// INSERT broke off: the first pause, doubled up to the last.
constexpr auto kSettlePauseFirst = std::chrono::milliseconds(200);
constexpr auto kSettlePauseMax = std::chrono::seconds(5);

// The connection broke while the statement ran: it may have been committed.
bool outcomeUnknown(const Error& e) {
  auto* m = e.As<MySQLError>();
  return m && (m->Code() == 2013 || m->Code() == 2006);  // lost during the query, server gone away
}

constexpr const char* kEngine =
    "SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND "
    "TABLE_NAME='pesanterimacentergt'";

}  // namespace

InboundWorker::InboundWorker(std::shared_ptr<DB> db, std::string userTerminal, SendFn send, InboundOptions opts,
                             MessageRecordsFn records, std::shared_ptr<RecentMessages> recent)
    : db_(std::move(db)),
      userTerminal_(std::move(userTerminal)),
      send_(std::move(send)),
      opts_(opts),
      records_(std::move(records)),
      recent_(std::move(recent)),
      flights_(std::make_shared<InboundFlights>()),
      rows_(opts.rowCapacity),
      replies_(opts.replyCapacity) {
  inserter_ = std::thread([this] { insertLoop(); });
  replier_ = std::thread([this] { replyLoop(); });
}

InboundWorker::~InboundWorker() { Stop(); }

bool InboundWorker::queueReply(Reply r) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (repliesStopped_) return false;
    ++repliesQueued_;
  }
  if (replies_.Push(std::move(r))) {
    std::lock_guard<std::mutex> l(mu_);
    --repliesQueued_;
    idle_.notify_all();
    return false;
  }
  return true;
}

bool InboundWorker::Submit(InboundRow row, const std::string& reply) {
  std::lock_guard<std::mutex> s(submitMu_);
  const Key key{row.senderUser, row.messageId};
  {
    std::lock_guard<std::mutex> l(mu_);
    if (insertsStopped_) {
      if (row.ack) row.ack->Cancel();
      return false;
    }
  }
  row.flight = flights_->Hold(key, std::move(row.ack));
  // The acknowledgement waits for the reply too: a reply cut off by the
  // connection or the stop goes again with the message.
  if (!reply.empty()) {
    flights_->AddHold(row.flight);
    if (!queueReply(Reply{row.replyTo, reply, row.replyID, row.flight, key})) flights_->Let(key, row.flight);
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    ++rowsQueued_;
  }
  GatewayStats::Get().InboxQueued(1);
  auto flight = row.flight;
  if (rows_.Push(std::move(row))) {  // closed: the worker is stopping
    {
      std::lock_guard<std::mutex> l(mu_);
      --rowsQueued_;
      GatewayStats::Get().InboxQueued(-1);
      idle_.notify_all();
    }
    flights_->Cancel(key, flight);
    return false;
  }
  return true;
}

bool InboundWorker::JoinInFlight(const std::string& senderUser, const std::string& messageId, AckPtr ack) {
  return flights_->Join(Key{senderUser, messageId}, std::move(ack));
}

void InboundWorker::Resend(const tessera::types::JID& to, const std::string& text, const std::string& id,
                           AckPtr ack, const std::string& senderUser, const std::string& messageId) {
  const Key key{senderUser, messageId};
  auto flight = flights_->Hold(key, std::move(ack));
  if (!queueReply(Reply{to, text, id, flight, key})) flights_->Cancel(key, flight);
}

void InboundWorker::WaitIdle() {
  std::unique_lock<std::mutex> l(mu_);
  idle_.wait(l, [this] { return rowsDone_ >= rowsQueued_ && repliesDone_ >= repliesQueued_; });
}

void InboundWorker::StopInserts() {
  {
    std::lock_guard<std::mutex> l(mu_);
    insertsStopped_ = true;
    stopping_.notify_all();
  }
  rows_.Close();  // queued rows are still taken and written
  if (inserter_.joinable()) inserter_.join();
}

void InboundWorker::Stop() {
  StopInserts();
  {
    std::lock_guard<std::mutex> l(mu_);
    repliesStopped_ = true;
  }
  replies_.Close();
  if (replier_.joinable()) replier_.join();
  std::unique_lock<std::mutex> l(mu_);
  idle_.wait(l, [this] { return repliesDone_ >= repliesQueued_; });
}

void InboundWorker::replyLoop() {
  std::vector<Reply> batch;
  while (auto first = replies_.Pop()) {
    batch.clear();
    batch.push_back(std::move(*first));
    while (batch.size() < opts_.maxBatch) {
      auto next = replies_.TryPop();
      if (!next) break;
      batch.push_back(std::move(*next));
    }
    sendBatch(batch);
  }
}

// Each text is kept under its id before it leaves, for a phone that asks for
// it again (after a restart too): recorded in the transaction that holds its
// encryption, so the batch costs one commit.
void InboundWorker::sendBatch(std::vector<Reply>& batch) {
  auto store = records_ ? records_() : nullptr;
  std::vector<OutgoingText> texts;
  for (Reply& r : batch) {
    // Set when its text could not be recorded: nothing was sent, and the
    // message comes again like one whose reply was cut off.
    auto unrecorded = std::make_shared<std::atomic<bool>>(false);
    std::function<Error(const tessera::Context&)> record;
    if (store && !r.id.empty()) {
      record = [store, unrecorded, st = tessera::store::SentText{r.id, r.to, r.text}](const tessera::Context& tx) {
        Error e = store->PutSentTexts(tx, {st});
        // A store that cannot write at all is told once, by the client.
        if (e && !e.Is(tessera::store::ErrStoreUnavailable)) PrintDiag("Error recording sent replies:  " + e.Message());
        unrecorded->store(static_cast<bool>(e));
        return e;
      };
    }
    // A held acknowledgement goes once the reply was accepted (or refused);
    // a reply cut off takes its message's acknowledgements back.
    auto done = [this, unrecorded, flight = std::move(r.flight), message = std::move(r.message)](const Error& e) mutable {
      GatewayStats::Get().ReplyDone(e);
      if (e && ((opts_.cutOff && opts_.cutOff(e)) || unrecorded->load())) {
        if (recent_ && !message.second.empty()) recent_->Remove(message.first, message.second);
        flights_->Cancel(message, flight);
      }
      flights_->Let(message, flight);
      std::lock_guard<std::mutex> l(mu_);
      ++repliesDone_;
      idle_.notify_all();
    };
    texts.push_back(OutgoingText{r.to, r.text, r.id, std::move(record), std::move(done)});
  }
  if (opts_.sendTexts) {
    (void)opts_.sendTexts(std::move(texts));
    return;
  }
  for (OutgoingText& t : texts) {
    if (t.record) {
      if (Error e = t.record(tessera::Context::Background())) {
        t.done(e);
        continue;
      }
    }
    if (send_) {
      send_(t.to, t.text, t.messageID, std::move(t.done));
    } else {
      t.done(Error{});
    }
  }
}

void InboundWorker::insertLoop() {
  std::vector<InboundRow> batch;
  while (auto first = rows_.Pop()) {
    batch.clear();
    batch.push_back(std::move(*first));
    // Whatever queued up while the last statement ran goes into this one;
    // nothing waits for more to arrive.
    while (batch.size() < opts_.maxBatch) {
      auto next = rows_.TryPop();
      if (!next) break;
      batch.push_back(std::move(*next));
    }
    writeBatch(batch);
    GatewayStats::Get().InboxQueued(-static_cast<int64_t>(batch.size()));
    std::lock_guard<std::mutex> l(mu_);
    rowsDone_ += batch.size();
    idle_.notify_all();
  }
}

bool InboundWorker::batchAllowed() {
  if (batchSafe_ >= 0) return batchSafe_ == 1;
  auto r = db_->Query(kEngine);
  if (!r.ok()) return false;  // asked again with the next batch
  batchSafe_ = (r->rows.size() == 1 && r->rows[0].size() == 1 && r->rows[0][0] == "InnoDB") ? 1 : 0;
  return batchSafe_ == 1;
}

Error InboundWorker::record(const std::vector<InboundRow>& rows,
                            const std::vector<std::optional<InboundRecord::State>>& states) {
  auto store = records_ ? records_() : nullptr;
  if (!store || removed()) return {};
  std::vector<InboundRecord> recs;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!states[i]) continue;
    const InboundRow& r = rows[i];
    recs.push_back(InboundRecord{r.senderUser, r.messageId, *states[i], r.waktu, r.messageTime});
  }
  if (recs.empty()) return {};
  Error e = store->PutInboundRecords(tessera::Context::Background(), recs);
  if (e && !e.Is(tessera::store::ErrStoreUnavailable)) PrintDiag("Error recording received messages:  " + e.Message());
  return e;
}

void InboundWorker::writeBatch(std::vector<InboundRow>& batch) {
  const size_t n = batch.size();
  // Recorded before anything is written: after a crash from here on, a
  // message delivered again is looked for in the inbox before it is written.
  // No record, no row: unacknowledged, the message comes again.
  {
    std::vector<std::optional<InboundRecord::State>> pending(n);
    for (size_t i = 0; i < n; ++i) {
      if (!batch[i].mayExist && !batch[i].recorded) pending[i] = InboundRecord::Pending;
    }
    // A record that failed because the device was removed meanwhile does
    // not hold the row back: the message cannot come again.
    if (record(batch, pending) && !removed()) {
      for (const InboundRow& r : batch) comeAgain(r);
      return;
    }
  }
  std::vector<RowOutcome> out(n);
  if (!db_) {
    for (auto& o : out) o.error = Error::New("database is not open");
  } else {
    std::vector<size_t> todo;
    for (size_t i = 0; i < n; ++i) {
      const InboundRow& r = batch[i];
      if (r.mayExist) {
        // Written by a run that died, perhaps: only the database can tell.
        auto has = InboxHasRow(*db_, userTerminal_, r.pengirim, r.digestInput);
        if (!has.ok()) {
          out[i] = {RowOutcome::Undecided, has.error()};
          continue;
        }
        if (*has) {
          out[i] = {RowOutcome::Written, {}};
          continue;
        }
      }
      todo.push_back(i);
    }
    bool together = false;
    if (todo.size() > 1 && batchAllowed()) {
      std::vector<InboxValues> values;
      values.reserve(todo.size());
      for (size_t i : todo) {
        const InboundRow& r = batch[i];
        values.push_back(InboxValues{r.waktu, r.pengirim, r.isi, r.digestInput});
      }
      // The statement writes all rows or none of them; when it fails, each
      // row is tried on its own so only a row that cannot be written is
      // answered as failed.
      Error e = InsertPesanTerimaBatch(*db_, userTerminal_, values);
      together = !e;
      // Committed or not, nobody can tell: each row is looked for first.
      if (outcomeUnknown(e)) {
        for (size_t i : todo) out[i] = {RowOutcome::Undecided, e, e};
      }
    }
    for (size_t i : todo) {
      if (together) {
        out[i] = {RowOutcome::Written, {}};
        continue;
      }
      if (out[i].kind == RowOutcome::Undecided) continue;
      const InboundRow& r = batch[i];
      Error e = InsertPesanTerima(*db_, r.waktu, userTerminal_, r.pengirim, r.isi, r.digestInput);
      if (!e) out[i] = {RowOutcome::Written, {}};
      else if (outcomeUnknown(e)) out[i] = {RowOutcome::Undecided, e, e};
      else out[i] = {RowOutcome::Failed, e};
    }
    settleUndecided(batch, out);
  }
  // A Failed record is durable before its failure reply leaves: otherwise
  // the message, delivered again (the reply cut off, its acknowledgement
  // lost), would find only its Pending record and get a row after the
  // sender read "Gagal" and sent the order again. Without that record the
  // message is not answered: it comes again. A Stored one may come later.
  std::vector<std::optional<InboundRecord::State>> failedStates(n);
  for (size_t i = 0; i < n; ++i) {
    if (out[i].kind == RowOutcome::Failed) failedStates[i] = InboundRecord::Failed;
  }
  if (record(batch, failedStates) && !removed()) {
    for (auto& o : out) {
      if (o.kind == RowOutcome::Failed) o.kind = RowOutcome::Again;
    }
  }
  recordStored(batch, out);
  for (size_t i = 0; i < n; ++i) {
    switch (out[i].kind) {
      case RowOutcome::Written:
        GatewayStats::Get().InboxStored();
        break;
      case RowOutcome::Failed:
        failed(batch[i], out[i].error);
        break;
      case RowOutcome::Undecided:
        comeAgain(batch[i]);  // still Pending: decided when it comes again
        break;
      case RowOutcome::Again:
        PrintDiag("Error inserting message:  " + out[i].error.Message());
        comeAgain(batch[i]);  // still Pending, not answered
        break;
    }
  }
}

// A row whose INSERT broke off may still be committed: a statement that lost
// its client can wait on a lock inside the server and finish later. Such a
// row is never answered as failed ("Gagal mengirim pesan" for a stored row
// would double the order). Each round first ends the lost statements on the
// server (a look-up while one may still commit could miss its row and
// write the row twice), then asks the database for the rows of the batch:
// a row it holds is stored, a row it lacks is written again (a refusal then
// leaves it Pending, to come again). Until the server answers, the rounds
// go on with growing pauses; meanwhile new messages wait in the queues, as
// they do while the database stalls. A row still undecided when the worker
// stops stays Pending, for the next run to look for.
void InboundWorker::settleUndecided(const std::vector<InboundRow>& batch, std::vector<RowOutcome>& out) {
  auto undecided = [&] {
    size_t k = 0;
    for (const auto& o : out) k += o.kind == RowOutcome::Undecided;
    return k;
  };
  if (undecided() == 0) return;
  PrintDiag(fmt::format("Waiting for the database to tell whether {} rows were written:  {}", undecided(),
                        [&] {
                          for (const auto& o : out)
                            if (o.kind == RowOutcome::Undecided) return o.error.Message();
                          return std::string();
                        }()));
  auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kSettlePauseFirst);
  for (;;) {
    bool ended = true;
    for (size_t i = 0; i < batch.size() && ended; ++i) {
      if (out[i].kind != RowOutcome::Undecided || !out[i].lost) continue;
      const Error lost = out[i].lost;
      if (EndLostInsert(*db_, lost)) {
        ended = false;
        break;
      }
      // The rows of a combined INSERT share its statement.
      for (auto& o : out) {
        if (o.lost == lost) o.lost = Error{};
      }
    }
    for (size_t i = 0; i < batch.size() && ended; ++i) {
      if (out[i].kind != RowOutcome::Undecided) continue;
      const InboundRow& r = batch[i];
      auto has = InboxHasRow(*db_, userTerminal_, r.pengirim, r.digestInput);
      if (!has.ok()) break;  // no answer: the next round asks again
      if (*has) {
        out[i] = {RowOutcome::Written, {}};
        continue;
      }
      Error e = InsertPesanTerima(*db_, r.waktu, userTerminal_, r.pengirim, r.isi, r.digestInput);
      if (!e) {
        out[i] = {RowOutcome::Written, {}};
      } else if (!outcomeUnknown(e)) {
        out[i] = {RowOutcome::Again, e};  // once undecided: never answered as failed
      } else {
        out[i].error = out[i].lost = e;
        break;
      }
    }
    if (undecided() == 0) return;
    std::unique_lock<std::mutex> l(mu_);
    if (stopping_.wait_for(l, pause, [this] { return insertsStopped_; })) return;
    pause = std::min<std::chrono::milliseconds>(pause * 2, kSettlePauseMax);
  }
}

// Each written row lets its message go from the commit that carries its
// Stored record: acknowledged before that, the message would rest on the
// inbox look-up after a crash. A record that cannot be written makes the
// message come again (still Pending, it is looked for and found).
void InboundWorker::recordStored(const std::vector<InboundRow>& batch, const std::vector<RowOutcome>& out) {
  std::vector<InboundRecord> recs;
  std::vector<std::pair<Key, std::shared_ptr<InboundFlight>>> rows;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (out[i].kind != RowOutcome::Written) continue;
    const InboundRow& r = batch[i];
    recs.push_back(InboundRecord{r.senderUser, r.messageId, InboundRecord::Stored, r.waktu, r.messageTime});
    rows.emplace_back(Key{r.senderUser, r.messageId}, r.flight);
  }
  if (rows.empty()) return;
  auto settle = [flights = flights_, recent = recent_, rows](const Error& e) {
    for (const auto& [key, flight] : rows) {
      if (e) {
        if (recent) recent->Remove(key.first, key.second);
        flights->Cancel(key, flight);
      }
      flights->Let(key, flight);
    }
  };
  auto store = records_ ? records_() : nullptr;
  if (!store || removed()) {
    settle(Error{});
    return;
  }
  if (opts_.deferStored) {
    opts_.deferStored(std::move(recs), [settle](Error e) {
      if (e) PrintDiag("Error recording received messages:  " + e.Message());
      settle(e);
    });
    return;
  }
  Error e = store->PutInboundRecords(tessera::Context::Background(), recs);
  if (e) PrintDiag("Error recording received messages:  " + e.Message());
  settle(e);
}

void InboundWorker::comeAgain(const InboundRow& row) {
  // Forgotten first, so a copy that arrives now is taken as new.
  if (recent_) recent_->Remove(row.senderUser, row.messageId);
  const Key key{row.senderUser, row.messageId};
  flights_->Cancel(key, row.flight);
  flights_->Let(key, row.flight);
}

void InboundWorker::failed(const InboundRow& row, const Error& e) {
  PrintDiag("Error inserting message:  " + e.Message());
  GatewayStats::Get().InboxFailed(e);
  // The sender is told to send again; this message is not stored later (a
  // second order would be doubled). Its acknowledgement waits for the reply.
  const Key key{row.senderUser, row.messageId};
  flights_->AddHold(row.flight);
  if (!queueReply(Reply{row.replyTo, "Gagal mengirim pesan", row.failureReplyID, row.flight, key})) {
    flights_->Let(key, row.flight);
  }
  flights_->Let(key, row.flight);
}

}  // namespace lintas
