// The outbox dispatcher against a real MariaDB, with the WhatsApp side
// replaced by a recording link.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>

#include <fmt/format.h>

#include "database/db.hpp"
#include "libs/outbox.hpp"
#include "support/mariadb/mariadb_server.hpp"

namespace lintas {
namespace {

using namespace std::chrono_literals;

const tessera::Error ErrOffline = tessera::Error::New("websocket not connected");
// Wrapped into the errors of sends that end before anything is written.
const tessera::Error ErrUnwritten = tessera::Error::New("nothing written");
const tessera::Error ErrNoWhatsApp = tessera::Error::New("the recipient has no devices");
bool Unwritten(const tessera::Error& e) { return e.Is(ErrOffline) || e.Is(ErrUnwritten) || e.Is(ErrNoWhatsApp); }

// Records every send; policy decides each one's result. A send refused as
// offline or with ErrUnwritten ends at once and says so, as the client's
// does when nothing was written; the others end at once too, unless hold is
// set: their results then wait until the test releases them, in any order,
// as acknowledgements would.
struct FakeLink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> sent;  // every attempt
  std::vector<std::string> ids;                           // the message id of each attempt
  // Per attempt: whether the record store held its row's id at the time.
  std::vector<bool> recordedAtSend;
  std::shared_ptr<tessera::store::OutboxRecordStore> records;
  int nextID = 0;
  std::function<tessera::Error(const std::string&)> policy = [](const std::string&) { return tessera::Error(); };
  std::atomic<bool> connected{true};
  bool hold = false;
  std::vector<std::function<void()>> held;  // by send, in order
  std::vector<std::function<void(tessera::Error)>> heldDone;  // the same sends' callbacks

  OutboxLink Link() {
    return OutboxLink{
        [this] { return connected.load(); },
        [this](const std::string& n, const std::string& t, const std::string& id,
               std::function<void(tessera::Error)> done) {
          tessera::Error e;
          bool later;
          bool recorded = false;
          if (records) {
            auto recs = records->GetOutboxRecords(tessera::Context::Background());
            if (recs.ok()) {
              for (const auto& [row, rec] : *recs) recorded = recorded || rec.MessageID == id;
            }
          }
          {
            std::lock_guard<std::mutex> l(mu);
            recordedAtSend.push_back(recorded);
            e = policy(n);
            sent.emplace_back(n, t);
            ids.push_back(id);
            later = hold && !Unwritten(e);
            if (later) {
              held.push_back([done, e] { done(e); });
              heldDone.push_back(done);
            }
          }
          cv.notify_all();
          if (later) return tessera::Error();
          done(e);
          return Unwritten(e) ? e : tessera::Error();
        },
        [](const tessera::Error& e) { return e.Is(ErrOffline); },
        [this] { return fmt::format("ID{}", nextID++); },  // on the poller's thread only
        [this] { return records; },
        nullptr,
        [](const tessera::Error& e) { return e.Is(ErrNoWhatsApp); },
    };
  }
  // Ends the held send number i.
  void Release(size_t i) {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> l(mu);
      f = std::move(held.at(i));
    }
    f();
  }
  // Ends the held send number i with err instead (use either this or Release).
  void Fail(size_t i, const tessera::Error& err) {
    std::function<void(tessera::Error)> f;
    {
      std::lock_guard<std::mutex> l(mu);
      f = heldDone.at(i);
    }
    f(err);
  }
  // Waits until at least n attempts were made (or 20 s pass).
  bool WaitSent(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 20s, [&] { return sent.size() >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu);
    return sent.size();
  }
};

// The device store's outbox records, in memory; counts its transactions and
// can refuse new records.
struct FakeRecords : tessera::store::OutboxRecordStore {
  std::mutex mu;
  std::map<int64_t, tessera::store::OutboxRecord> recs;
  int puts = 0;
  bool failPut = false;
  bool dropPut = false;  // a put that seems to succeed, rolled back after

