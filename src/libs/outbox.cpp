#include "libs/outbox.hpp"

#include <charconv>
#include <algorithm>
#include <atomic>
#include <climits>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "database/irs.hpp"
#include "libs/console.hpp"
#include "libs/gateway_stats.hpp"
#include "libs/tujuan.hpp"

namespace lintas {

using tessera::Error;

namespace {

// Records of rows no longer read, dropped at once when this many gathered.
constexpr size_t kStaleRecordsAtOnce = 256;

constexpr const char* kSelect =
    "SELECT * FROM pesankirimcenterGT WHERE userserver=? AND DATE(WaktuKirim)=current_date()";

// The driver's error alone on a line of standard output, like every other
// IRS statement.
void reportOut(const Error& e) { PrintOut(e.Message()); }

// The two ends of one row's send, which come in either order: what the
// client returned (an error: nothing of it was written) and the result its
// callback got. The second to come ends the row.
struct SendEnds {
  explicit SendEnds(bool f) : fresh(f) {}
  const bool fresh;  // its record was written with this send
  std::mutex mu;
  int left = 2;
  bool notWritten = false;
  Error result;
  bool Returned(const Error& e) {
    std::lock_guard<std::mutex> l(mu);
    notWritten = static_cast<bool>(e);
    return --left == 0;
  }
  bool Ended(Error e) {
    std::lock_guard<std::mutex> l(mu);
    result = std::move(e);
    return --left == 0;
  }
};

bool parseId(const std::string& s, int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string OutboxRowKey(const PesanKirim& row) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(row.Isi.data(), row.Isi.size(), md, &n, EVP_sha256(), nullptr);
  std::string key = row.WaktuKirim + "|" + row.UntukUser + "|";
  for (unsigned int i = 0; i < n; ++i) key += fmt::format("{:02x}", md[i]);
  return key;
}

Outbox::Outbox(std::shared_ptr<DB> db, std::string userTerminal, OutboxLink link, OutboxOptions opts)
    : db_(std::move(db)),
      userTerminal_(std::move(userTerminal)),
      link_(std::move(link)),
      opts_(opts),
      ctx_(tessera::Context::Background()),
      retry_(opts.retry),
      // Room for every pending row, so that handing an acked row to the
      // deleter never waits (it happens on the client's send thread).
      deletes_(opts.maxPending ? opts.maxPending : 1) {
  auto [ctx, cancel] = tessera::Context::WithCancel(tessera::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  if (opts_.sendRate > 0) {
    pace_ = std::make_unique<SendPace>(opts_.sendRate);
    GatewayStats::Get().OutboxWaitingTurn(0);
  }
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
  cancel_();
  {
    std::lock_guard<std::mutex> l(mu_);  // wakes a poller waiting for room
  }
  pendingCv_.notify_all();
}

void Outbox::Stop() {
  RequestStop();
  if (poller_.joinable() && poller_.get_id() != std::this_thread::get_id()) poller_.join();
  // Every send written ends (its ack, an error or its time-out) before the
  // deleter stops: what was acked is deleted before Stop returns.
  {
    std::unique_lock<std::mutex> l(mu_);
    pendingCv_.wait(l, [this] { return sending_ == 0; });
  }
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
    if (link_.connected()) PollOnce();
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
  GatewayStats::Get().OutboxRead(rows.ok() ? Error{} : rows.error());
  if (!rows.ok()) {
    PrintLog("Gagal mengambil pesan");
    return;
  }
  // Rows to one number leave in the order the IRS wrote them.
  std::sort(rows->begin(), rows->end(),
            [](const PesanKirim& a, const PesanKirim& b) { return a.IdPesanKirim < b.IdPesanKirim; });
  std::unordered_map<int64_t, std::string> keys;
  std::unordered_set<int64_t> present;
  for (const PesanKirim& row : *rows) {
    keys[row.IdPesanKirim] = OutboxRowKey(row);
    present.insert(row.IdPesanKirim);
  }
  retry_.Keep(present);  // rows that left the table wait for nothing more
  const auto now = OutboxRetry::Clock::now();
  std::vector<PesanKirim> todo;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const PesanKirim& row : *rows) {
      auto d = done_.find(row.IdPesanKirim);
      if (d != done_.end() && d->second >= gen) continue;  // read before its deletion
      if (auto f = inFlight_.find(row.IdPesanKirim); f != inFlight_.end()) {
        // The same row, or one whose send is still under way; an earlier
        // row parked under this id is gone: this one is new.
        if (f->second == keys[row.IdPesanKirim] || !parked_.count(row.IdPesanKirim)) continue;
        inFlight_.erase(f);
        parked_.erase(row.IdPesanKirim);
      }
      if (!retry_.Due(row.IdPesanKirim, keys[row.IdPesanKirim], now)) continue;  // tried again later
      todo.push_back(row);
    }
  }
  std::unordered_map<int64_t, std::string> ids;
  std::unordered_map<int64_t, tessera::store::OutboxRecordInput> fresh;
  if (!assignIDs(*rows, todo, keys, ids, fresh)) return;
  // The rows go out together, as many as there is room for; when the
  // pending rows fill the room, those gathered go first.
  std::vector<PesanKirim> batch;
  bool connected = true;
  for (const PesanKirim& row : todo) {
    if (!tryReserve()) {
      connected = sendRows(batch, ids, fresh);
      batch.clear();
      // Not connected: the rows after these would fail alike; they wait
      // for the next poll, so that a row never overtakes an earlier one.
      if (!connected || !reserve()) break;  // stopping: the row was not taken on
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      inFlight_[row.IdPesanKirim] = keys[row.IdPesanKirim];
    }
    batch.push_back(row);
  }
  if (connected) sendRows(batch, ids, fresh);
  std::lock_guard<std::mutex> l(mu_);
  std::erase_if(done_, [gen](const auto& kv) { return kv.second < gen; });
}

tessera::Result<std::shared_ptr<tessera::store::OutboxRecordStore>> Outbox::recordStore() {
  auto store = link_.records ? link_.records() : nullptr;
  if (!store) return store;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (recordsLoaded_) return store;
  }
  auto recs = store->GetOutboxRecords(tessera::Context::Background());
  if (!recs.ok()) {
    PrintDiag("Error reading outbox records:  " + recs.error().Message());
    return recs.error();
  }
  std::lock_guard<std::mutex> l(mu_);
  records_ = std::move(*recs);
  recordsLoaded_ = true;
  return store;
}

