// What durability costs the gateway: the real lintas program of this build
// (a child process) against the in-process chat server and a private
// MariaDB, once with its device store in wa.db (SQLite) and once in a
// database of a private PostgreSQL server, each run measuring side by side:
//
//  - store syncs per message: the program runs with sync_shim.so preloaded,
//    which counts every fsync/fdatasync/sync_file_range of wa.db, its -wal,
//    -shm or -journal and of the directory holding it (calls, not bytes;
//    SQLite makes no other kind). On PostgreSQL, whose test server does not
//    sync at all, the count is of the store's committed write transactions
//    instead: the transaction ids the server handed out (a transaction that
//    only reads gets none and makes its server flush nothing at commit);
//    the server holds no other database that writes. Counted for an outbox
//    burst (per row), an inbound burst with automatic replies (per message)
//    and for messages that come one at a time (per message with its reply);
//  - the rates of those bursts beside a plain loop of the same SQL on the
//    same MariaDB (the outbox: insert, select, one delete per row; the
//    inbox: one INSERT per row), run right before and right after the burst
//    and averaged, as the load of a shared machine moves;
//  - on SQLite, the same bursts again with every store sync made 3 ms
//    longer by the shim (a rented cloud volume), as a ratio of the rates;
//  - the latency of an isolated inbound text: from the chat server writing
//    it to the connection until its inbox row is visible in MariaDB;
//  - for each burst, the CPU time the program used and the machine's busy
//    time beside the wall time of the burst: whether the program waited or
//    worked, and whether the machine (which also runs the chat server, its
//    phones and MariaDB) had any to spare.
//
// main prints every figure beside its target at the end (a benchmark
// reports; nothing is asserted). A run whose rows were not all stored or
// delivered exactly once is reported as an error instead.
//
//   LINTAS_BENCH_BURST     rows of a burst (default 1000)
//   LINTAS_BENCH_ISOLATED  isolated messages (default 200)
//   LINTAS_BENCH_DURABLE_DB=1  MariaDB syncs its log at every commit
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_rig.hpp"
#include "support/mariadb/mariadb_server.hpp"
#include "sync_shim.h"
#include "tessera/binary/node.hpp"

namespace {

using namespace std::chrono_literals;
using namespace lintas::bench;
using lintas::DB;
using tessera::Error;
using tessera::Result;

const bool kDurableDb = [] {
  const char* v = std::getenv("LINTAS_BENCH_DURABLE_DB");
  bool on = v && std::string(v) == "1";
  if (on) lintas::testing::UseDurableSharedMariaDb();
  return on;
}();

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  int n = std::atoi(v);
  return n > 0 ? n : def;
}

const int kBurst = envInt("LINTAS_BENCH_BURST", 1000);
const int kIsolated = envInt("LINTAS_BENCH_ISOLATED", 200);
constexpr uint64_t kSlowSyncUs = 3000;

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ---- counting --------------------------------------------------------------