  tessera::Result<std::map<int64_t, tessera::store::OutboxRecord>> GetOutboxRecords(const tessera::Context&) override {
    std::lock_guard<std::mutex> l(mu);
    return recs;
  }
  tessera::Error PutOutboxRecords(const tessera::Context&,
                                  const std::vector<tessera::store::OutboxRecordInput>& rows) override {
    std::lock_guard<std::mutex> l(mu);
    if (failPut) return tessera::Error::New("disk full");
    if (dropPut) return {};
    ++puts;
    for (const auto& r : rows) recs[r.RowID] = {r.MessageID, false, r.Key, "", ""};
    return {};
  }
  tessera::Error MarkOutboxAcked(const tessera::Context&, const std::vector<int64_t>& rows) override {
    std::lock_guard<std::mutex> l(mu);
    for (int64_t id : rows) {
      if (recs.count(id)) recs[id].Acked = true;
    }
    return {};
  }
  tessera::Error DeleteOutboxRecords(const tessera::Context&, const std::vector<int64_t>& rows) override {
    std::lock_guard<std::mutex> l(mu);
    for (int64_t id : rows) recs.erase(id);
    return {};
  }
  std::map<int64_t, tessera::store::OutboxRecord> Snapshot() {
    std::lock_guard<std::mutex> l(mu);
    return recs;
  }
};

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    srv_ = testing::SharedMariaDb(&err);
    ASSERT_NE(srv_, nullptr) << err;
    name_ = testing::UniqueDatabaseName("outbox");
    ASSERT_FALSE(srv_->CreateIrsDatabase(name_));
    auto db = DB::Open(srv_->DsnFor(name_));
    ASSERT_TRUE(db.ok());
    db_ = *db;
  }
  void TearDown() override {
    if (db_) db_->Close();
  }
  // Adds an outbox row; when is an SQL expression for WaktuKirim.
  int64_t AddRow(const std::string& user, const std::string& to, const std::string& text,
                 const std::string& when = "NOW()") {
    EXPECT_FALSE(db_->Exec("INSERT INTO pesankirimcenterGT (WaktuKirim, userserver, untukuser, isi) VALUES (" +
                               when + ", ?, ?, ?)",
                           {user, to, text}));
    auto r = db_->Query("SELECT LAST_INSERT_ID()");
    return r.ok() ? std::stoll(*r->rows.at(0).at(0)) : -1;
  }
  std::vector<int64_t> Ids() {
    auto r = db_->Query("SELECT idpesankirim FROM pesankirimcenterGT ORDER BY idpesankirim");
    std::vector<int64_t> out;
    if (r.ok()) for (auto& row : r->rows) out.push_back(std::stoll(*row.at(0)));
    return out;
  }
  // Waits until the table holds exactly want (or 20 s pass).
  bool WaitIds(const std::vector<int64_t>& want) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (Ids() == want) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  testing::MariaDbServer* srv_ = nullptr;
  std::string name_;
  std::shared_ptr<DB> db_;
};

TEST_F(OutboxTest, DeliversTodaysRowsForThisTerminalAndDeletesThem) {
  const std::string text = "Saldo: Rp 10.000 'ok' \"q\" \\n \\\\ 😀 '; DROP TABLE info; --";
  int64_t mine = AddRow("lintas", "0812-3456-7890", text);
  int64_t other = AddRow("lain", "081111111111", "not mine");
  int64_t old = AddRow("lintas", "082222222222", "yesterday", "NOW() - INTERVAL 1 DAY");
  FakeLink fake;
  Outbox ob(db_, "lintas", fake.Link(), OutboxOptions{.interval = 10ms});
  ob.Start();
  ASSERT_TRUE(fake.WaitSent(1));
  ASSERT_TRUE(WaitIds({other, old}));
  ob.Stop();
  ASSERT_EQ(fake.Count(), 1u);
  EXPECT_EQ(fake.sent[0].first, "6281234567890");
  EXPECT_EQ(fake.sent[0].second, text);  // byte for byte
  EXPECT_EQ(ob.InFlight(), 0u);
  (void)mine;
}

TEST_F(OutboxTest, RefusedAndBadRowsStayAndAreNotRetriedInTheRun) {
  int64_t refused = AddRow("lintas", "6281000000001", "refused");
  int64_t bad = AddRow("lintas", "08", "bad number");
  FakeLink fake;
  fake.policy = [](const std::string& n) {
    return n == "6281000000001" ? tessera::Error::New("server error 500") : tessera::Error();
  };
  Outbox ob(db_, "lintas", fake.Link());
  ob.PollOnce();
  ob.PollOnce();
  ob.PollOnce();
  int64_t good = AddRow("lintas", "6281000000003", "good");
  ob.PollOnce();
  ASSERT_TRUE(fake.WaitSent(2));
  ASSERT_TRUE(WaitIds({refused, bad}));
  ob.PollOnce();
  ob.Stop();
  ASSERT_EQ(fake.Count(), 2u);  // the refused row once, the good row; "08" never
  EXPECT_EQ(fake.sent[0].first, "6281000000001");
  EXPECT_EQ(fake.sent[1].first, "6281000000003");
  EXPECT_EQ(ob.InFlight(), 2u);
  (void)good;
}