namespace {

// Whether rec was written for row, not for an earlier row with its id.
bool RecordIsOf(const tessera::store::OutboxRecord& rec, const PesanKirim& row, const std::string& key) {
  if (!rec.Key.empty()) return rec.Key == key;
  // Written before records held a key: the text it was sent as, and where it
  // went, tell. Without them (no longer kept) only its id can; such a record
  // is at most a day old and its text is kept a day, so this is rare.
  if (rec.Chat.empty() && rec.Text.empty()) return true;
  auto nomor = PrepareTujuan(row.UntukUser);
  return nomor.ok() && rec.Text == row.Isi &&
         rec.Chat == tessera::types::NewJID(*nomor, tessera::types::DefaultUserServer).String();
}

}  // namespace

bool Outbox::assignIDs(const std::vector<PesanKirim>& read, std::vector<PesanKirim>& rows,
                       const std::unordered_map<int64_t, std::string>& keys,
                       std::unordered_map<int64_t, std::string>& ids,
                       std::unordered_map<int64_t, tessera::store::OutboxRecordInput>& fresh) {
  auto store = recordStore();
  if (!store.ok()) return false;
  if (!*store) {
    for (const PesanKirim& row : rows) ids[row.IdPesanKirim] = link_.newMessageID ? link_.newMessageID() : "";
    return true;
  }
  std::vector<int64_t> stale;
  std::vector<int64_t> acked;
  {
    std::lock_guard<std::mutex> l(mu_);
    std::unordered_set<int64_t> present;
    for (const PesanKirim& row : read) present.insert(row.IdPesanKirim);
    // A row no longer read was deleted (or is of an earlier day and never
    // read again): its record is of no more use.
    for (const auto& [id, rec] : records_) {
      if (!present.count(id) && !inFlight_.count(id)) stale.push_back(id);
    }
    for (const PesanKirim& row : rows) {
      const std::string& key = keys.at(row.IdPesanKirim);
      auto it = records_.find(row.IdPesanKirim);
      if (it == records_.end() || !RecordIsOf(it->second, row, key)) {
        // A new row, or a new one under the id of an earlier row: its own
        // message id replaces the earlier record. The text is kept under its
        // id for a phone that asks for it again.
        auto nomor = PrepareTujuan(row.UntukUser);
        tessera::types::JID chat =
            nomor.ok() ? tessera::types::NewJID(*nomor, tessera::types::DefaultUserServer) : tessera::types::JID{};
        tessera::store::OutboxRecordInput rec{row.IdPesanKirim, link_.newMessageID ? link_.newMessageID() : "", chat,
                                              row.Isi, key};
        ids[row.IdPesanKirim] = rec.MessageID;
        fresh[row.IdPesanKirim] = std::move(rec);
      } else if (it->second.Acked) {
        acked.push_back(row.IdPesanKirim);
      } else {
        ids[row.IdPesanKirim] = it->second.MessageID;
      }
    }
  }
  // A stale record costs nothing but room (a new row under its id is told
  // apart by its key), and after a crash it is found stale again: it is
  // dropped once the outbox is empty, or once many have gathered, not in a
  // commit of its own at every poll of a burst.
  if (!stale.empty() && (read.empty() || stale.size() >= kStaleRecordsAtOnce)) {
    if (Error e = (*store)->DeleteOutboxRecords(tessera::Context::Background(), stale)) {
      PrintDiag("Error dropping outbox records:  " + e.Message());
    } else {
      std::lock_guard<std::mutex> l(mu_);
      for (int64_t id : stale) records_.erase(id);
    }
  }
  // Acknowledged before the last run ended: deleted, not sent again.
  if (!acked.empty()) {
    std::unordered_set<int64_t> skip(acked.begin(), acked.end());
    std::erase_if(rows, [&](const PesanKirim& r) { return skip.count(r.IdPesanKirim) > 0; });
    for (int64_t id : acked) {
      if (!reserve()) return false;
      {
        std::lock_guard<std::mutex> l(mu_);
        inFlight_[id] = keys.at(id);
      }
      if (!deletes_.TryPush(id)) {  // closed: stopping
        finish(id, false);
        unreserve();
      }
    }
  }
  return true;
}

