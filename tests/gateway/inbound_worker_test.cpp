// The inbound handler's insert worker and reply sender against a real
// MariaDB; replies are recorded instead of sent.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "database/db.hpp"
#include "database/irs.hpp"
#include "libs/inbound_worker.hpp"
#include "libs/inbox_row.hpp"
#include "support/mariadb/mariadb_server.hpp"

namespace lintas {
namespace {

namespace types = tessera::types;
using namespace std::chrono_literals;

struct Sent {
  std::string to, text;
  bool operator==(const Sent&) const = default;
};

using tessera::store::InboundRecord;

// The device store's records of received messages, in memory.
struct FakeRecords : tessera::store::MessageRecordStore {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, InboundRecord> recs;
  std::vector<tessera::store::SentText> texts;
  std::atomic<bool> failPuts{false};  // the store cannot be written
  std::atomic<bool> failTexts{false};  // sent texts cannot be written

  tessera::Result<std::optional<InboundRecord>> GetInboundRecord(const tessera::Context&, const std::string& sender,
                                                                 const std::string& id) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = recs.find({sender, id});
    if (it == recs.end()) return std::optional<InboundRecord>();
    return std::optional<InboundRecord>(it->second);
  }
  tessera::Error PutInboundRecords(const tessera::Context&, const std::vector<InboundRecord>& in) override {
    if (failPuts) return tessera::Error::New("disk I/O error");
    std::lock_guard<std::mutex> l(mu);
    for (const auto& r : in) recs[{r.Sender, r.MessageID}] = r;
    return {};
  }
  tessera::Error PruneInboundRecords(const tessera::Context&, tessera::store::TimePoint, size_t) override {
    return {};
  }
  tessera::Error PutSentTexts(const tessera::Context&, const std::vector<tessera::store::SentText>& in) override {
    if (failTexts) return tessera::Error::New("disk I/O error");
    std::lock_guard<std::mutex> l(mu);
    texts.insert(texts.end(), in.begin(), in.end());
    return {};
  }
  tessera::Result<std::optional<tessera::store::SentText>> GetSentText(const tessera::Context&,
                                                                       const std::string&) override {
    return std::optional<tessera::store::SentText>();
  }
  std::optional<InboundRecord::State> State(const std::string& sender, const std::string& id) {
    std::lock_guard<std::mutex> l(mu);
    auto it = recs.find({sender, id});
    if (it == recs.end()) return std::nullopt;
    return it->second.Status;
  }
};

// A message's acknowledgement that counts how often it was sent.
struct AckProbe {
  std::atomic<int> sent{0};
  std::shared_ptr<tessera::events::MessageAck> Make() {
    auto a = std::make_shared<tessera::events::MessageAck>();
    a->Release = [this] { ++sent; };
    return a;
  }
};

class InboundWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    srv_ = testing::SharedMariaDb(&err);
    ASSERT_NE(srv_, nullptr) << err;
    name_ = testing::UniqueDatabaseName("inworker");
    ASSERT_FALSE(srv_->CreateIrsDatabase(name_));
    auto db = DB::Open(srv_->DsnFor(name_));
    ASSERT_TRUE(db.ok());
    db_ = *db;
  }
  void TearDown() override {
    worker_.reset();
    if (db_) db_->Close();
  }

  void Start(InboundOptions opts = {}, std::shared_ptr<DB> db = nullptr,
             std::shared_ptr<RecentMessages> recent = nullptr) {
    worker_ = std::make_unique<InboundWorker>(
        db ? db : db_, "lintas",
        [this](const types::JID& to, const std::string& text, const std::string&,
               std::function<void(tessera::Error)> done) {
          {
            std::lock_guard<std::mutex> l(mu_);
            sent_.push_back(Sent{to.User, text});
            if (holdReplies_) {
              pendingDone_.push_back(std::move(done));
              return;
            }
          }
          done(replyError_);
        },
        opts, [this] { return records_; }, std::move(recent));
  }
  // Replies kept unanswered until ReleaseReplies.
  void HoldReplies() {
    std::lock_guard<std::mutex> l(mu_);
    holdReplies_ = true;
  }
  void ReleaseReplies() {
    std::vector<std::function<void(tessera::Error)>> dones;
    {
      std::lock_guard<std::mutex> l(mu_);
      holdReplies_ = false;
      dones.swap(pendingDone_);
    }
    for (auto& d : dones) d(replyError_);
  }

  // A message from user with the values the handler would give it.
  static InboundRow Row(const std::string& user, const std::string& id, const std::string& isi) {
    std::string waktu = WaktuTerima(std::chrono::system_clock::now());
    std::string nomor = NomorPengirim(user);
    return InboundRow{types::NewJID(user, types::DefaultUserServer), user, id, waktu, nomor, isi,
                      DigestInput(nomor, waktu, isi, "JALUR-1")};
  }

  bool Submit(const std::string& user, const std::string& id, const std::string& isi,
              const std::string& reply = "Diproses", std::shared_ptr<tessera::events::MessageAck> ack = nullptr) {
    InboundRow row = Row(user, id, isi);
    row.ack = std::move(ack);
    return worker_->Submit(std::move(row), reply);
  }

  // (pengirim, pesan) of every inbox row in id order, and whether each
  // row's digest is the one its own values give.
  std::vector<std::pair<std::string, std::string>> Rows(bool* digestsOk = nullptr) {
    auto r = db_->Query(
        "SELECT pengirim, pesan, kode = md5(sha1(CONCAT(pengirim, DATE_FORMAT(tgl_entri, '%Y/%m/%d %H:%i:%s'), "
        "pesan, 'JALUR-1'))) FROM pesanterimacentergt ORDER BY idpesanterima");
    EXPECT_TRUE(r.ok()) << r.error().Message();
    std::vector<std::pair<std::string, std::string>> out;
    if (digestsOk) *digestsOk = true;
    if (!r.ok()) return out;
    for (auto& row : r->rows) {
      out.emplace_back(*row[0], *row[1]);
      if (digestsOk && *row[2] != "1") *digestsOk = false;
    }
    return out;
  }

  std::vector<Sent> SentCopy() {
    std::lock_guard<std::mutex> l(mu_);
    return sent_;
  }

  // A connection holding a lock on the inbox table: every insert waits
  // until it runs UNLOCK TABLES (with a READ lock, reads go on meanwhile). A
  // pool of one keeps the connection that took the lock.
  std::shared_ptr<DB> Locker(const std::string& mode = "WRITE") {
    auto locker = DB::Open(srv_->DsnFor(name_), DBOptions{.maxOpen = 1, .maxIdle = 1});
    EXPECT_TRUE(locker.ok());
    if (!locker.ok()) return nullptr;
    EXPECT_FALSE((*locker)->Exec("LOCK TABLES pesanterimacentergt " + mode));
    return *locker;
  }

  // Waits (up to 20 s) until a connection other than the one of id other
  // runs an inbox INSERT in this test's database; gives its id.
  std::optional<std::string> WaitInsert(const std::string& other = {}) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      auto p = db_->Query(
          "SELECT ID FROM information_schema.PROCESSLIST WHERE DB=? AND INFO LIKE 'INSERT INTO pesanterimacentergt%' "
          "AND ID<>?",
          {name_, other.empty() ? "0" : other});
      EXPECT_TRUE(p.ok()) << p.error().Message();
      if (!p.ok()) return std::nullopt;
      if (!p->rows.empty()) return *p->rows[0][0];
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  testing::MariaDbServer* srv_ = nullptr;
  std::string name_;
  std::shared_ptr<DB> db_;
  std::shared_ptr<FakeRecords> records_ = std::make_shared<FakeRecords>();
  std::mutex mu_;
  std::vector<Sent> sent_;
  bool holdReplies_ = false;
  tessera::Error replyError_;  // what every reply's send ends with
  std::vector<std::function<void(tessera::Error)>> pendingDone_;
  std::unique_ptr<InboundWorker> worker_;
};