TEST_F(OutboxTest, SendRefusedForNoConnectionIsTakenUpAgain) {
  int64_t id = AddRow("lintas", "6281000000001", "later");
  FakeLink fake;
  int calls = 0;
  fake.policy = [&](const std::string&) { return ++calls == 1 ? ErrOffline : tessera::Error(); };
  Outbox ob(db_, "lintas", fake.Link(), OutboxOptions{});
  ob.PollOnce();
  ASSERT_TRUE(fake.WaitSent(1));
  ASSERT_TRUE(WaitIds({id}));  // first attempt failed, row kept
  // The row leaves the in-flight set only after the failed send returned.
  for (int i = 0; i < 2000 && ob.InFlight() != 0; ++i) std::this_thread::sleep_for(1ms);
  ob.PollOnce();
  ASSERT_TRUE(fake.WaitSent(2));
  EXPECT_TRUE(WaitIds({}));
  ob.Stop();
  EXPECT_EQ(fake.Count(), 2u);
}

TEST_F(OutboxTest, RowWithNullIsSkippedAndDoesNotBlockOthers) {
  ASSERT_FALSE(db_->Exec("ALTER TABLE pesankirimcenterGT MODIFY isi TEXT NULL"));
  ASSERT_FALSE(db_->Exec("INSERT INTO pesankirimcenterGT (WaktuKirim, userserver, untukuser, isi) "
                         "VALUES (NOW(), 'lintas', '6281000000001', NULL)"));
  auto nullRow = Ids();
  int64_t good = AddRow("lintas", "6281000000002", "after the NULL row");
  FakeLink fake;
  Outbox ob(db_, "lintas", fake.Link(), OutboxOptions{});
  ob.PollOnce();
  ASSERT_TRUE(fake.WaitSent(1));
  ASSERT_TRUE(WaitIds(nullRow));
  ob.Stop();
  EXPECT_EQ(fake.sent.at(0).first, "6281000000002");
  (void)good;
}

TEST_F(OutboxTest, PollerWaitsOutADisconnectAndGoesOn) {
  FakeLink fake;
  fake.connected = false;
  AddRow("lintas", "6281000000001", "one");
  Outbox ob(db_, "lintas", fake.Link(), OutboxOptions{.interval = 5ms});
  ob.Start();
  std::this_thread::sleep_for(50ms);  // ten intervals while not connected
  EXPECT_EQ(fake.Count(), 0u);
  fake.connected = true;
  ASSERT_TRUE(fake.WaitSent(1));
  fake.connected = false;
  std::this_thread::sleep_for(20ms);
  AddRow("lintas", "6281000000002", "two");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake.Count(), 1u);
  fake.connected = true;  // the client reconnected by itself
  ASSERT_TRUE(fake.WaitSent(2));
  EXPECT_TRUE(WaitIds({}));
  ob.Stop();
}

// Another connection holding the row lock of one outbox row in an open
// transaction: a DELETE of that row waits until Release. A pool of one keeps
// the transaction's connection.
struct RowLock {
  std::shared_ptr<DB> db;
  RowLock(testing::MariaDbServer* srv, const std::string& name, int64_t id) {
    auto d = DB::Open(srv->DsnFor(name), DBOptions{.maxOpen = 1, .maxIdle = 1});
    EXPECT_TRUE(d.ok());
    db = *d;
    EXPECT_FALSE(db->Exec("START TRANSACTION"));
    EXPECT_TRUE(db->Query("SELECT * FROM pesankirimcenterGT WHERE idpesankirim=? FOR UPDATE", {std::to_string(id)}).ok());
  }
  void Release() { EXPECT_FALSE(db->Exec("COMMIT")); }
  ~RowLock() { db->Close(); }
};

