/*
 * Gathers what the gateway's workers report into one shared object and renders it as a status
 * block or a stall message. The reporting methods lock mu_, call rollDay before they touch a day
 * count, and note errors through errorLocked. Snapshot first asks the live source under liveMu_,
 * then copies the rest under mu_; FormatStatus turns that copy into text without a lock. Times
 * shown to people come from the system clock, while Stalled relies on steady_clock stamps left by
 * OutboxRead, InboxQueued and SetWhatsApp.
 */
#include "libs/gateway_stats.hpp"

#include <fmt/format.h>
#include <time.h>

namespace lintas {

namespace {

std::tm localTm(StatsClock::time_point t) {
  std::time_t tt = StatsClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// tm_yday counts from 0 and stays below 1000, so keys of different years never meet: 1 February
// 2024 gives 2024 * 1000 + 31 = 2024031.
int dayKeyOf(StatsClock::time_point t) {
  std::tm tm = localTm(t);
  return (tm.tm_year + 1900) * 1000 + tm.tm_yday;
}

std::string stamp(StatsClock::time_point t) {
  std::tm tm = localTm(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Only the time of day when t is on the day of now.
std::string when(StatsClock::time_point t, StatsClock::time_point now) {
  // The stamp starts with ten characters of date and a space, so the time begins at index 11:
  // "2024-02-01 08:05:09" is cut to "08:05:09".
  std::string s = stamp(t);
  return dayKeyOf(t) == dayKeyOf(now) ? s.substr(11) : s;
}

}  // namespace

GatewayStats& GatewayStats::Get() {
  static GatewayStats s;
  return s;
}

// No timer runs at midnight: the first call on a new day clears the counts, so this must come
// before a count is changed or read, which is why Snapshot calls it too. The test is for a
// different day, not a later one, so a clock set back across midnight also clears them.
void GatewayStats::rollDay(StatsClock::time_point now) {
  int key = dayKeyOf(now);
  if (key == dayKey_) return;
  dayKey_ = key;
  today_ = DayCounts{};
}

// The caller must already hold mu_; it is not locked here because std::mutex is not recursive.
void GatewayStats::errorLocked(const std::string& what, StatsClock::time_point now) {
  lastError_ = what;
  lastErrorAt_ = now;
}

void GatewayStats::InboxStored() {
  std::lock_guard<std::mutex> l(mu_);
  auto now = StatsClock::now();
  rollDay(now);
  ++today_.inboxStored;
  irsReachable_ = true;
  irsCheckedAt_ = now;
}

void GatewayStats::InboxFailed(const tessera::Error& e) {
  std::lock_guard<std::mutex> l(mu_);
  auto now = StatsClock::now();
  rollDay(now);
  ++today_.inboxFailed;
  irsReachable_ = false;
  irsCheckedAt_ = irsErrorAt_ = now;
  irsError_ = e.Message();
  errorLocked("menyimpan pesan masuk: " + e.Message(), now);
}

void GatewayStats::ReplyDone(const tessera::Error& e) {
  std::lock_guard<std::mutex> l(mu_);
  auto now = StatsClock::now();
  rollDay(now);
  if (!e) {
    ++today_.repliesSent;
    return;
  }
  ++today_.repliesFailed;
  errorLocked("mengirim balasan: " + e.Message(), now);
}

void GatewayStats::OutboxSent() {
  std::lock_guard<std::mutex> l(mu_);
  rollDay(StatsClock::now());
  ++today_.outboxSent;
}

void GatewayStats::OutboxFailed(const tessera::Error& e) {
  std::lock_guard<std::mutex> l(mu_);
  auto now = StatsClock::now();
  rollDay(now);
  ++today_.outboxFailed;
  errorLocked("mengirim pesan outbox: " + e.Message(), now);
}

void GatewayStats::OutboxUndeleted() {
  std::lock_guard<std::mutex> l(mu_);
  auto now = StatsClock::now();
  rollDay(now);
  ++today_.outboxUndeleted;
  errorLocked("menghapus pesan outbox", now);
}

void GatewayStats::OutboxRead(const tessera::Error& e) {
  std::lock_guard<std::mutex> l(mu_);
  auto now = StatsClock::now();
  rollDay(now);
  outboxStarted_ = true;
  // Stamped whatever the outcome: a failed read still shows that the poller is running, so Stalled
  // does not take a database that is down for a stuck poller.
  outboxReadAt_ = std::chrono::steady_clock::now();
  irsReachable_ = !e;
  irsCheckedAt_ = now;
  if (!e) return;
  ++today_.outboxReadFailed;
  // A database that is down fails every poll: the error is kept once per
  // text, with the time it first came.
  if (irsError_ != e.Message()) {
    irsError_ = e.Message();
    irsErrorAt_ = now;
  }
  // The comparison is with the latest error of any kind. If a failed send was recorded in between,
  // the same read error gets a new time here, while irsErrorAt_ keeps its old one.
  if (lastError_ != "membaca outbox: " + e.Message()) errorLocked("membaca outbox: " + e.Message(), now);
}

void GatewayStats::OutboxWaitingTurn(int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  outboxWaitingTurn_ = n;
}

void GatewayStats::OutboxPending(int64_t delta) {
  std::lock_guard<std::mutex> l(mu_);
  outboxStarted_ = true;
  outboxPending_ += delta;
}

void GatewayStats::InboxQueued(int64_t delta) {
  std::lock_guard<std::mutex> l(mu_);
  // Must run before the sum changes, since it asks whether the queue was empty. Rows added to a
  // waiting queue leave the stamp alone, or steady arrivals would hide a stuck writer: +1 on an
  // empty queue stamps, another +1 does not, -2 does.
  if (delta < 0 || inboxQueued_ <= 0) inboxProgressAt_ = std::chrono::steady_clock::now();
  inboxQueued_ += delta;
}

void GatewayStats::IrsContact(const tessera::Error& e) {
  std::lock_guard<std::mutex> l(mu_);
  auto now = StatsClock::now();
  irsReachable_ = !e;
  irsCheckedAt_ = now;
  if (!e) return;
  irsError_ = e.Message();
  irsErrorAt_ = now;
  errorLocked("database IRS: " + e.Message(), now);
}

void GatewayStats::SetWhatsApp(WaState s) {
  std::lock_guard<std::mutex> l(mu_);
  // A repeated state returns before the stamps are set, so a second Connected restarts neither
  // waSince_ nor the time Stalled allows after a connect.
  if (s == wa_ && s != WaState::WaitingForScan) return;  // a new code starts a new wait
  if (s == WaState::Connected) connectedAt_ = std::chrono::steady_clock::now();
  wa_ = s;
  waSince_ = StatsClock::now();
}

void GatewayStats::Disconnected() {
  std::lock_guard<std::mutex> l(mu_);
  // Only an established connection can be lost: a late event does not overwrite LoggedOut or
  // WaitingForScan.
  if (wa_ != WaState::Connected) return;
  wa_ = WaState::Reconnecting;
  waSince_ = StatsClock::now();
}

void GatewayStats::RecordError(const std::string& what) {
  std::lock_guard<std::mutex> l(mu_);
  errorLocked(what, StatsClock::now());
}

void GatewayStats::SetDeviceStore(std::string shown) {
  std::lock_guard<std::mutex> l(mu_);
  deviceStore_ = std::move(shown);
}

// The source runs with liveMu_ held, so it must not itself call SetLiveSource or Snapshot.
void GatewayStats::SetLiveSource(std::function<Live()> source) {
  std::lock_guard<std::mutex> l(liveMu_);
  live_ = std::move(source);
}

StatusSnapshot GatewayStats::Snapshot() {
  std::optional<Live> live;
  {
    std::lock_guard<std::mutex> l(liveMu_);
    if (live_) live = live_();
  }
  std::lock_guard<std::mutex> l(mu_);
  StatusSnapshot s;
  s.now = StatsClock::now();
  rollDay(s.now);
  s.version = kLintasVersion;
  s.wa = wa_;
  s.waSince = waSince_;
  s.irsReachable = irsReachable_;
  s.irsCheckedAt = irsCheckedAt_;
  s.irsError = irsError_;
  s.irsErrorAt = irsErrorAt_;
  s.deviceStore = deviceStore_;
  s.today = today_;
  s.outboxInFlight = outboxStarted_ ? outboxPending_ : -1;
  s.inboxQueued = inboxQueued_;
  s.outboxWaitingTurn = outboxWaitingTurn_;
  s.lastError = lastError_;
  s.lastErrorAt = lastErrorAt_;
  if (live) {
    s.account = std::move(live->account);
    s.pushName = std::move(live->pushName);
    s.sendsAwaitingAck = live->sendsAwaitingAck;
    // The Disconnected event comes on a task of its own; the connection
    // itself is the truth for "connected".
    if (s.wa == WaState::Connected && !live->connected) s.wa = WaState::Reconnecting;
  }
  return s;
}

// After a reconnect the last read is old only because the poller had to pause, so the connection
// must be older than the bound as well. With a bound of 60 seconds, a last read 300 seconds ago
// and a connection 10 seconds old, nothing is reported; if the connection reaches 61 seconds with
// still no read, it is. Until the first read there is no stamp and the poller is not judged.
std::string GatewayStats::Stalled(std::chrono::steady_clock::duration outboxBound,
                                  std::chrono::steady_clock::duration inboxBound) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> l(mu_);
  std::string out;
  // The poller reads only while connected; a poll waits at most for the
  // database's time-outs and for room among the sends in flight.
  if (outboxReadAt_ && wa_ == WaState::Connected && now - connectedAt_ > outboxBound &&
      now - *outboxReadAt_ > outboxBound) {
    out = fmt::format("pembaca outbox tidak membaca selama {} detik",
                      duration_cast<seconds>(now - *outboxReadAt_).count());
  }
  // An old stamp alone proves nothing, since a writer with an empty queue has no progress to make.
  if (inboxQueued_ > 0 && now - inboxProgressAt_ > inboxBound) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} pesan masuk tertahan, penulis inbox diam selama {} detik", inboxQueued_,
                       duration_cast<seconds>(now - inboxProgressAt_).count());
  }
  return out;
}