// The inbox table locked by another connection while messages arrive:
// the rows queue up behind the first statement and are then written
// together, still in arrival order, each with its own digest.
TEST_F(InboundWorkerTest, QueuedRowsShareAStatementInArrivalOrder) {
  // One connection, so its own statement counter tells how many INSERTs ran.
  auto wdb = DB::Open(srv_->DsnFor(name_), DBOptions{.maxOpen = 1, .maxIdle = 1});
  ASSERT_TRUE(wdb.ok());
  Start({}, *wdb);
  auto locker = Locker();
  ASSERT_NE(locker, nullptr);
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(Submit(fmt::format("62812{:04d}", i % 7), fmt::format("M{}", i), fmt::format("isi {}", i)));
  }
  ASSERT_FALSE(locker->Exec("UNLOCK TABLES"));
  worker_->WaitIdle();
  bool digestsOk = false;
  auto rows = Rows(&digestsOk);
  ASSERT_EQ(rows.size(), 60u);
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(rows[i].first, fmt::format("0812{:04d}", i % 7)) << i;
    EXPECT_EQ(rows[i].second, fmt::format("isi {}", i)) << i;
  }
  EXPECT_TRUE(digestsOk);
  auto n = (*wdb)->Query("SHOW SESSION STATUS LIKE 'Com_insert'");
  ASSERT_TRUE(n.ok());
  EXPECT_LE(std::stol(*n->rows[0][1]), 3);
  auto sent = SentCopy();
  ASSERT_EQ(sent.size(), 60u);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(sent[i].to, fmt::format("62812{:04d}", i % 7)) << i;
  worker_.reset();
  (*wdb)->Close();
  locker->Close();
}