// The first delete held up: the rows sent meanwhile are deleted together.
// One of them cannot be deleted (a trigger refuses it): the combined delete
// fails as a whole, the rows are deleted one by one, and only that row stays,
// in flight, never sent again in this run.
TEST_F(OutboxTest, RowsSentMeanwhileAreDeletedTogetherAndAFailedOneStaysAlone) {
  ASSERT_FALSE(db_->Exec(
      "CREATE TRIGGER keep_row BEFORE DELETE ON pesankirimcenterGT FOR EACH ROW "
      "BEGIN IF OLD.isi = 'keep' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'row is kept'; END IF; END"));
  int64_t first = AddRow("lintas", "6281000000001", "first");
  AddRow("lintas", "6281000000002", "second");
  int64_t keep = AddRow("lintas", "6281000000003", "keep");
  AddRow("lintas", "6281000000004", "fourth");
  RowLock lock(srv_, name_, first);
  FakeLink fake;
  Outbox ob(db_, "lintas", fake.Link(), OutboxOptions{});
  ob.PollOnce();
  ASSERT_TRUE(fake.WaitSent(4));
  std::this_thread::sleep_for(50ms);  // the last ids reach the deleter's queue
  lock.Release();
  EXPECT_TRUE(WaitIds({keep}));
  ob.PollOnce();
  ob.PollOnce();
  ob.Stop();
  EXPECT_EQ(fake.Count(), 4u);
  EXPECT_EQ(ob.InFlight(), 1u);
}

// Stop returns only after every row already sent is deleted.
TEST_F(OutboxTest, StopDeletesWhatWasSent) {
  int64_t first = AddRow("lintas", "6281000000001", "one");
  AddRow("lintas", "6281000000002", "two");
  RowLock lock(srv_, name_, first);
  FakeLink fake;
  Outbox ob(db_, "lintas", fake.Link(), OutboxOptions{});
  ob.PollOnce();
  ASSERT_TRUE(fake.WaitSent(2));
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    lock.Release();
  });
  ob.Stop();
  EXPECT_TRUE(Ids().empty());
  release.join();
}

// Sends do not wait for each other's acknowledgements: the rows leave in id
// order, and each row is deleted only after its own acknowledgement,
// whatever order those come in; a refused one stays.
TEST_F(OutboxTest, RowsLeaveInIdOrderAndEachIsDeletedAfterItsOwnAck) {
  // Inserted so that the table's natural order differs from the id order.
  ASSERT_FALSE(db_->Exec("INSERT INTO pesankirimcenterGT (idpesankirim, WaktuKirim, userserver, untukuser, isi) "
                         "VALUES (30, NOW(), 'lintas', '6281000000001', 'c'), (10, NOW(), 'lintas', "
                         "'6281000000001', 'a'), (20, NOW(), 'lintas', '6281000000002', 'b'), (40, NOW(), "
                         "'lintas', '6281000000001', 'd')"));
  FakeLink fake;
  fake.hold = true;
  fake.policy = [](const std::string& n) {
    return n == "6281000000002" ? tessera::Error::New("server returned error 479") : tessera::Error();
  };
  Outbox ob(db_, "lintas", fake.Link());
  ob.PollOnce();  // writes all four without waiting for any result
  ASSERT_EQ(fake.Count(), 4u);
  std::vector<std::string> texts;
  for (auto& [n, t] : fake.sent) texts.push_back(t);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c", "d"}));

  ob.PollOnce();  // rows waiting for their acks are not sent again
  EXPECT_EQ(fake.Count(), 4u);
  fake.Release(3);  // "d" first
  ASSERT_TRUE(WaitIds({10, 20, 30}));
  fake.Release(1);  // "b" refused: stays, not tried again in this run
  fake.Release(0);
  ASSERT_TRUE(WaitIds({20, 30}));
  fake.Release(2);
  ASSERT_TRUE(WaitIds({20}));
  ob.PollOnce();
  ob.Stop();
  EXPECT_EQ(fake.Count(), 4u);
  EXPECT_EQ(ob.InFlight(), 1u);
}