// The file shared with sync_shim.so in the program.
class ShimCounters {
 public:
  static Result<std::unique_ptr<ShimCounters>> Create() {
    char path[] = "/tmp/lintas-syncshim-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return Error::New("mkstemp failed");
    std::unique_ptr<ShimCounters> c(new ShimCounters());
    c->path_ = path;
    if (ftruncate(fd, sizeof(SyncShimShared)) != 0) {
      close(fd);
      return Error::New("ftruncate failed");
    }
    void* p = mmap(nullptr, sizeof(SyncShimShared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return Error::New("mmap failed");
    c->shared_ = static_cast<SyncShimShared*>(p);
    __atomic_store_n(&c->shared_->magic, SYNC_SHIM_MAGIC, __ATOMIC_RELEASE);
    return c;
  }
  ~ShimCounters() {
    if (shared_) munmap(shared_, sizeof(SyncShimShared));
    if (!path_.empty()) unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }
  uint64_t Get(uint64_t SyncShimShared::*field) const { return __atomic_load_n(&(shared_->*field), __ATOMIC_RELAXED); }
  void SetDelayUs(uint64_t us) { __atomic_store_n(&shared_->delay_us, us, __ATOMIC_RELAXED); }

 private:
  ShimCounters() = default;
  std::string path_;
  SyncShimShared* shared_ = nullptr;
};

// The store's count of durable commits: syncs of its files on SQLite,
// transaction ids handed out on PostgreSQL.
using CommitCount = std::function<Result<uint64_t>()>;

class PgConn {
 public:
  static Result<std::unique_ptr<PgConn>> Open(const std::string& uri) {
    std::unique_ptr<PgConn> c(new PgConn());
    c->conn_ = PQconnectdb(uri.c_str());
    if (PQstatus(c->conn_) != CONNECTION_OK) return Error::Format("postgres: {}", PQerrorMessage(c->conn_));
    return c;
  }
  ~PgConn() {
    if (conn_) PQfinish(conn_);
  }
  // The next transaction id the server will hand out. Reading it takes
  // none: a snapshot of a transaction that writes nothing.
  Result<uint64_t> NextXid() {
    PGresult* r = PQexec(conn_, "SELECT pg_snapshot_xmax(pg_current_snapshot())::text");
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
      std::string e = PQerrorMessage(conn_);
      PQclear(r);
      return Error::Format("postgres: {}", e);
    }
    uint64_t v = std::stoull(PQgetvalue(r, 0, 0));
    PQclear(r);
    return v;
  }

 private:
  PgConn() = default;
  PGconn* conn_ = nullptr;
};

// Waits until the count has not moved for quiet (the program's last
// commits of what came before are in); gives it.
Result<uint64_t> settled(const CommitCount& count, std::chrono::milliseconds quiet,
                         std::chrono::seconds timeout = 20s) {
  TRY_ASSIGN(uint64_t last, count());
  auto stableSince = Clock::now();
  const auto until = Clock::now() + timeout;
  const auto step = std::max<std::chrono::milliseconds>(quiet / 5, 2ms);
  while (Clock::now() < until) {
    std::this_thread::sleep_for(step);
    TRY_ASSIGN(uint64_t now, count());
    if (now != last) {
      last = now;
      stableSince = Clock::now();
    } else if (Clock::now() - stableSince >= quiet) {
      return last;
    }
  }
  return Error::New("the store kept committing");
}

// CPU time so far, in seconds: of a process (every thread), and of the
// whole machine (busy, not idle or waiting on a disk).
double processCpu(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // state is field 3; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

double machineBusy() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  unsigned long long v[8] = {};
  in >> cpu;
  for (auto& x : v) in >> x;
  // user nice system idle iowait irq softirq steal
  return double(v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / sysconf(_SC_CLK_TCK);
}

struct CpuUse {
  double program = 0, machine = 0, wall = 0;
};

class CpuClock {
 public:
  explicit CpuClock(pid_t pid) : pid_(pid), p0_(processCpu(pid)), m0_(machineBusy()), t0_(Clock::now()) {}
  CpuUse Stop() const {
    return CpuUse{processCpu(pid_) - p0_, machineBusy() - m0_, Seconds(Clock::now() - t0_)};
  }

 private:
  pid_t pid_;
  double p0_, m0_;
  Clock::time_point t0_;
};

// ---- the figures -------------------------------------------------------------

struct Figures {
  std::string error;
  std::string loadStart, loadEnd;
  double outboxRate = 0, outboxSyncs = 0;
  double inboundRate = 0, inboundSyncs = 0;
  // The raw loops before and after the burst, and their mean.
  double rawOutboxBefore = 0, rawOutboxAfter = 0, rawOutbox = 0;
  double rawInboxBefore = 0, rawInboxAfter = 0, rawInbox = 0;
  double slowOutboxRate = 0, slowInboundRate = 0;  // with the 3 ms syncs
  double slowOutboxSyncs = 0, slowInboundSyncs = 0;
  double isolatedSyncs = 0, p50 = 0, p99 = 0, maxLatency = 0;
  CpuUse outboxCpu, inboundCpu;
  // SQLite only: where the syncs of the whole run went.
  uint64_t dbSyncs = 0, logSyncs = 0, dirSyncs = 0, otherSyncs = 0;
  bool measured = false, slowMeasured = false;
};

std::map<std::string, Figures> g_figures;

enum class Dialect { SQLite, Postgres };

// One run of the program: a rig, its counters, the messages encrypted
// beforehand.
class Run {
 public:
  Run(Dialect d, Figures& f) : dialect_(d), f_(f) {}

  Error Setup() {
    TRY_ASSIGN(shim_, ShimCounters::Create());
    RigOptions o;
    o.postgresStore = dialect_ == Dialect::Postgres;
    o.env["LD_PRELOAD"] = SYNC_SHIM_PATH;
    o.env["LINTAS_SYNCSHIM_FILE"] = shim_->Path();
    o.env["LINTAS_SYNCSHIM_STORE"] = "wa.db";
    TRY_ASSIGN(rig_, StartRig(o, contacts_));
    if (shim_->Get(&SyncShimShared::attached) == 0) return Error::New("sync_shim.so was not loaded into the program");
    terminal_ = rig_->Options().userTerminal;
    if (dialect_ == Dialect::Postgres) {
      TRY_ASSIGN(pg_, PgConn::Open(rig_->DeviceStore()));
      count_ = [this] { return pg_->NextXid(); };
    } else {
      count_ = [this]() -> Result<uint64_t> { return shim_->Get(&SyncShimShared::store_syncs); };
    }
    for (auto& c : contacts_) all_.insert(all_.end(), c.devices.begin(), c.devices.end());
    return warmUp();
  }

  void Measure() {
    f_.loadStart = loadavg();
    auto e = measure();
    f_.loadEnd = loadavg();
    if (e) f_.error = e.Message();
    if (shim_) {
      f_.dbSyncs = shim_->Get(&SyncShimShared::db_syncs);
      f_.logSyncs = shim_->Get(&SyncShimShared::log_syncs);
      f_.dirSyncs = shim_->Get(&SyncShimShared::dir_syncs);
      f_.otherSyncs = shim_->Get(&SyncShimShared::other_syncs);
    }
  }

  int Stop() { return rig_ ? rig_->Stop() : 0; }

 private:
  Error measure() {
    // Encrypted now, in the order they will be sent, so that the sending
    // side costs nothing while the clock runs.
    const bool slow = dialect_ == Dialect::SQLite;
    TRY_ASSIGN(auto burst, encrypt("B", kBurst));
    std::vector<tessera::binary::Node> slowBurst;
    if (slow) {
      TRY_ASSIGN(slowBurst, encrypt("S", kBurst));
    }
    TRY_ASSIGN(auto isolated, encrypt("I", kIsolated));

    TRY_ASSIGN(f_.rawOutboxBefore, RawOutbox(rig_->Db(), kBurst));
    TRY_ASSIGN(auto out, outboxBurst(&f_.outboxCpu));
    f_.outboxRate = out.first;
    f_.outboxSyncs = out.second;
    TRY_ASSIGN(f_.rawOutboxAfter, RawOutbox(rig_->Db(), kBurst));
    f_.rawOutbox = (f_.rawOutboxBefore + f_.rawOutboxAfter) / 2;

    const std::string& jalurharga = rig_->Options().jalurharga;
    TRY_ASSIGN(f_.rawInboxBefore, RawInbox(rig_->Db(), kBurst, jalurharga));
    TRY_ASSIGN(auto in, inboundBurst(burst, &f_.inboundCpu));
    f_.inboundRate = in.first;
    f_.inboundSyncs = in.second;
    TRY_ASSIGN(f_.rawInboxAfter, RawInbox(rig_->Db(), kBurst, jalurharga));
    f_.rawInbox = (f_.rawInboxBefore + f_.rawInboxAfter) / 2;
    f_.measured = true;

    if (slow) {
      shim_->SetDelayUs(kSlowSyncUs);
      auto slowOut = outboxBurst();
      auto slowIn = slowOut.ok() ? inboundBurst(slowBurst) : Result<std::pair<double, double>>(slowOut.error());
      shim_->SetDelayUs(0);
      if (!slowOut.ok()) return Error::Wrap("outbox with slow syncs", slowOut.error());
      if (!slowIn.ok()) return Error::Wrap("inbound with slow syncs", slowIn.error());
      f_.slowOutboxRate = slowOut->first;
      f_.slowOutboxSyncs = slowOut->second;
      f_.slowInboundRate = slowIn->first;
      f_.slowInboundSyncs = slowIn->second;
      f_.slowMeasured = true;
    }
    return isolatedMessages(isolated);
  }

  // One message from every device: sessions on both sides, device lists
  // cached, the replies acked.
  Error warmUp() {
    size_t sentBefore = rig_->Chat().SentIDs().size();
    int warm = 0;
    for (auto* d : all_) {
      if (auto e = rig_->SendText(*d, "halo", fmt::format("W{}", warm++))) return Error::Wrap("warm-up", e);
    }
    stored_ = warm;
    if (!WaitCount(rig_->Db(), "pesanterimacentergt", terminal_, stored_, 60s)) return Error::New("warm-up rows missing");
    return waitReplies(sentBefore + warm, 60s);
  }

  Result<std::vector<tessera::binary::Node>> encrypt(const std::string& prefix, int n) {
    std::vector<tessera::binary::Node> nodes;
    nodes.reserve(n);
    const std::string t = std::to_string(rig_->Now());
    for (int i = 0; i < n; ++i) {
      auto* from = all_[i % all_.size()];
      tessera::proto::Message m;
      m.set_conversation(fmt::format("SAL.{}{}.1234", prefix, i));
      auto enc = from->EncryptFor(GatewayRig::Account(), m, std::nullopt);
      if (!enc.ok()) return Error::Wrap("encrypt", enc.error());
      nodes.push_back(tessera::binary::Node{
          "message",
          {{"from", from->JID()}, {"id", fmt::format("{}{}", prefix, i)}, {"t", t}, {"type", "text"}},
          tessera::binary::Value::Nodes{std::move(*enc)}});
    }
    return nodes;
  }

  Error waitReplies(size_t want, std::chrono::seconds timeout) {
    auto& chat = rig_->Chat();
    auto until = Clock::now() + timeout;
    while (chat.SentIDs().size() < want && Clock::now() < until) std::this_thread::sleep_for(2ms);
    if (chat.SentIDs().size() != want) return Error::Format("{} messages at the server, {} expected", chat.SentIDs().size(), want);
    return {};
  }

  // Until every inbound message is acknowledged to the server.
  Error waitAcked(std::chrono::seconds timeout) {
    auto until = Clock::now() + timeout;
    while (!rig_->Chat().Unacked().empty() && Clock::now() < until) std::this_thread::sleep_for(2ms);
    if (!rig_->Chat().Unacked().empty()) return Error::Format("{} messages not acknowledged", rig_->Chat().Unacked().size());
    return {};
  }

  // A backlog of kBurst rows from its insert until every row is sent,
  // acked and deleted: rows per second and store commits per row.
  Result<std::pair<double, double>> outboxBurst(CpuUse* cpu = nullptr) {
    TRY_ASSIGN(uint64_t c0, settled(count_, 300ms));
    Seen before = SeenBy(*rig_);
    CpuClock clock(rig_->Process().Pid());
    auto t0 = Clock::now();
    TRY(InsertBacklog(rig_->Db(), terminal_, kBurst));
    if (!WaitCount(rig_->Db(), "pesankirimcenterGT", terminal_, 0, 600s)) {
      return Error::Format("{} outbox rows left", CountRows(rig_->Db(), "pesankirimcenterGT", terminal_));
    }
    double rate = kBurst / Seconds(Clock::now() - t0);
    if (cpu) *cpu = clock.Stop();
    if (auto bad = DeliveredOnce(*rig_, before, kBurst); !bad.empty()) return Error::New(bad);
    TRY_ASSIGN(uint64_t c1, settled(count_, 300ms));
    return std::make_pair(rate, double(c1 - c0) / kBurst);
  }

  // The messages from the moment the first is written until every row is
  // stored and every reply reached the server: messages per second and
  // store commits per message (counted until all are acknowledged and the
  // store is quiet).
  Result<std::pair<double, double>> inboundBurst(const std::vector<tessera::binary::Node>& nodes,
                                                 CpuUse* cpu = nullptr) {
    TRY_ASSIGN(uint64_t c0, settled(count_, 300ms));
    CpuClock clock(rig_->Process().Pid());
    auto& chat = rig_->Chat();
    size_t sentBefore = chat.SentIDs().size();
    const int n = static_cast<int>(nodes.size());
    auto t0 = Clock::now();
    for (const auto& node : nodes) {
      if (auto e = chat.Send(node)) return Error::Wrap("send", e);
    }
    stored_ += n;
    if (!WaitCount(rig_->Db(), "pesanterimacentergt", terminal_, stored_, 600s)) {
      return Error::Format("{} of {} rows", CountRows(rig_->Db(), "pesanterimacentergt", terminal_) - (stored_ - n), n);
    }
    TRY(waitReplies(sentBefore + n, 120s));
    double rate = n / Seconds(Clock::now() - t0);
    if (cpu) *cpu = clock.Stop();
    TRY(waitAcked(60s));
    TRY_ASSIGN(uint64_t c1, settled(count_, 300ms));
    return std::make_pair(rate, double(c1 - c0) / n);
  }

  Result<long> lastInboxId() {
    auto r = rig_->Db().Query("SELECT COALESCE(MAX(idpesanterima), 0) FROM pesanterimacentergt");
    if (!r.ok()) return r.error();
    if (r->rows.empty() || !r->rows[0][0]) return Error::New("no MAX(idpesanterima)");
    return std::stol(*r->rows[0][0]);
  }

  // One message at a time, the next once the previous is stored, replied
  // to, acknowledged and the store quiet: the latency from its write on the
  // connection to its row in MariaDB (polled every millisecond), and the
  // store commits of all of them.
  Error isolatedMessages(const std::vector<tessera::binary::Node>& nodes) {
    auto& chat = rig_->Chat();
    TRY_ASSIGN(uint64_t c0, settled(count_, 300ms));
    std::vector<double> ms;
    for (const auto& node : nodes) {
      TRY_ASSIGN(long last, lastInboxId());
      size_t sentBefore = chat.SentIDs().size();
      auto t0 = Clock::now();
      if (auto e = chat.Send(node)) return Error::Wrap("send", e);
      const auto until = t0 + 30s;
      for (;;) {
        TRY_ASSIGN(long now, lastInboxId());
        if (now != last) break;
        if (Clock::now() > until) return Error::New("an isolated message was not stored");
        std::this_thread::sleep_for(1ms);
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      ++stored_;
      TRY(waitReplies(sentBefore + 1, 30s));
      TRY(waitAcked(30s));
      TRY(settled(count_, 30ms));
    }
    TRY_ASSIGN(uint64_t c1, settled(count_, 300ms));
    if (CountRows(rig_->Db(), "pesanterimacentergt", terminal_) != stored_) return Error::New("isolated rows missing or doubled");
    f_.isolatedSyncs = double(c1 - c0) / nodes.size();
    std::sort(ms.begin(), ms.end());
    // Nearest rank: the smallest value that q of the samples do not exceed.
  auto at = [&](double q) {
    size_t rank = static_cast<size_t>(std::ceil(q * ms.size()));
    return ms[std::clamp<size_t>(rank, 1, ms.size()) - 1];
  };
    f_.p50 = at(0.50);
    f_.p99 = at(0.99);
    f_.maxLatency = ms.back();
    return {};
  }

  Dialect dialect_;
  Figures& f_;
  std::unique_ptr<ShimCounters> shim_;
  std::unique_ptr<GatewayRig> rig_;
  std::unique_ptr<PgConn> pg_;
  CommitCount count_;
  std::vector<Contact> contacts_;
  std::vector<fakewa::PeerDevice*> all_;
  std::string terminal_;
  long stored_ = 0;
};

void BM_Durability(benchmark::State& state, Dialect dialect) {
  Figures& f = g_figures[dialect == Dialect::SQLite ? "SQLite" : "PostgreSQL"];
  for (auto _ : state) {
    Run run(dialect, f);
    if (auto e = run.Setup()) {
      f.error = e.Message();
    } else {
      run.Measure();
    }
    if (run.Stop() != 0 && f.error.empty()) f.error = "the program did not exit cleanly";
    if (!f.error.empty()) {
      state.SkipWithError(f.error.c_str());
      break;
    }
    state.SetIterationTime(kBurst / f.inboundRate);
    state.counters["outbox_rows_per_s"] = f.outboxRate;
    state.counters["outbox_raw_ratio"] = f.outboxRate / f.rawOutbox;
    state.counters["outbox_syncs_per_row"] = f.outboxSyncs;
    state.counters["inbound_per_s"] = f.inboundRate;
    state.counters["inbound_raw_ratio"] = f.inboundRate / f.rawInbox;
    state.counters["inbound_syncs_per_msg"] = f.inboundSyncs;
    state.counters["isolated_syncs_per_msg"] = f.isolatedSyncs;
    state.counters["p50_ms"] = f.p50;
    state.counters["p99_ms"] = f.p99;
    if (f.slowMeasured) {
      state.counters["slow_outbox_ratio"] = f.slowOutboxRate / f.outboxRate;
      state.counters["slow_inbound_ratio"] = f.slowInboundRate / f.inboundRate;
    }
  }
}

// ---- the table ---------------------------------------------------------------

std::string num(double v, int prec = 2) { return v > 0 ? fmt::format("{:.{}f}", v, prec) : "-"; }

void printTable() {
  if (g_figures.empty()) return;
  const Figures none;
  auto find = [&](const char* k) -> const Figures& {
    auto it = g_figures.find(k);
    return it == g_figures.end() ? none : it->second;
  };
  const Figures& s = find("SQLite");
  const Figures& p = find("PostgreSQL");
  auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
  auto raw = [](double mean, double before, double after) {
    return mean > 0 ? fmt::format("{:.0f} ({:.0f}/{:.0f})", mean, before, after) : std::string("-");
  };

  std::printf("\nDurability of the device store: bursts of %d rows, %d isolated messages%s\n", kBurst, kIsolated,
              kDurableDb ? ", MariaDB syncing every commit" : "");
  std::printf("Counted on SQLite: syncs of wa.db, its -wal/-shm/-journal and its directory (calls).\n");
  std::printf("Counted on PostgreSQL: the store's committed write transactions (the test server itself does not sync).\n\n");
  std::printf("%-50s %18s %18s   %s\n", "figure", "SQLite", "PostgreSQL", "target");
  auto row = [](const std::string& name, const std::string& a, const std::string& b, const std::string& target) {
    std::printf("%-50s %18s %18s   %s\n", name.c_str(), a.c_str(), b.c_str(), target.c_str());
  };
  row("store syncs/commits per outbox row (burst)", num(s.outboxSyncs), num(p.outboxSyncs), "<= 0.3");
  row("store syncs/commits per inbound msg+reply (burst)", num(s.inboundSyncs), num(p.inboundSyncs), "<= 1");
  row("store syncs/commits per isolated msg+reply", num(s.isolatedSyncs), num(p.isolatedSyncs), "<= 3");
  row("outbox rows/s", num(s.outboxRate, 0), num(p.outboxRate, 0), "");
  row("  raw SQL loop rows/s, mean (before/after)", raw(s.rawOutbox, s.rawOutboxBefore, s.rawOutboxAfter),
      raw(p.rawOutbox, p.rawOutboxBefore, p.rawOutboxAfter), "");
  row("  outbox / raw loop", num(ratio(s.outboxRate, s.rawOutbox)), num(ratio(p.outboxRate, p.rawOutbox)), ">= 0.8");
  row("inbound msgs/s with replies", num(s.inboundRate, 0), num(p.inboundRate, 0), "");
  row("  raw INSERT loop rows/s, mean (before/after)", raw(s.rawInbox, s.rawInboxBefore, s.rawInboxAfter),
      raw(p.rawInbox, p.rawInboxBefore, p.rawInboxAfter), "");
  row("  inbound / raw INSERT loop", num(ratio(s.inboundRate, s.rawInbox)), num(ratio(p.inboundRate, p.rawInbox)),
      ">= 0.5");
  row("outbox rows/s, each store sync +3 ms", num(s.slowOutboxRate, 0), "", "");
  row("  syncs per row then", num(s.slowOutboxSyncs), "", "");
  row("  with delay / without", num(ratio(s.slowOutboxRate, s.outboxRate)), "", ">= 0.7");
  row("inbound msgs/s with replies, each store sync +3 ms", num(s.slowInboundRate, 0), "", "");
  row("  syncs per message then", num(s.slowInboundSyncs), "", "");
  row("  with delay / without", num(ratio(s.slowInboundRate, s.inboundRate)), "", ">= 0.5");
  row("PostgreSQL / SQLite, outbox rate", "", num(ratio(p.outboxRate, s.outboxRate)), ">= 0.5");
  row("PostgreSQL / SQLite, inbound rate", "", num(ratio(p.inboundRate, s.inboundRate)), ">= 0.5");
  row("isolated msg, received to row committed, p50 ms", num(s.p50, 1), num(p.p50, 1), "no worse than before");
  row("  p99 ms", num(s.p99, 1), num(p.p99, 1), "no worse than before");
  row("  max ms", num(s.maxLatency, 1), num(p.maxLatency, 1), "");
  auto cpuLine = [](const char* name, const Figures& f) {
    auto one = [](const char* what, const CpuUse& c) {
      return fmt::format("{}: {:.2f} s, the program {:.2f} s CPU, the machine {:.2f} s CPU busy of {:.2f}", what,
                         c.wall, c.program, c.machine, std::thread::hardware_concurrency() * c.wall);
    };
    if (f.measured) {
      std::printf("%s CPU, %s; %s.\n", name, one("outbox burst", f.outboxCpu).c_str(),
                  one("inbound burst", f.inboundCpu).c_str());
    }
  };
  std::printf("\n");
  cpuLine("SQLite", s);
  cpuLine("PostgreSQL", p);
  if (s.measured) {
    std::printf("\nSQLite syncs of the whole run: %llu of the -wal/-journal, %llu of wa.db, %llu of the directory; "
                "%llu of other files.\n",
                (unsigned long long)s.logSyncs, (unsigned long long)s.dbSyncs, (unsigned long long)s.dirSyncs,
                (unsigned long long)s.otherSyncs);
  }
  for (const char* name : {"SQLite", "PostgreSQL"}) {
    auto it = g_figures.find(name);
    if (it == g_figures.end()) continue;
    const Figures& f = it->second;
    std::printf("%s: load average %s at the start, %s at the end%s%s\n", name, f.loadStart.c_str(),
                f.loadEnd.c_str(), f.error.empty() ? "" : "; FAILED: ", f.error.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("Durability/SQLite", BM_Durability, Dialect::SQLite)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Durability/PostgreSQL", BM_Durability, Dialect::Postgres)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printTable();
  return 0;
}