// A row the table refuses (a sender longer than its column) among rows
// that queued up together: only its sender hears of it, after its
// automatic reply; the other rows are stored once each. On a table
// without transactions a failing multi-row statement would keep the rows
// before the bad one, so there they are written one by one.
TEST_F(InboundWorkerTest, OneBadRowAmongQueuedRowsFailsAlone) {
  for (const char* engine : {"InnoDB", "MyISAM"}) {
    SCOPED_TRACE(engine);
    ASSERT_FALSE(db_->Exec("DELETE FROM pesanterimacentergt"));
    ASSERT_FALSE(db_->Exec(fmt::format("ALTER TABLE pesanterimacentergt ENGINE={}", engine)));
    {
      std::lock_guard<std::mutex> l(mu_);
      sent_.clear();
    }
    Start();
    auto locker = Locker();
    ASSERT_NE(locker, nullptr);
    const std::string bad(70, '6');
    ASSERT_TRUE(Submit("6281000", "A", "first"));
    ASSERT_TRUE(Submit("6281001", "B", "second"));
    ASSERT_TRUE(Submit(bad, "C", "too long a sender"));
    ASSERT_TRUE(Submit("6281003", "D", "fourth"));
    ASSERT_FALSE(locker->Exec("UNLOCK TABLES"));
    worker_->WaitIdle();
    std::vector<std::pair<std::string, std::string>> want = {
        {"081000", "first"}, {"081001", "second"}, {"081003", "fourth"}};
    EXPECT_EQ(Rows(), want);
    auto sent = SentCopy();
    std::vector<std::string> toBad;
    for (const auto& s : sent) {
      if (s.to == bad) toBad.push_back(s.text);
      else EXPECT_EQ(s.text, "Diproses") << s.to;
    }
    EXPECT_EQ(toBad, (std::vector<std::string>{"Diproses", "Gagal mengirim pesan"}));
    EXPECT_EQ(sent.size(), 5u);
    // Recorded as answered (never stored later), the others as stored.
    EXPECT_EQ(records_->State(bad, "C"), InboundRecord::Failed);
    EXPECT_EQ(records_->State("6281001", "B"), InboundRecord::Stored);
    worker_.reset();
    locker->Close();
  }
}

// The database stalls (a lock held on the inbox table): the queue fills,
// Submit waits instead of growing it, and every row arrives once the
// table is free again.
TEST_F(InboundWorkerTest, StalledDatabaseHoldsTheSenderBackAndLosesNothing) {
  InboundOptions o;
  o.rowCapacity = 4;
  o.maxBatch = 2;
  Start(o);
  auto locker = Locker();
  ASSERT_NE(locker, nullptr);

  std::atomic<int> submitted{0};
  std::thread producer([&] {
    for (int i = 0; i < 20; ++i) {
      if (Submit("6281234", fmt::format("P{}", i), fmt::format("{}", i), "")) ++submitted;
    }
  });
  // One row in the stalled statement, at most two taken for the next and
  // four queued: the producer cannot get further than that.
  std::this_thread::sleep_for(300ms);
  int stuck = submitted.load();
  EXPECT_GE(stuck, 4);
  EXPECT_LE(stuck, 7);
  ASSERT_FALSE(locker->Exec("UNLOCK TABLES"));
  producer.join();
  EXPECT_EQ(submitted.load(), 20);
  worker_->WaitIdle();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(rows[i].second, std::to_string(i));
  EXPECT_TRUE(SentCopy().empty());  // no reply configured, nothing failed
  locker->Close();
}

// Stopping writes what is queued before it returns (the database is closed
// only after), and refuses what comes later.
TEST_F(InboundWorkerTest, StopWritesTheQueuedRowsFirst) {
  Start();
  auto locker = Locker();
  ASSERT_NE(locker, nullptr);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Submit("6281234", fmt::format("S{}", i), std::to_string(i), ""));
  std::thread unlock([&] {
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(locker->Exec("UNLOCK TABLES"));
  });
  worker_->Stop();
  db_->Close();  // as the program does right after
  unlock.join();
  auto check = DB::Open(srv_->DsnFor(name_));
  ASSERT_TRUE(check.ok());
  auto n = (*check)->Query("SELECT COUNT(*) FROM pesanterimacentergt");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n->rows[0][0], "10");
  EXPECT_FALSE(worker_->Submit(Row("6281234", "late", "x"), "Diproses"));
  EXPECT_TRUE(SentCopy().empty());
  (*check)->Close();
  locker->Close();
}