// No more than maxPending rows are between their send and their deletion;
// the poller waits for room, and Stop waits for the results of the rows
// written.
TEST_F(OutboxTest, PendingRowsAreBounded) {
  for (int i = 0; i < 5; ++i) AddRow("lintas", fmt::format("628100000000{}", i), fmt::format("m{}", i));
  FakeLink fake;
  fake.hold = true;
  Outbox ob(db_, "lintas", fake.Link(), OutboxOptions{.maxPending = 3});
  std::thread poll([&] { ob.PollOnce(); });
  ASSERT_TRUE(fake.WaitSent(3));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake.Count(), 3u) << "a fourth row went out with three pending";
  fake.Release(1);
  ASSERT_TRUE(fake.WaitSent(4));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake.Count(), 4u);
  fake.Release(0);
  ASSERT_TRUE(fake.WaitSent(5));
  poll.join();
  std::thread stop([&] { ob.Stop(); });
  for (size_t i : {2, 3, 4}) fake.Release(i);
  stop.join();
  EXPECT_TRUE(Ids().empty());
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST_F(OutboxTest, BurstOfRowsDeliveredEachOnceWithBoundedThreads) {
  constexpr int kRows = 1000;
  std::string values;
  for (int i = 0; i < kRows; ++i) {
    values += fmt::format("{}(NOW(), 'lintas', '0812{:08}', 'pesan {}')", i ? "," : "", i, i);
  }
  ASSERT_FALSE(db_->Exec("INSERT INTO pesankirimcenterGT (WaktuKirim, userserver, untukuser, isi) VALUES " + values));
  FakeLink fake;
  std::atomic<int> maxThreads{0};
  fake.policy = [&](const std::string&) {
    int n = ThreadCount();
    if (n > maxThreads) maxThreads = n;
    return tessera::Error();
  };
  int before = ThreadCount();
  Outbox ob(db_, "lintas", fake.Link(), OutboxOptions{.interval = 10ms, .maxPending = 64});
  ob.Start();
  ASSERT_TRUE(fake.WaitSent(kRows));
  ASSERT_TRUE(WaitIds({}));
  ob.Stop();
  std::map<std::string, int> perNumber;
  for (auto& [n, t] : fake.sent) perNumber[n]++;
  EXPECT_EQ(perNumber.size(), static_cast<size_t>(kRows));
  for (auto& [n, c] : perNumber) ASSERT_EQ(c, 1) << n;
  EXPECT_LE(maxThreads.load(), before + 1 + 1);  // the poller and the deleter
}

// A run ends with rows sent but not acknowledged (the program died), one row
// acknowledged but not deleted, and a record of a row the IRS deleted
// meanwhile. The next run sends the unacknowledged rows again under the ids
// they had, deletes the acknowledged one without sending it and drops the
// record of the vanished row.
TEST_F(OutboxTest, RecordedIdsSurviveARestartAndAckedRowsAreNotSentAgain) {
  auto records = std::make_shared<FakeRecords>();
  int64_t a = AddRow("lintas", "6281000000001", "a");
  int64_t b = AddRow("lintas", "6281000000002", "b");
  int64_t c = AddRow("lintas", "6281000000003", "c");
  int64_t d = AddRow("lintas", "6281000000004", "d");
  std::vector<std::string> firstIds;
  {
    FakeLink fake;
    fake.records = records;
    fake.hold = true;
    Outbox ob(db_, "lintas", fake.Link());
    ob.PollOnce();
    ASSERT_TRUE(fake.WaitSent(4));
    // Each row's id was recorded before its text was handed over.
    EXPECT_EQ(fake.recordedAtSend, std::vector<bool>(4, true));
    auto recs = records->Snapshot();
    ASSERT_EQ(recs.size(), 4u);
    firstIds = fake.ids;
    std::set<std::string> distinct(firstIds.begin(), firstIds.end());
    EXPECT_EQ(distinct.size(), 4u);
    EXPECT_EQ(recs[a].MessageID, firstIds[0]);
    EXPECT_EQ(recs[b].MessageID, firstIds[1]);
    EXPECT_EQ(recs[c].MessageID, firstIds[2]);
    EXPECT_EQ(recs[d].MessageID, firstIds[3]);
    fake.Release(0);  // a acknowledged, then deleted
    ASSERT_TRUE(WaitIds({b, c, d}));
    EXPECT_TRUE(records->Snapshot()[a].Acked);
    // b, c and d never see their acks in this run.
    for (size_t i = 1; i < 4; ++i) fake.Fail(i, tessera::Error::New("timed out"));
    ob.Stop();
  }
  {
    // d's acknowledgement was recorded just before the program died, its
    // DELETE never ran; the IRS deleted a row that had a record.
    std::lock_guard<std::mutex> l(records->mu);
    records->recs[d].Acked = true;
    records->recs[777777] = {"GONE", false};
  }
  FakeLink fake;
  fake.records = records;
  Outbox ob(db_, "lintas", fake.Link());
  ob.PollOnce();
  ASSERT_TRUE(fake.WaitSent(2));
  ASSERT_TRUE(WaitIds({}));
  ob.PollOnce();  // sees the table without them: their records go
  ob.Stop();
  ASSERT_EQ(fake.Count(), 2u);  // b and c; a and d not again
  EXPECT_EQ(fake.sent[0].second, "b");
  EXPECT_EQ(fake.sent[1].second, "c");
  EXPECT_EQ(fake.ids[0], firstIds[1]);
  EXPECT_EQ(fake.ids[1], firstIds[2]);
  EXPECT_TRUE(records->Snapshot().empty());
}