bool Outbox::tryReserve() {
  std::lock_guard<std::mutex> l(mu_);
  if (pending_ >= opts_.maxPending || ctx_.Done()) return false;
  ++pending_;
  GatewayStats::Get().OutboxPending(1);
  return true;
}

bool Outbox::reserve() {
  std::unique_lock<std::mutex> l(mu_);
  pendingCv_.wait(l, [this] { return pending_ < opts_.maxPending || ctx_.Done(); });
  if (ctx_.Done()) return false;
  ++pending_;
  GatewayStats::Get().OutboxPending(1);
  return true;
}

void Outbox::unreserve() {
  std::lock_guard<std::mutex> l(mu_);
  if (pending_ > 0) --pending_, GatewayStats::Get().OutboxPending(-1);
  pendingCv_.notify_all();
}

void Outbox::park(int64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  if (inFlight_.count(id)) parked_.insert(id);
}

void Outbox::finish(int64_t id, bool sent) {
  {
    std::lock_guard<std::mutex> l(mu_);
    inFlight_.erase(id);
    parked_.erase(id);
    if (sent) done_[id] = pollGen_;
  }
  if (sent) unreserve();
}

tessera::Error Outbox::recordRow(const std::shared_ptr<tessera::store::OutboxRecordStore>& store,
                                 const tessera::store::OutboxRecordInput& rec, const tessera::Context& tx) {
  Error e = store->PutOutboxRecords(tx, {rec});
  std::lock_guard<std::mutex> l(mu_);
  if (e) {
    unrecorded_.insert(rec.RowID);
    return e;
  }
  // Kept at once: its acknowledgement may come before the send returns. Should
  // the transaction not commit after all, the send fails and the row is not
  // sent again in this run.
  unrecorded_.erase(rec.RowID);
  records_[rec.RowID] = tessera::store::OutboxRecord{rec.MessageID, false, rec.Key, "", ""};
  return {};
}