// The database gone: every row is answered as failed, each after its own
// automatic reply, and recorded so: a copy delivered again is not stored.
TEST_F(InboundWorkerTest, ClosedDatabaseAnswersEveryRowAfterItsReply) {
  auto broken = DB::Open(srv_->DsnFor(name_));
  ASSERT_TRUE(broken.ok());
  (*broken)->Close();
  Start({}, *broken);
  for (const char* user : {"6281", "6282", "6283"}) ASSERT_TRUE(Submit(user, "X", "hi"));
  worker_->WaitIdle();
  auto sent = SentCopy();
  ASSERT_EQ(sent.size(), 6u);
  for (const char* user : {"6281", "6282", "6283"}) {
    std::vector<std::string> texts;
    for (const auto& s : sent) {
      if (s.to == user) texts.push_back(s.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Diproses", "Gagal mengirim pesan"})) << user;
    EXPECT_EQ(records_->State(user, "X"), InboundRecord::Failed) << user;
  }
}


// A message is acknowledged only once its row is committed, or, when it
// failed, once the failure reply has left; a copy delivered again while the
// first is being handled waits for the same moment.
TEST_F(InboundWorkerTest, AcknowledgementWaitsForTheRowOrTheFailureReply) {
  Start();
  AckProbe first, copy, failing;
  {
    auto locker = Locker();
    ASSERT_NE(locker, nullptr);
    ASSERT_TRUE(Submit("6281", "A", "isi", "Diproses", first.Make()));
    EXPECT_TRUE(worker_->JoinInFlight("6281", "A", copy.Make()));
    EXPECT_FALSE(worker_->JoinInFlight("6281", "B", nullptr));  // not being handled
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(first.sent, 0);
    EXPECT_EQ(copy.sent, 0);
    EXPECT_EQ(records_->State("6281", "A"), InboundRecord::Pending);  // recorded before the write
    ASSERT_FALSE(locker->Exec("UNLOCK TABLES"));
    locker->Close();
  }
  worker_->WaitIdle();
  EXPECT_EQ(first.sent, 1);
  EXPECT_EQ(copy.sent, 1);
  EXPECT_EQ(records_->State("6281", "A"), InboundRecord::Stored);
  EXPECT_EQ(Rows().size(), 1u);

  // A row that cannot be written: the ack waits for the failure reply.
  HoldReplies();
  ASSERT_TRUE(Submit(std::string(70, '7'), "F", "isi", "", failing.Make()));
  auto until = std::chrono::steady_clock::now() + 10s;
  while (SentCopy().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(SentCopy().back().text, "Gagal mengirim pesan");
  EXPECT_EQ(records_->State(std::string(70, '7'), "F"), InboundRecord::Failed);
  EXPECT_EQ(failing.sent, 0);
  ReleaseReplies();
  worker_->WaitIdle();
  EXPECT_EQ(failing.sent, 1);
}

// A message recorded Pending by a run that died may or may not have its
// row: it is looked for first, and written (with the receipt time of the
// first run) only when it is not there.
TEST_F(InboundWorkerTest, PendingFromADeadRunIsWrittenOnlyWhenMissing) {
  Start();
  InboundRow there = Row("6281", "P1", "sudah ada");
  ASSERT_FALSE(InsertPesanTerima(*db_, there.waktu, "lintas", there.pengirim, there.isi, there.digestInput));
  InboundRow missing = Row("6282", "P2", "belum ada");
  missing.waktu = "2026/01/02 03:04:05";
  missing.digestInput = DigestInput(missing.pengirim, missing.waktu, missing.isi, "JALUR-1");
  AckProbe a1, a2;
  for (auto* r : {&there, &missing}) {
    r->mayExist = true;
    records_->PutInboundRecords(tessera::Context::Background(),
                                {InboundRecord{r->senderUser, r->messageId, InboundRecord::Pending, r->waktu, {}}});
  }
  there.ack = a1.Make();
  missing.ack = a2.Make();
  ASSERT_TRUE(worker_->Submit(std::move(there), ""));
  ASSERT_TRUE(worker_->Submit(std::move(missing), ""));
  worker_->WaitIdle();
  bool digestsOk = false;
  std::vector<std::pair<std::string, std::string>> want = {{"081", "sudah ada"}, {"082", "belum ada"}};
  EXPECT_EQ(Rows(&digestsOk), want);
  EXPECT_TRUE(digestsOk);
  auto kept = db_->Query("SELECT DATE_FORMAT(tgl_entri, '%Y/%m/%d %H:%i:%s') FROM pesanterimacentergt WHERE pengirim='082'");
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->rows.size(), 1u);
  EXPECT_EQ(*kept->rows[0][0], "2026/01/02 03:04:05");
  EXPECT_EQ(records_->State("6281", "P1"), InboundRecord::Stored);
  EXPECT_EQ(records_->State("6282", "P2"), InboundRecord::Stored);
  EXPECT_EQ(a1.sent + a2.sent, 2);
}

// Once the worker stops taking rows, a message handed to it is never
// acknowledged: the server delivers it again to the next run.
TEST_F(InboundWorkerTest, RowRefusedAtStopIsNotAcknowledged) {
  Start();
  worker_->StopInserts();
  AckProbe refused;
  EXPECT_FALSE(Submit("6281", "S", "terlambat", "", refused.Make()));
  worker_.reset();
  EXPECT_EQ(refused.sent, 0);
  EXPECT_FALSE(records_->State("6281", "S"));
}

// The device store cannot record a message before its row is written: no
// row, no reply, no acknowledgement, and the message is forgotten as seen,
// so the copy the server delivers again is taken as new and stored once.
TEST_F(InboundWorkerTest, UnrecordedMessageGetsNoRowAndComesAgain) {
  auto recent = std::make_shared<RecentMessages>();
  Start({}, nullptr, recent);
  records_->failPuts = true;
  AckProbe first;
  ASSERT_TRUE(recent->Add("6281", "R"));
  ASSERT_TRUE(Submit("6281", "R", "isi", "", first.Make()));
  worker_->WaitIdle();
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(SentCopy().empty());
  EXPECT_EQ(first.sent, 0);
  EXPECT_TRUE(recent->Add("6281", "R"));  // the copy delivered again is new

  records_->failPuts = false;
  AckProbe again;
  ASSERT_TRUE(Submit("6281", "R", "isi", "", again.Make()));
  worker_->WaitIdle();
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_EQ(again.sent, 1);
  EXPECT_EQ(first.sent, 0);
  EXPECT_EQ(records_->State("6281", "R"), InboundRecord::Stored);
}

// A message recorded Pending with the commit of its decryption needs no
// record before its row: its row is written even while the store cannot
// be written. Its Stored record goes to the deferred writes, and its
// acknowledgement waits for the commit that carries that record: a copy
// delivered meanwhile joins it. A record that cannot be written even so
// makes the message come again. A Failed record is written at once, before
// its failure reply.
TEST_F(InboundWorkerTest, RecordedWithItsDecryptionTheAckWaitsForTheStoredCommit) {
  std::mutex mu;
  std::vector<InboundRecord> deferred;
  std::vector<std::function<void(tessera::Error)>> dones;
  InboundOptions opts;
  opts.deferStored = [&](std::vector<InboundRecord> recs, std::function<void(tessera::Error)> done) {
    std::lock_guard<std::mutex> l(mu);
    deferred.insert(deferred.end(), recs.begin(), recs.end());
    dones.push_back(std::move(done));
  };
  auto recent = std::make_shared<RecentMessages>();
  Start(opts, nullptr, recent);
  records_->failPuts = true;
  struct Case {
    const char* id;
    tessera::Error commit;  // what became of the commit carrying the record
  } cases[] = {{"A", tessera::Error()}, {"B", tessera::Error::New("constraint failed")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    AckProbe ack, copy;
    ASSERT_TRUE(recent->Add("6281", c.id));
    InboundRow row = Row("6281", c.id, "isi");
    row.recorded = true;
    row.ack = ack.Make();
    ASSERT_TRUE(worker_->Submit(std::move(row), "Diproses"));
    worker_->WaitIdle();
    EXPECT_EQ(Rows().back().second, "isi");
    EXPECT_FALSE(records_->State("6281", c.id));
    std::function<void(tessera::Error)> done;
    {
      std::lock_guard<std::mutex> l(mu);
      ASSERT_EQ(dones.size(), 1u);
      ASSERT_EQ(deferred.size(), 1u);
      EXPECT_EQ(deferred[0].MessageID, c.id);
      EXPECT_EQ(deferred[0].Status, InboundRecord::Stored);
      done = std::move(dones[0]);
      dones.clear();
      deferred.clear();
    }
    EXPECT_EQ(ack.sent, 0) << "acknowledged before its Stored record was durable";
    EXPECT_TRUE(worker_->JoinInFlight("6281", c.id, copy.Make()));
    done(c.commit);
    const int acked = c.commit ? 0 : 1;
    EXPECT_EQ(ack.sent, acked);
    EXPECT_EQ(copy.sent, acked);
    EXPECT_EQ(recent->Add("6281", c.id), !acked);  // forgotten when it comes again
    EXPECT_FALSE(worker_->JoinInFlight("6281", c.id, nullptr));
  }
  EXPECT_EQ(Rows().size(), 2u);

  records_->failPuts = false;
  const std::string bad(70, '6');
  InboundRow refused = Row(bad, "C", "too long a sender");
  refused.recorded = true;
  ASSERT_TRUE(worker_->Submit(std::move(refused), "Diproses"));
  worker_->WaitIdle();
  EXPECT_EQ(records_->State(bad, "C"), InboundRecord::Failed);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_TRUE(deferred.empty());
}

// A message stays joinable until every reply of it has ended, not only
// until its row is written: a copy delivered while the automatic reply is
// in flight waits with it, and is not acknowledged when that reply is cut
// off (the message comes again).
TEST_F(InboundWorkerTest, CopyDeliveredWhileTheReplyIsInFlightWaitsForIt) {
  const tessera::Error cut = tessera::Error::New("connection broke");
  struct Case {
    const char* id;
    tessera::Error reply;
  } cases[] = {{"J1", tessera::Error::Wrap("failed to send", cut)}, {"J2", tessera::Error()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    InboundOptions o;
    o.cutOff = [cut](const tessera::Error& e) { return e.Is(cut); };
    replyError_ = c.reply;
    Start(o);
    AckProbe first, copy;
    HoldReplies();
    ASSERT_TRUE(Submit("6281", c.id, "isi", "Diproses", first.Make()));
    auto until = std::chrono::steady_clock::now() + 10s;
    while (records_->State("6281", c.id) != InboundRecord::Stored && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(records_->State("6281", c.id), InboundRecord::Stored);
    EXPECT_TRUE(worker_->JoinInFlight("6281", c.id, copy.Make())) << "the copy was acknowledged at once";
    EXPECT_EQ(first.sent, 0);
    ReleaseReplies();
    worker_->WaitIdle();
    EXPECT_EQ(first.sent, c.reply ? 0 : 1);
    EXPECT_EQ(copy.sent, c.reply ? 0 : 1);
    worker_.reset();
  }
}

// The connection of an INSERT breaks while it waits on a locked inbox table.
// Either the client gave up (a short read time-out): MariaDB keeps the
// statement waiting and commits it once the table is free; or the
// connection was killed: the statement is gone. Either way no row is
// answered as failed or acknowledged while the database cannot tell, however
// long that takes (here longer than the half minute the writer used to give
// a row); once it can, each message has exactly one row and its ack.
TEST_F(InboundWorkerTest, BrokenOffInsertWaitsForTheDatabaseNotForAFailure) {
  struct Case {
    const char* name;
    bool killConnection;
    std::chrono::seconds locked;
  } cases[] = {{"client gave up", false, 40s}, {"connection killed", true, 3s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(db_->Exec("DELETE FROM pesanterimacentergt"));
    records_ = std::make_shared<FakeRecords>();
    DBOptions o;
    if (!c.killConnection) o.readTimeout = o.writeTimeout = 1s;
    auto wdb = DB::Open(srv_->DsnFor(name_), o);
    ASSERT_TRUE(wdb.ok());
    Start({}, *wdb);
    auto locker = Locker();
    ASSERT_NE(locker, nullptr);
    constexpr int kRows = 5;
    AckProbe acks[kRows];
    for (int i = 0; i < kRows; ++i) {
      ASSERT_TRUE(Submit("6281300", fmt::format("U{}", i), fmt::format("isi {}", i), "", acks[i].Make()));
    }
    if (c.killConnection) {
      // The writer's statement waits on the lock; its connection is killed.
      std::optional<std::string> id;
      auto until = std::chrono::steady_clock::now() + 20s;
      while (!id && std::chrono::steady_clock::now() < until) {
        auto p = db_->Query(
            "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'INSERT INTO pesanterimacentergt%'");
        ASSERT_TRUE(p.ok()) << p.error().Message();
        if (!p->rows.empty()) id = *p->rows[0][0];
        else std::this_thread::sleep_for(20ms);
      }
      ASSERT_TRUE(id);
      ASSERT_FALSE(db_->Exec("KILL CONNECTION " + *id));
    }
    std::this_thread::sleep_for(c.locked);
    EXPECT_TRUE(SentCopy().empty());
    for (int i = 0; i < kRows; ++i) {
      EXPECT_EQ(acks[i].sent, 0) << i;
      // Pending, or still queued behind the first rows.
      auto state = records_->State("6281300", fmt::format("U{}", i));
      EXPECT_TRUE(!state || *state == InboundRecord::Pending) << i;
    }
    ASSERT_FALSE(locker->Exec("UNLOCK TABLES"));
    worker_->WaitIdle();
    std::map<std::string, int> rowsOf;
    for (const auto& [pengirim, pesan] : Rows()) ++rowsOf[pesan];
    for (int i = 0; i < kRows; ++i) {
      EXPECT_EQ(rowsOf[fmt::format("isi {}", i)], 1) << i;
      EXPECT_EQ(acks[i].sent, 1) << i;
      EXPECT_EQ(records_->State("6281300", fmt::format("U{}", i)), InboundRecord::Stored) << i;
    }
    EXPECT_EQ(rowsOf.size(), size_t(kRows));
    EXPECT_TRUE(SentCopy().empty());
    worker_.reset();
    (*wdb)->Close();
    locker->Close();
  }
}

// The inbox held by another connection's read lock: an INSERT waits, a
// look-up does not. The writer gives up on its INSERT (a short read
// time-out: the client drops the connection, while MariaDB keeps the
// statement waiting for the lock), looks for the row and writes it again on
// another connection. Only then is the lock released: the first INSERT must
// have been ended on the server before the look-up, or both commit.
TEST_F(InboundWorkerTest, LostInsertIsEndedOnTheServerBeforeItsRowIsLookedFor) {
  DBOptions o;
  o.readTimeout = o.writeTimeout = 1s;
  auto wdb = DB::Open(srv_->DsnFor(name_), o);
  ASSERT_TRUE(wdb.ok());
  Start({}, *wdb);
  auto locker = Locker("READ");
  ASSERT_NE(locker, nullptr);
  AckProbe ack;
  ASSERT_TRUE(Submit("6281", "L", "isi", "Diproses", ack.Make()));
  auto first = WaitInsert();
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitInsert(*first)) << "the row was not written again";
  ASSERT_FALSE(locker->Exec("UNLOCK TABLES"));
  worker_->WaitIdle();
  EXPECT_EQ(Rows(), (std::vector<std::pair<std::string, std::string>>{{"081", "isi"}}));
  EXPECT_EQ(SentCopy(), (std::vector<Sent>{{"6281", "Diproses"}}));
  EXPECT_EQ(ack.sent, 1);
  EXPECT_EQ(records_->State("6281", "L"), InboundRecord::Stored);
  worker_.reset();
  (*wdb)->Close();
  locker->Close();
}

// The INSERT's connection is killed while it waits on the locked table,
// and the table, once free, refuses the row (a trigger added meanwhile). The
// row was undecided once: a refusal now may be of a row that the lost
// statement wrote after all, so it is not answered as failed either. It
// stays Pending, unacknowledged, and comes again.
TEST_F(InboundWorkerTest, RowOnceUndecidedIsNeverAnsweredAsFailed) {
  auto wdb = DB::Open(srv_->DsnFor(name_));
  ASSERT_TRUE(wdb.ok());
  auto recent = std::make_shared<RecentMessages>();
  Start({}, *wdb, recent);
  auto locker = Locker();
  ASSERT_NE(locker, nullptr);
  AckProbe ack;
  ASSERT_TRUE(recent->Add("6281", "U"));
  ASSERT_TRUE(Submit("6281", "U", "isi", "", ack.Make()));
  auto id = WaitInsert();
  ASSERT_TRUE(id);
  ASSERT_FALSE(db_->Exec("KILL CONNECTION " + *id));
  ASSERT_FALSE(locker->Exec("CREATE TRIGGER refuse BEFORE INSERT ON pesanterimacentergt FOR EACH ROW "
                            "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'row refused'"));
  ASSERT_FALSE(locker->Exec("UNLOCK TABLES"));
  worker_->WaitIdle();
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(SentCopy().empty()) << "answered as failed";
  EXPECT_EQ(ack.sent, 0);
  EXPECT_EQ(records_->State("6281", "U"), InboundRecord::Pending);
  EXPECT_TRUE(recent->Add("6281", "U"));  // the copy delivered again is new
  worker_.reset();
  (*wdb)->Close();
  locker->Close();
}

// A row the table refuses while the device store cannot take its Failed
// record: a failure reply without that record, once cut off, would let the
// message come again, find only its Pending record and get a row after the
// sender read "Gagal" and sent the order again. So no reply and no
// acknowledgement: the message comes again, and gets its failure reply once
// the record can be stored.
TEST_F(InboundWorkerTest, NoFailureReplyWithoutItsStoredRecord) {
  auto recent = std::make_shared<RecentMessages>();
  Start({}, nullptr, recent);
  const std::string bad(70, '6');
  records_->failPuts = true;
  AckProbe first;
  ASSERT_TRUE(recent->Add(bad, "F"));
  InboundRow row = Row(bad, "F", "too long a sender");
  row.recorded = true;  // Pending with its decryption
  row.ack = first.Make();
  ASSERT_TRUE(worker_->Submit(std::move(row), ""));
  worker_->WaitIdle();
  EXPECT_TRUE(SentCopy().empty()) << "a failure reply left without its record";
  EXPECT_EQ(first.sent, 0);
  EXPECT_TRUE(recent->Add(bad, "F"));  // the copy delivered again is new

  records_->failPuts = false;
  AckProbe again;
  InboundRow copy = Row(bad, "F", "too long a sender");
  copy.mayExist = true;
  copy.ack = again.Make();
  ASSERT_TRUE(worker_->Submit(std::move(copy), ""));
  worker_->WaitIdle();
  EXPECT_EQ(SentCopy(), (std::vector<Sent>{{bad, "Gagal mengirim pesan"}}));
  EXPECT_EQ(again.sent, 1);
  EXPECT_EQ(first.sent, 0);
  EXPECT_EQ(records_->State(bad, "F"), InboundRecord::Failed);
  EXPECT_TRUE(Rows().empty());
}

// A reply cut off by the connection (or the stop) takes its message's
// acknowledgement back, also that of a copy waiting for the row, and the
// message is forgotten as seen: it comes again, and its reply with it. A
// reply refused for another reason lets the message go as before.
TEST_F(InboundWorkerTest, ReplyCutOffKeepsItsMessageUnacknowledged) {
  const tessera::Error cut = tessera::Error::New("connection broke");
  struct Case {
    const char* name;
    tessera::Error err;
    bool comesAgain;
  } cases[] = {{"cut off", tessera::Error::Wrap("failed to send", cut), true},
               {"refused", tessera::Error::New("server refused the message"), false},
               {"accepted", tessera::Error(), false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recent = std::make_shared<RecentMessages>();
    InboundOptions o;
    o.cutOff = [cut](const tessera::Error& e) { return e.Is(cut); };
    replyError_ = c.err;
    Start(o, nullptr, recent);
    const std::string id = fmt::format("C{}", n++);
    AckProbe first, copy, failing;
    ASSERT_TRUE(recent->Add("6281", id));
    {
      auto locker = Locker();  // the copy joins while the row waits
      ASSERT_NE(locker, nullptr);
      HoldReplies();
      ASSERT_TRUE(Submit("6281", id, "isi", "Diproses", first.Make()));
      ASSERT_TRUE(worker_->JoinInFlight("6281", id, copy.Make()));
      auto until = std::chrono::steady_clock::now() + 10s;
      while (SentCopy().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      ReleaseReplies();  // the reply ends while its row still waits
      ASSERT_FALSE(locker->Exec("UNLOCK TABLES"));
      locker->Close();
    }
    // A message answered as failed is told again after the cut, too.
    worker_->Resend(types::NewJID("6282", types::DefaultUserServer), "Gagal mengirim pesan", "F" + id,
                    failing.Make(), "6282", id);
    worker_->WaitIdle();
    EXPECT_EQ(first.sent, c.comesAgain ? 0 : 1);
    EXPECT_EQ(copy.sent, c.comesAgain ? 0 : 1);
    EXPECT_EQ(failing.sent, c.comesAgain ? 0 : 1);
    EXPECT_EQ(recent->Add("6281", id), c.comesAgain);
    EXPECT_EQ(records_->State("6281", id), InboundRecord::Stored);
    worker_.reset();
    std::lock_guard<std::mutex> l(mu_);
    sent_.clear();
  }
}

// A reply whose text cannot be kept for retry requests is not sent: its
// message stays unacknowledged and is forgotten, so that it comes again and
// gets its reply (same id) once the store takes the text.
TEST_F(InboundWorkerTest, ReplyWhoseTextCannotBeRecordedIsNotSentAndComesAgain) {
  auto recent = std::make_shared<RecentMessages>();
  Start({}, nullptr, recent);
  records_->failTexts = true;
  AckProbe first;
  ASSERT_TRUE(recent->Add("6281", "T"));
  InboundRow row = Row("6281", "T", "isi");
  row.replyID = "REPLY-T";
  row.ack = first.Make();
  ASSERT_TRUE(worker_->Submit(std::move(row), "Diproses"));
  worker_->WaitIdle();
  EXPECT_TRUE(SentCopy().empty()) << "a reply left without its recorded text";
  EXPECT_EQ(first.sent, 0);
  EXPECT_TRUE(recent->Add("6281", "T"));  // the copy delivered again is new
  EXPECT_EQ(Rows().size(), 1u);

  records_->failTexts = false;
  AckProbe again;
  worker_->Resend(types::NewJID("6281", types::DefaultUserServer), "Diproses", "REPLY-T", again.Make(), "6281", "T");
  worker_->WaitIdle();
  EXPECT_EQ(SentCopy(), (std::vector<Sent>{{"6281", "Diproses"}}));
  EXPECT_EQ(again.sent, 1);
  std::lock_guard<std::mutex> l(records_->mu);
  ASSERT_EQ(records_->texts.size(), 1u);
  EXPECT_EQ(records_->texts[0].MessageID, "REPLY-T");
}

}  // namespace
}  // namespace lintas