// Rows whose ids cannot be recorded are not sent (they would get another id
// after a restart); they go once the store takes the records again (here
// without a delay between the tries).
TEST_F(OutboxTest, NothingIsSentWhileItsIdCannotBeRecorded) {
  auto records = std::make_shared<FakeRecords>();
  records->failPut = true;
  AddRow("lintas", "6281000000001", "a");
  FakeLink fake;
  fake.records = records;
  Outbox ob(db_, "lintas", fake.Link(), OutboxOptions{.retry = {OutboxRetry::Clock::duration::zero(), {}}});
  ob.PollOnce();
  ob.PollOnce();
  EXPECT_EQ(fake.Count(), 0u);
  {
    std::lock_guard<std::mutex> l(records->mu);
    records->failPut = false;
  }
  ob.PollOnce();
  ASSERT_TRUE(fake.WaitSent(1));
  ASSERT_TRUE(WaitIds({}));
  ob.Stop();
  EXPECT_EQ(fake.Count(), 1u);
}

// A send whose record was written in a transaction that then did not
// commit (the store's commit failed, so nothing was sent): the next try
// writes the record again, so the text never leaves without it.
TEST_F(OutboxTest, RowTriedAgainAfterAFailedCommitIsRecordedAgain) {
  auto records = std::make_shared<FakeRecords>();
  records->dropPut = true;
  AddRow("lintas", "6281000000001", "a");
  FakeLink fake;
  fake.records = records;
  int calls = 0;  // the poller's thread only
  fake.policy = [&](const std::string&) {
    return ++calls == 1 ? tessera::Error::Wrap("failed to store session states: disk full", ErrUnwritten)
                        : tessera::Error();
  };
  Outbox ob(db_, "lintas", fake.Link(), OutboxOptions{.retry = {OutboxRetry::Clock::duration::zero(), {}}});
  ob.PollOnce();
  ASSERT_EQ(fake.Count(), 1u);
  {
    std::lock_guard<std::mutex> l(records->mu);
    records->dropPut = false;
  }
  ob.PollOnce();
  ASSERT_TRUE(fake.WaitSent(2));
  ASSERT_TRUE(WaitIds({}));
  ob.Stop();
  EXPECT_EQ(fake.recordedAtSend, (std::vector<bool>{false, true}));
}

