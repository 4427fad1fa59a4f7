#include "libs/inbound_worker.hpp"

#include <utility>

#include "database/irs.hpp"
#include "libs/console.hpp"

namespace lintas {

using tessera::Error;

namespace {

constexpr const char* kEngine =
    "SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND "
    "TABLE_NAME='pesanterimacentergt'";

}  // namespace

InboundWorker::InboundWorker(std::shared_ptr<DB> db, std::string userTerminal, SendFn send,
                             std::shared_ptr<RecentMessages> recent, InboundOptions opts)
    : db_(std::move(db)),
      userTerminal_(std::move(userTerminal)),
      send_(std::move(send)),
      recent_(std::move(recent)),
      opts_(opts),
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
  {
    std::lock_guard<std::mutex> l(mu_);
    if (insertsStopped_) return false;
  }
  if (!reply.empty()) (void)queueReply(Reply{row.replyTo, reply, row.replyID});
  {
    std::lock_guard<std::mutex> l(mu_);
    ++rowsQueued_;
  }
  if (rows_.Push(std::move(row))) {  // closed: the worker is stopping
    std::lock_guard<std::mutex> l(mu_);
    --rowsQueued_;
    idle_.notify_all();
    return false;
  }
  return true;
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
  auto done = [this](const Error&) {
    // The result is not looked at: the row is what counts.
    std::lock_guard<std::mutex> l(mu_);
    ++repliesDone_;
    idle_.notify_all();
  };
  while (auto r = replies_.Pop()) {
    if (send_) {
      send_(r->to, r->text, r->id, done);
    } else {
      done(Error{});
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

void InboundWorker::writeBatch(std::vector<InboundRow>& batch) {
  if (!db_) {
    for (const auto& row : batch) failed(row, Error::New("database is not open"));
    return;
  }
  if (batch.size() > 1 && batchAllowed()) {
    std::vector<InboxValues> values;
    values.reserve(batch.size());
    for (const auto& r : batch) values.push_back(InboxValues{r.waktu, r.pengirim, r.isi, r.digestInput});
    // The statement writes all rows or none of them; when it fails, each
    // row is tried on its own so only a row that cannot be written is
    // answered as failed.
    if (!InsertPesanTerimaBatch(*db_, userTerminal_, values)) return;
  }
  for (const auto& r : batch) {
    if (Error e = InsertPesanTerima(*db_, r.waktu, userTerminal_, r.pengirim, r.isi, r.digestInput)) failed(r, e);
  }
}

void InboundWorker::failed(const InboundRow& row, const Error& e) {
  PrintDiag("Error inserting message:  " + e.Message());
  // A redelivery of the message may try again.
  if (recent_) recent_->Remove(row.senderUser, row.messageId);
  (void)queueReply(Reply{row.replyTo, "Gagal mengirim pesan", row.failureReplyID});
}

}  // namespace lintas