std::vector<Error> Outbox::sendTexts(std::vector<OutgoingText> texts) {
  if (link_.sendTexts) return link_.sendTexts(std::move(texts));
  std::vector<Error> out;
  for (OutgoingText& t : texts) {
    if (t.record) {
      if (Error e = t.record(tessera::Context::Background())) {
        t.done(e);
        out.push_back(e);
        continue;
      }
    }
    out.push_back(link_.send(t.to.User, t.text, t.messageID, std::move(t.done)));
  }
  return out;
}

bool Outbox::sendPaced(std::vector<OutgoingText> texts, const std::vector<int64_t>& ids,
                       const std::function<void(size_t, const Error&)>& returned) {
  auto& stats = GatewayStats::Get();
  size_t i = 0;
  bool connected = true;
  for (; i < texts.size(); ++i) {
    stats.OutboxWaitingTurn(int64_t(texts.size() - i));
    if (!pace_->Wait(ctx_)) break;
    std::vector<OutgoingText> one;
    one.push_back(std::move(texts[i]));
    const std::vector<Error> r = sendTexts(std::move(one));
    const Error notWritten = r.empty() ? Error{} : r.front();
    returned(i, notWritten);
    if (notWritten && link_.notConnected && link_.notConnected(notWritten)) {
      // The rows after it would fail alike and must not overtake it.
      connected = false;
      ++i;
      break;
    }
  }
  stats.OutboxWaitingTurn(0);
  // Not handed to the client: taken up again by a later poll.
  for (; i < texts.size(); ++i) {
    {
      std::lock_guard<std::mutex> l(mu_);
      inFlight_.erase(ids[i]);
    }
    unreserve();
    std::lock_guard<std::mutex> l(mu_);
    --sending_;
    pendingCv_.notify_all();
  }
  return connected;
}

bool Outbox::sendRows(const std::vector<PesanKirim>& rows, const std::unordered_map<int64_t, std::string>& ids,
                      const std::unordered_map<int64_t, tessera::store::OutboxRecordInput>& fresh) {
  if (rows.empty()) return true;
  if (ctx_.Done()) {
    // Stopping (or logged out): nothing more is sent; the rows were not
    // taken on after all.
    for (const PesanKirim& row : rows) {
      {
        std::lock_guard<std::mutex> l(mu_);
        inFlight_.erase(row.IdPesanKirim);
      }
      unreserve();
    }
    return false;
  }
  auto store = fresh.empty() ? nullptr : (link_.records ? link_.records() : nullptr);
  std::vector<OutgoingText> texts;
  std::vector<std::pair<int64_t, std::shared_ptr<SendEnds>>> ends;
  std::vector<int64_t> textIDs;
  for (const PesanKirim& row : rows) {
    const int64_t id = row.IdPesanKirim;
    auto nomor = PrepareTujuan(row.UntukUser);
    if (!nomor.ok()) {
      PrintOut(nomor.error().Message());
      GatewayStats::Get().OutboxFailed(nomor.error());
      park(id);
      unreserve();
      continue;  // stays in flight: reported once, not sent in this run
    }
    {
      auto l = LockConsole();
      std::string s = "Sending to:  " + *nomor + "\nSending message:  " + row.Isi + "\n";
      std::fwrite(s.data(), 1, s.size(), stderr);
      std::fflush(stderr);
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      ++sending_;
    }
    auto end = std::make_shared<SendEnds>(fresh.count(id) > 0 && store);
    ends.emplace_back(id, end);
    OutgoingText t{tessera::types::NewJID(*nomor, tessera::types::DefaultUserServer), row.Isi, ids.at(id), nullptr,
                   [this, id, end](Error e) {
                     if (end->Ended(std::move(e))) sent(id, end->result, end->notWritten, end->fresh);
                   }};
    if (auto f = fresh.find(id); f != fresh.end() && store) {
      t.record = [this, store, rec = f->second](const tessera::Context& tx) { return recordRow(store, rec, tx); };
    }
    texts.push_back(std::move(t));
    textIDs.push_back(id);
  }
  if (texts.empty()) return true;
  auto returnedOne = [this, &ends](size_t k, const Error& notWritten) {
    const auto& end = ends[k].second;
    if (end->Returned(notWritten)) sent(ends[k].first, end->result, end->notWritten, end->fresh);
  };
  if (pace_) return sendPaced(std::move(texts), textIDs, returnedOne);
  bool connected = true;
  const std::vector<Error> returned = sendTexts(std::move(texts));
  for (size_t k = 0; k < ends.size(); ++k) {
    const Error notWritten = k < returned.size() ? returned[k] : Error{};
    // Nothing was written because the client is not connected.
    if (notWritten && link_.notConnected && link_.notConnected(notWritten)) connected = false;
    returnedOne(k, notWritten);
  }
  return connected;
}