// A send that wrote nothing (the device list did not come in time) is not
// parked for the rest of the run: it is tried again at a later poll, once
// its delay is over, and said once; a row to a number without WhatsApp
// waits for the operator. A row waiting for its next try that leaves the
// table is forgotten.
TEST_F(OutboxTest, SendThatWroteNothingIsTriedAgainAfterItsDelay) {
  const tessera::Error timedOut = tessera::Error::Wrap("failed to get device list: info query timed out", ErrUnwritten);
  const tessera::Error nobody =
      tessera::Error::Wrap("no device of 6281000000002@s.whatsapp.net could be encrypted for", ErrNoWhatsApp);
  std::atomic<int> failures{3};  // of the first row, before its device list comes
  auto policy = [&](const std::string& n) {
    if (n == "6281000000002") return nobody;
    return failures-- > 0 ? timedOut : tessera::Error();
  };
  int64_t late = AddRow("lintas", "6281000000001", "device list late");
  int64_t parked = AddRow("lintas", "6281000000002", "no whatsapp");
  {
    // A long delay: no poll tries it meanwhile.
    FakeLink fake;
    fake.policy = policy;
    Outbox ob(db_, "lintas", fake.Link(), OutboxOptions{.retry = {std::chrono::hours(1), std::chrono::hours(1)}});
    ob.PollOnce();
    ob.PollOnce();
    ob.PollOnce();
    EXPECT_EQ(fake.Count(), 2u);
    EXPECT_EQ(ob.RetriesWaiting(), 1u);
    EXPECT_EQ(ob.InFlight(), 1u);  // the number without WhatsApp
    ob.Stop();
  }
  failures = 3;
  FakeLink fake;
  fake.policy = policy;
  ::testing::internal::CaptureStderr();
  Outbox ob(db_, "lintas", fake.Link(),
            OutboxOptions{.interval = 5ms, .retry = {std::chrono::milliseconds(10), std::chrono::milliseconds(20)}});
  ob.Start();
  EXPECT_TRUE(WaitIds({parked}));
  ob.Stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> to;
  for (const auto& [n, t] : fake.sent) to.push_back(n);
  EXPECT_EQ(std::count(to.begin(), to.end(), "6281000000001"), 4);  // three failures, then sent
  EXPECT_EQ(std::count(to.begin(), to.end(), "6281000000002"), 1);
  EXPECT_EQ(ob.RetriesWaiting(), 0u);
  const std::string said = fmt::format("Gagal mengirim pesan {}, dicoba lagi", late);
  size_t times = 0;
  for (size_t at = err.find(said); at != std::string::npos; at = err.find(said, at + 1)) ++times;
  EXPECT_EQ(times, 1u) << err;

  // Waiting for its next try when the IRS deletes it: forgotten.
  failures = 1;
  int64_t gone = AddRow("lintas", "6281000000003", "deleted meanwhile");
  Outbox again(db_, "lintas", fake.Link(), OutboxOptions{.retry = {std::chrono::hours(1), std::chrono::hours(1)}});
  again.PollOnce();
  EXPECT_EQ(again.RetriesWaiting(), 1u);
  ASSERT_FALSE(db_->Exec("DELETE FROM pesankirimcenterGT WHERE idpesankirim=?", {std::to_string(gone)}));
  again.PollOnce();
  EXPECT_EQ(again.RetriesWaiting(), 0u);
  again.Stop();
}

// The IRS server's ids start again (the table emptied, its AUTO_INCREMENT
// reset): a row acknowledged and deleted in one run left its record behind,
// and the next run finds a new row under the same id. It is a new row: sent
// once, under an id of its own.
TEST_F(OutboxTest, NewRowUnderTheIdOfAnAcknowledgedOneIsSentOnce) {
  auto records = std::make_shared<FakeRecords>();
  int64_t first = AddRow("lintas", "6281000000001", "Trx 1 sukses");
  {
    FakeLink fake;
    fake.records = records;
    Outbox ob(db_, "lintas", fake.Link());
    ob.PollOnce();
    ASSERT_TRUE(fake.WaitSent(1));
    ASSERT_TRUE(WaitIds({}));
    ob.Stop();  // before a poll could drop the record
  }
  ASSERT_TRUE(records->Snapshot().at(first).Acked);
  ASSERT_FALSE(db_->Exec("TRUNCATE TABLE pesankirimcenterGT"));
  int64_t again = AddRow("lintas", "6281000000002", "Trx 2 sukses");
  ASSERT_EQ(again, first);
  FakeLink fake;
  fake.records = records;
  Outbox ob(db_, "lintas", fake.Link());
  ob.PollOnce();
  ASSERT_TRUE(fake.WaitSent(1));
  ASSERT_TRUE(WaitIds({}));
  ob.PollOnce();
  ob.Stop();
  ASSERT_EQ(fake.Count(), 1u);
  EXPECT_EQ(fake.sent[0], (std::pair<std::string, std::string>{"6281000000002", "Trx 2 sukses"}));
}