void GatewayStats::Reset() {
  std::lock_guard<std::mutex> l(mu_);
  today_ = {};
  dayKey_ = -1;
  wa_ = WaState::NotStarted;
  waSince_ = {};
  irsReachable_.reset();
  irsCheckedAt_ = irsErrorAt_ = {};
  irsError_.clear();
  deviceStore_.clear();
  outboxPending_ = inboxQueued_ = 0;
  outboxWaitingTurn_ = -1;
  outboxStarted_ = false;
  lastError_.clear();
  lastErrorAt_ = {};
  outboxReadAt_.reset();
  inboxProgressAt_ = connectedAt_ = {};
  std::lock_guard<std::mutex> ll(liveMu_);
  live_ = nullptr;
}

std::string FormatStatus(const StatusSnapshot& s) {
  auto since = [&](const char* what) { return fmt::format("{} sejak {}", what, stamp(s.waSince)); };
  std::string wa;
  switch (s.wa) {
    case WaState::NotStarted: wa = "tidak dijalankan"; break;
    case WaState::Connecting: wa = since("menghubungkan"); break;
    case WaState::WaitingForScan: wa = since("menunggu scan QR code (qr.png)"); break;
    case WaState::Connected: wa = since("terhubung"); break;
    case WaState::Reconnecting: wa = since("terputus, menyambung ulang"); break;
    case WaState::LoggedOut: wa = since("logout"); break;
  }
  std::string number = s.account.empty() ? "belum ditautkan" : s.account;
  if (!s.pushName.empty()) number += " (" + s.pushName + ")";

  std::string irs;
  // Tests whether the optional holds a value at all; a held false goes to the else branch and
  // prints "tidak terhubung".
  if (!s.irsReachable) irs = "belum dihubungi";
  else irs = fmt::format("{} (dicek {})", *s.irsReachable ? "terhubung" : "tidak terhubung", when(s.irsCheckedAt, s.now));
  // Shown even when the database answers again, because a success does not clear irsError_:
  // "terhubung (dicek 10:00:05); error terakhir 09:58:00: ...".
  if (!s.irsError.empty()) irs += fmt::format("; error terakhir {}: {}", when(s.irsErrorAt, s.now), s.irsError);

  const DayCounts& c = s.today;
  std::string out = fmt::format("[Lintas] Status {}\n", stamp(s.now));
  out += fmt::format("  Versi          : {}\n", s.version);
  out += fmt::format("  WhatsApp       : {}\n", wa);
  out += fmt::format("  Nomor          : {}\n", number);
  out += fmt::format("  Database IRS   : {}\n", irs);
  out += fmt::format("  Device store   : {}\n", s.deviceStore.empty() ? "-" : s.deviceStore);
  out += fmt::format("  Hari ini       : {} pesan masuk disimpan, {} balasan otomatis terkirim, "
                     "{} pesan outbox terkirim\n",
                     c.inboxStored, c.repliesSent, c.outboxSent);
  out += fmt::format("  Gagal hari ini : {} simpan pesan masuk, {} kirim balasan, {} kirim outbox, "
                     "{} hapus outbox, {} baca outbox\n",
                     c.inboxFailed, c.repliesFailed, c.outboxFailed, c.outboxUndeleted, c.outboxReadFailed);
  // A negative count stands for "nothing to count" and prints as "-", so that it differs from a
  // real 0.
  auto count = [](int64_t n) { return n < 0 ? std::string("-") : std::to_string(n); };
  out += fmt::format("  Dalam proses   : {} baris outbox, {} pesan masuk antre, {} kiriman menunggu ack\n",
                     count(s.outboxInFlight), s.inboxQueued, count(s.sendsAwaitingAck));
  if (s.outboxWaitingTurn >= 0) {
    out += fmt::format("  Antrian outbox : {} baris menunggu giliran (LINTAS_SEND_RATE)\n", s.outboxWaitingTurn);
  }
  out += fmt::format("  Error terakhir : {}\n",
                     s.lastError.empty() ? std::string("-") : stamp(s.lastErrorAt) + " " + s.lastError);
  return out;
}

}  // namespace lintas