// Runs once per send, on the client's send thread or the poller's (so it
// must not block).
void Outbox::sent(int64_t id, const Error& e, bool notWritten, bool freshRecord) {
  bool unrecorded;
  std::string key;
  {
    std::lock_guard<std::mutex> l(mu_);
    unrecorded = unrecorded_.erase(id) > 0;
    if (auto f = inFlight_.find(id); f != inFlight_.end()) key = f->second;
  }
  const bool offline = e && link_.notConnected && link_.notConnected(e);
  if (e && (unrecorded || notWritten) && !offline && !(link_.cannotSucceed && link_.cannotSucceed(e))) {
    // Nothing was sent (its id could not be recorded, the device list did
    // not come, the store did not commit...): the row is handed back and
    // tried again at a later poll, after a delay that grows with each
    // failure. Said once per row, not at every try.
    GatewayStats::Get().OutboxFailed(e);
    auto f = retry_.Failed(id, key, OutboxRetry::Clock::now());
    if (f.first) {
      PrintDiag((unrecorded ? "Error recording outbox message ids:  " : "Error sending message:  ") + e.Message());
      PrintLog(fmt::format("Gagal mengirim pesan {}, dicoba lagi dalam {} detik, lalu dengan jeda yang makin panjang",
                           id, std::chrono::duration_cast<std::chrono::seconds>(f.delay).count()));
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      inFlight_.erase(id);
      // Its record may not have committed: the next try writes one again
      // (nothing was sent under this id).
      if (freshRecord) records_.erase(id);
    }
    unreserve();
  } else if (e) {
    GatewayStats::Get().OutboxFailed(e);
    PrintDiag("Error sending message:  " + e.Message());
    PrintLog("Gagal mengirim pesan");
    // Nothing was written because the client is not connected: hand the row
    // back so that a later poll, once the client is connected again, takes
    // it up. Otherwise (written and then refused or not acknowledged, or a
    // number without WhatsApp) it stays in flight: not tried again in this
    // run.
    if (offline) {
      std::lock_guard<std::mutex> l(mu_);
      inFlight_.erase(id);
    } else {
      park(id);
    }
    unreserve();
  } else {
    GatewayStats::Get().OutboxSent();
    retry_.Forget(id);
    // The deleter takes it; pending_ drops once it is deleted. Only after
    // Stop closed the queue (which waits for the sends first) it cannot.
    if (!deletes_.TryPush(id)) unreserve();
  }
  // Notified under the lock: once sending_ is 0, Stop may return and the
  // outbox be destroyed; nothing of it may be touched after the unlock.
  std::lock_guard<std::mutex> l(mu_);
  --sending_;
  pendingCv_.notify_all();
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
  // The acknowledgements are recorded before the rows go: a crash before
  // the DELETE then costs no second send at the next start.
  if (auto store = link_.records ? link_.records() : nullptr) {
    std::vector<int64_t> unmarked;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (int64_t id : ids) {
        auto it = records_.find(id);
        if (it != records_.end() && !it->second.Acked) unmarked.push_back(id);
      }
    }
    if (Error e = store->MarkOutboxAcked(tessera::Context::Background(), unmarked)) {
      PrintDiag("Error recording outbox acknowledgements:  " + e.Message());
    } else {
      std::lock_guard<std::mutex> l(mu_);
      for (int64_t id : unmarked) records_[id].Acked = true;
    }
  }
  if (ids.size() > 1 && !DeleteDataBatch(*db_, ids)) {
    for (int64_t id : ids) finish(id, true);
    return;
  }
  // One at a time, so that each row that cannot be deleted is reported.
  for (int64_t id : ids) {
    if (DeleteData(*db_, std::to_string(id))) {
      PrintLog("Gagal menghapus pesan");
      GatewayStats::Get().OutboxUndeleted();
      park(id);
      unreserve();
      continue;  // stays in flight: sent once in this run
    }
    finish(id, true);
  }
}

}  // namespace lintas
