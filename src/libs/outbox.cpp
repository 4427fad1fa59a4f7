#include "libs/outbox.hpp"

#include <charconv>
#include <climits>

#include <fmt/format.h>

#include "database/irs.hpp"
#include "libs/console.hpp"
#include "libs/tujuan.hpp"

namespace lintas {

using tessera::Error;

namespace {

constexpr const char* kSelect =
    "SELECT * FROM pesankirimcenterGT WHERE userserver=? AND DATE(WaktuKirim)=current_date()";

// The driver's error alone on a line of standard output, like every other
// IRS statement.
void reportOut(const Error& e) { PrintOut(e.Message()); }

bool parseId(const std::string& s, int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Outbox::Outbox(std::shared_ptr<DB> db, std::string userTerminal, OutboxLink link, OutboxOptions opts)
    : db_(std::move(db)),
      userTerminal_(std::move(userTerminal)),
      link_(std::move(link)),
      opts_(opts),
      pool_(opts.workers, opts.queueCapacity),
      ctx_(tessera::Context::Background()),
      // Room for every row the workers can hold, so a send never waits for
      // the deleter while the deleter can still catch up.
      deletes_(opts.queueCapacity + opts.workers) {
  auto [ctx, cancel] = tessera::Context::WithCancel(tessera::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  deleter_ = std::thread([this] { deleteLoop(); });
}

Outbox::~Outbox() { Stop(); }

void Outbox::Start() {
  std::lock_guard<std::mutex> l(stopMu_);
  if (poller_.joinable() || stopping_) return;
  poller_ = std::thread([this] { loop(); });
}

void Outbox::RequestStop() {
  {
    std::lock_guard<std::mutex> l(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  cancel_();  // wakes a poller waiting for room in the queue
}

void Outbox::Stop() {
  RequestStop();
  if (poller_.joinable() && poller_.get_id() != std::this_thread::get_id()) poller_.join();
  pool_.Stop();
  // The workers are done: what they sent is deleted before Stop returns.
  deletes_.Close();
  if (deleter_.joinable() && deleter_.get_id() != std::this_thread::get_id()) deleter_.join();
}

size_t Outbox::InFlight() const {
  std::lock_guard<std::mutex> l(mu_);
  return inFlight_.size();
}

void Outbox::loop() {
  for (;;) {
    // While the client reconnects by itself the poller only waits; it ends
    // at shutdown or logout (Stop), never because of a passing disconnect.
    // Rows still queued for the workers: a read now would find only rows
    // already taken on.
    if (link_.connected() && pool_.Queued() == 0) PollOnce();
    std::unique_lock<std::mutex> l(stopMu_);
    if (stopCv_.wait_for(l, opts_.interval, [this] { return stopping_; })) return;
  }
}

tessera::Result<std::vector<PesanKirim>> Outbox::readRows() {
  auto rows = db_->Query(kSelect, {userTerminal_});
  if (!rows.ok()) {
    reportOut(rows.error());
    return rows.error();
  }
  if (rows->columns.size() != 5) {
    Error e = Error::Format("outbox table has {} columns, expected 5", rows->columns.size());
    reportOut(e);
    return e;
  }
  static const char* names[] = {"idpesankirim", "WaktuKirim", "userserver", "UntukUser", "Isi"};
  std::vector<PesanKirim> out;
  out.reserve(rows->rows.size());
  std::set<int64_t> nullNow;
  for (const Row& r : rows->rows) {
    int64_t id = LLONG_MIN;  // stands for a NULL or unreadable id when reporting
    if (r.size() == 5 && r[0] && !parseId(*r[0], id)) id = LLONG_MIN;
    int bad = -1;
    for (size_t i = 0; i < r.size() && bad < 0; ++i) {
      if (!r[i]) bad = static_cast<int>(i);
    }
    if (bad >= 0 || id == LLONG_MIN) {
      // One bad row must not hold up the others: report it once and skip it.
      nullNow.insert(id);
      if (!reportedNull_.count(id)) {
        PrintLog(bad >= 0 ? fmt::format("Pesan {} dilewati: kolom {} kosong (NULL)",
                                        id == LLONG_MIN ? std::string("?") : std::to_string(id), names[bad])
                          : std::string("Pesan dilewati: idpesankirim tidak terbaca"));
      }
      continue;
    }
    out.push_back(PesanKirim{id, *r[1], *r[2], *r[3], *r[4]});
  }
  reportedNull_ = std::move(nullNow);
  return out;
}

void Outbox::PollOnce() {
  uint64_t gen;
  {
    std::lock_guard<std::mutex> l(mu_);
    gen = ++pollGen_;
  }
  auto rows = readRows();
  if (!rows.ok()) {
    PrintLog("Gagal mengambil pesan");
    return;
  }
  for (PesanKirim& row : *rows) {
    {
      std::lock_guard<std::mutex> l(mu_);
      auto d = done_.find(row.IdPesanKirim);
      if (d != done_.end() && d->second >= gen) continue;  // read before its deletion
      if (!inFlight_.insert(row.IdPesanKirim).second) continue;
    }
    int64_t id = row.IdPesanKirim;
    Error e = pool_.Submit([this, row = std::move(row)] { sendRow(row); }, ctx_);
    if (e) {  // shutting down: the row was not taken on
      finish(id, false);
      return;
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  std::erase_if(done_, [gen](const auto& kv) { return kv.second < gen; });
}

void Outbox::finish(int64_t id, bool sent) {
  std::lock_guard<std::mutex> l(mu_);
  inFlight_.erase(id);
  if (sent) done_[id] = pollGen_;
}

void Outbox::sendRow(const PesanKirim& row) {
  auto nomor = PrepareTujuan(row.UntukUser);
  if (!nomor.ok()) {
    PrintOut(nomor.error().Message());
    return;  // stays in flight: reported once, not sent in this run
  }
  {
    auto l = LockConsole();
    std::string s = "Sending to:  " + *nomor + "\nSending message:  " + row.Isi + "\n";
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
  }
  if (Error e = link_.send(*nomor, row.Isi)) {
    PrintDiag("Error sending message:  " + e.Message());
    PrintLog("Gagal mengirim pesan");
    // Nothing was written: hand the row back so that a later poll, once the
    // client is connected again, takes it up.
    if (link_.notConnected && link_.notConnected(e)) finish(row.IdPesanKirim, false);
    return;
  }
  if (deletes_.Push(row.IdPesanKirim)) {
    // Only after Stop closed the queue, which waits for the workers first.
    deleteRows({row.IdPesanKirim});
  }
}

void Outbox::deleteLoop() {
  std::vector<int64_t> ids;
  while (auto first = deletes_.Pop()) {
    ids.assign(1, *first);
    // Rows acked within the next few milliseconds join this statement: one
    // DELETE for several rows takes far less of the database's (and this
    // machine's) time than one per row. After Stop closed the queue nothing
    // waits.
    auto until = std::chrono::steady_clock::now() + opts_.deleteLinger;
    while (ids.size() < opts_.maxDeleteBatch) {
      auto left = until - std::chrono::steady_clock::now();
      auto next = left > tessera::Duration::zero() ? deletes_.PopFor(std::chrono::duration_cast<tessera::Duration>(left))
                                                   : deletes_.TryPop();
      if (!next) break;
      ids.push_back(*next);
    }
    deleteRows(ids);
  }
}

void Outbox::deleteRows(const std::vector<int64_t>& ids) {
  if (ids.size() > 1 && !DeleteDataBatch(*db_, ids)) {
    for (int64_t id : ids) finish(id, true);
    return;
  }
  // One at a time, so that each row that cannot be deleted is reported.
  for (int64_t id : ids) {
    if (DeleteData(*db_, std::to_string(id))) {
      PrintLog("Gagal menghapus pesan");
      continue;  // stays in flight: sent once in this run
    }
    finish(id, true);
  }
}

}  // namespace lintas
