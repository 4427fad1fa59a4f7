#include "libs/inbound_worker.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "database/irs.hpp"
#include "libs/console.hpp"
#include "libs/gateway_stats.hpp"

namespace lintas {

using tessera::Error;
using tessera::store::InboundRecord;
using AckPtr = std::shared_ptr<tessera::events::MessageAck>;

namespace {

// How long a row whose INSERT may or may not have been committed (the
// connection was lost during the statement) waits for the database to
// answer whether it holds the row.
constexpr auto kUnknownOutcomeWait = std::chrono::seconds(30);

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
                             MessageRecordsFn records)
    : db_(std::move(db)),
      userTerminal_(std::move(userTerminal)),
      send_(std::move(send)),
      opts_(opts),
      records_(std::move(records)),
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
    held_[key].push_back(std::move(row.ack));
  }
  if (!reply.empty()) (void)queueReply(Reply{row.replyTo, reply, row.replyID, {}});
  {
    std::lock_guard<std::mutex> l(mu_);
    ++rowsQueued_;
  }
  GatewayStats::Get().InboxQueued(1);
  if (rows_.Push(std::move(row))) {  // closed: the worker is stopping
    std::vector<AckPtr> acks;
    {
      std::lock_guard<std::mutex> l(mu_);
      --rowsQueued_;
      GatewayStats::Get().InboxQueued(-1);
      if (auto it = held_.find(key); it != held_.end()) {
        acks = std::move(it->second);
        held_.erase(it);
      }
      idle_.notify_all();
    }
    for (auto& a : acks) {
      if (a) a->Cancel();
    }
    return false;
  }
  return true;
}

bool InboundWorker::JoinInFlight(const std::string& senderUser, const std::string& messageId, AckPtr ack) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = held_.find(Key{senderUser, messageId});
  if (it == held_.end()) return false;
  it->second.push_back(std::move(ack));
  return true;
}

void InboundWorker::Resend(const tessera::types::JID& to, const std::string& text, const std::string& id,
                           AckPtr ack) {
  (void)queueReply(Reply{to, text, id, {std::move(ack)}});
}

void InboundWorker::WaitIdle() {
  std::unique_lock<std::mutex> l(mu_);
  idle_.wait(l, [this] { return rowsDone_ >= rowsQueued_ && repliesDone_ >= repliesQueued_; });
}

void InboundWorker::StopInserts() {
  {
    std::lock_guard<std::mutex> l(mu_);
    insertsStopped_ = true;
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
    // Each text is kept under its id before it leaves, for a phone that
    // asks for it again (after a restart too).
    if (auto store = records_ ? records_() : nullptr) {
      std::vector<tessera::store::SentText> texts;
      for (const Reply& r : batch) {
        if (!r.id.empty()) texts.push_back({r.id, r.to, r.text});
      }
      if (Error e = store->PutSentTexts(tessera::Context::Background(), texts)) {
        PrintDiag("Error recording sent replies:  " + e.Message());
      }
    }
    for (Reply& r : batch) {
      // The result is not looked at: the row is what counts. A held
      // acknowledgement goes once the reply has left (or failed).
      auto done = [this, held = std::move(r.held)](const Error& e) mutable {
        GatewayStats::Get().ReplyDone(e);
        held.clear();
        std::lock_guard<std::mutex> l(mu_);
        ++repliesDone_;
        idle_.notify_all();
      };
      if (send_) {
        send_(r.to, r.text, r.id, std::move(done));
      } else {
        done(Error{});
      }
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

void InboundWorker::record(const std::vector<InboundRow>& rows,
                           const std::vector<std::optional<InboundRecord::State>>& states) {
  auto store = records_ ? records_() : nullptr;
  if (!store) return;
  std::vector<InboundRecord> recs;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!states[i]) continue;
    const InboundRow& r = rows[i];
    recs.push_back(InboundRecord{r.senderUser, r.messageId, *states[i], r.waktu, r.messageTime});
  }
  if (Error e = store->PutInboundRecords(tessera::Context::Background(), recs)) {
    PrintDiag("Error recording received messages:  " + e.Message());
  }
}

void InboundWorker::writeBatch(std::vector<InboundRow>& batch) {
  const size_t n = batch.size();
  // Recorded before anything is written: after a crash from here on, a
  // message delivered again is looked for in the inbox before it is written.
  {
    std::vector<std::optional<InboundRecord::State>> pending(n);
    for (size_t i = 0; i < n; ++i) {
      if (!batch[i].mayExist) pending[i] = InboundRecord::Pending;
    }
    record(batch, pending);
  }
  std::vector<bool> written(n, false), unknown(n, false);
  std::vector<Error> errors(n);
  if (!db_) {
    for (auto& e : errors) e = Error::New("database is not open");
  } else {
    std::vector<size_t> todo;
    for (size_t i = 0; i < n; ++i) {
      const InboundRow& r = batch[i];
      if (r.mayExist) {
        auto has = InboxHasRow(*db_, userTerminal_, r.pengirim, r.digestInput);
        if (has.ok() && *has) {
          written[i] = true;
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
        for (size_t i : todo) unknown[i] = true;
      }
    }
    for (size_t i : todo) {
      if (together) {
        written[i] = true;
        continue;
      }
      if (unknown[i]) continue;
      const InboundRow& r = batch[i];
      errors[i] = InsertPesanTerima(*db_, r.waktu, userTerminal_, r.pengirim, r.isi, r.digestInput);
      written[i] = !errors[i];
      unknown[i] = outcomeUnknown(errors[i]);
    }
    // A row that may have been written is answered only once the database
    // says whether it holds it: "Gagal mengirim pesan" for a stored row
    // would double the order.
    for (size_t i = 0; i < n; ++i) {
      if (unknown[i]) written[i] = settleUnknown(batch[i], errors[i]);
    }
  }
  std::vector<std::optional<InboundRecord::State>> outcome(n);
  for (size_t i = 0; i < n; ++i) outcome[i] = written[i] ? InboundRecord::Stored : InboundRecord::Failed;
  record(batch, outcome);
  for (size_t i = 0; i < n; ++i) {
    if (written[i]) {
      GatewayStats::Get().InboxStored();
      takeHeld(batch[i]);  // acknowledged as the copies are let go
    } else {
      failed(batch[i], errors[i]);
    }
  }
}

bool InboundWorker::settleUnknown(const InboundRow& r, Error& error) {
  const auto until = std::chrono::steady_clock::now() + kUnknownOutcomeWait;
  if (!error) error = Error::New("lost connection while writing the row");
  while (std::chrono::steady_clock::now() < until) {
    auto has = InboxHasRow(*db_, userTerminal_, r.pengirim, r.digestInput);
    if (has.ok()) {
      if (*has) {
        error = {};
        return true;
      }
      error = InsertPesanTerima(*db_, r.waktu, userTerminal_, r.pengirim, r.isi, r.digestInput);
      if (!outcomeUnknown(error)) return !error;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

std::vector<AckPtr> InboundWorker::takeHeld(const InboundRow& row) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = held_.find(Key{row.senderUser, row.messageId});
  if (it == held_.end()) return {};
  auto out = std::move(it->second);
  held_.erase(it);
  return out;
}

void InboundWorker::failed(const InboundRow& row, const Error& e) {
  PrintDiag("Error inserting message:  " + e.Message());
  GatewayStats::Get().InboxFailed(e);
  // The sender is told to send again; this message is not stored later (a
  // second order would be doubled). Its acknowledgement waits for the reply.
  (void)queueReply(Reply{row.replyTo, "Gagal mengirim pesan", row.failureReplyID, takeHeld(row)});
}

}  // namespace lintas