// The same within one run: a row refused by the server stays in flight (not
// tried again), the IRS empties its table and a new row takes the id. The
// new row is sent once, under a message id of its own.
TEST_F(OutboxTest, NewRowUnderTheIdOfARefusedOneIsSentOnce) {
  auto records = std::make_shared<FakeRecords>();
  int64_t refused = AddRow("lintas", "6281000000001", "refused");
  FakeLink fake;
  fake.records = records;
  fake.policy = [](const std::string& n) {
    return n == "6281000000001" ? tessera::Error::New("server returned error 479") : tessera::Error();
  };
  Outbox ob(db_, "lintas", fake.Link());
  ob.PollOnce();
  ASSERT_EQ(fake.Count(), 1u);
  ob.PollOnce();
  ASSERT_EQ(fake.Count(), 1u);  // not tried again
  ASSERT_FALSE(db_->Exec("TRUNCATE TABLE pesankirimcenterGT"));
  ASSERT_EQ(AddRow("lintas", "6281000000002", "new"), refused);
  ob.PollOnce();
  ASSERT_TRUE(fake.WaitSent(2));
  ASSERT_TRUE(WaitIds({}));
  ob.PollOnce();
  ob.Stop();
  ASSERT_EQ(fake.Count(), 2u);
  EXPECT_EQ(fake.sent[1].second, "new");
  EXPECT_NE(fake.ids[1], fake.ids[0]);
}

// What a record found for a row's id means, by what it holds. Records
// written before records held a key have their sent text instead: the text
// and the number tell whether they are of this row.
TEST_F(OutboxTest, ARecordStandsForItsRowOnlyWhenItsContentMatches) {
  const std::string text = "Trx 7 sukses", number = "6281000000007";
  const std::string chat = number + "@s.whatsapp.net";
  struct Case {
    const char* what;
    tessera::store::OutboxRecord rec;  // Key "this" stands for the row's own key
    bool sent;
    const char* sentAs;  // the message id, "" for a new one
  } cases[] = {
      {"acknowledged, of this row", {"OLD", true, "this"}, false, ""},
      {"acknowledged, of an earlier row", {"OLD", true, "2026-01-01 08:00:00|6281|00"}, true, ""},
      {"not acknowledged, of an earlier row", {"OLD", false, "2026-01-01 08:00:00|6281|00"}, true, ""},
      {"not acknowledged, of this row", {"OLD", false, "this"}, true, "OLD"},
      {"old record, acknowledged, same text and number", {"OLD", true, "", chat, text}, false, ""},
      {"old record, acknowledged, other text", {"OLD", true, "", chat, "Trx 6 gagal"}, true, ""},
      {"old record, acknowledged, other number", {"OLD", true, "", "6281000000008@s.whatsapp.net", text}, true, ""},
      {"old record, not acknowledged, same row", {"OLD", false, "", chat, text}, true, "OLD"},
      // Its sent text no longer kept: only the id can tell, as before.
      {"old record without its text, acknowledged", {"OLD", true}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(db_->Exec("TRUNCATE TABLE pesankirimcenterGT"));
    int64_t id = AddRow("lintas", number, text);
    auto when = db_->Query("SELECT WaktuKirim FROM pesankirimcenterGT");
    ASSERT_TRUE(when.ok());
    auto records = std::make_shared<FakeRecords>();
    auto rec = c.rec;
    if (rec.Key == "this") rec.Key = OutboxRowKey(PesanKirim{id, *when->rows.at(0).at(0), "lintas", number, text});
    records->recs[id] = rec;
    FakeLink fake;
    fake.records = records;
    Outbox ob(db_, "lintas", fake.Link());
    ob.PollOnce();
    ASSERT_TRUE(WaitIds({}));  // sent and deleted, or deleted as sent before
    ob.PollOnce();
    ob.Stop();
    ASSERT_EQ(fake.Count(), c.sent ? 1u : 0u);
    if (c.sent && *c.sentAs) EXPECT_EQ(fake.ids[0], c.sentAs);
    if (c.sent && !*c.sentAs) EXPECT_NE(fake.ids[0], "OLD");
  }
}

// Stop returns once the last send has ended; the send's completion runs on
// another thread and must not touch the outbox after Stop may return: here
// the outbox is destroyed at once, many times over, while that completion
// is still on its way out.
TEST_F(OutboxTest, StopRacingTheLastCompletionLeavesNothingBehind) {
  AddRow("lintas", "6281000000001", "a");
  for (int round = 0; round < 300; ++round) {
    FakeLink fake;
    fake.hold = true;
    auto ob = std::make_unique<Outbox>(db_, "lintas", fake.Link());
    ob->PollOnce();
    ASSERT_EQ(fake.Count(), 1u);
    // Refused: nothing to delete, so Stop returns as soon as it may.
    std::thread completion([&] { fake.Fail(0, tessera::Error::New("server returned error 479")); });
    ob->Stop();
    ob.reset();
    completion.join();
  }
}

}  // namespace
}  // namespace lintas
