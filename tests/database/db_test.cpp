// The connection pool: settings checks, concurrent use, broken connections,
// time-outs and close.
#include <gtest/gtest.h>

#include <thread>

#include "database/db.hpp"
#include "support/mariadb/mariadb_server.hpp"

namespace lintas {
namespace {

// Gives each test its own newly named database on the shared server, so rows and connections of
// one test never show up in another. Tests reach that database through the pool from open(), and
// through srv_ when they need to act behind the pool's back. A returned error counts as true, so
// ASSERT_FALSE around a statement means it must succeed.
class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    srv_ = testing::SharedMariaDb(&err);
    ASSERT_NE(srv_, nullptr) << err;
    name_ = testing::UniqueDatabaseName("pool");
    ASSERT_FALSE(srv_->CreateIrsDatabase(name_));
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed open
  // gives null, so callers check the pointer before using it.
  std::shared_ptr<DB> open(DBOptions o = {}) {
    auto db = DB::Open(srv_->DsnFor(name_), o);
    EXPECT_TRUE(db.ok()) << db.error().Message();
    return db.ok() ? *db : nullptr;
  }
  testing::MariaDbServer* srv_ = nullptr;
  std::string name_;
};

TEST(PoolOpen, RejectsPortsThatCannotFormAnAddress) {
  // 70000 is above the highest port, 65535; "33o6" holds a letter, and " 3306" has a leading blank
  // that a lenient number parser would skip.
  for (const char* port : {"", "abc", "0", "70000", "33o6", " 3306", "-1"}) {
    auto db = DB::Open(Dsn{"localhost", port, "irs", "secret-pw", "avr"});
    ASSERT_FALSE(db.ok()) << "port '" << port << "'";
    EXPECT_EQ(db.error().Message().find("secret-pw"), std::string::npos);
  }
  EXPECT_TRUE(DB::Open(Dsn{"localhost", "3306", "irs", "", "avr"}).ok());  // no contact yet
}

TEST_F(Pool, ConcurrentStatementsFromManyThreads) {
  // Eight threads share a pool with maxOpen 3, so there are more callers than connections.
  auto db = open(DBOptions{.maxOpen = 3, .maxIdle = 2});
  ASSERT_TRUE(db);
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (db->Exec("INSERT INTO info VALUES (?)", {fmt::format("{}-{}", t, i)})) ++failures;
        if (!db->Query("SELECT COUNT(*) FROM info").ok()) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto n = db->Query("SELECT COUNT(DISTINCT jalurharga) FROM info");
  ASSERT_TRUE(n.ok());
  // 8 threads times 25 rounds give 200 different texts, "0-0" to "7-24"; a lost insert would lower
  // the count.
  EXPECT_EQ(n->rows.at(0).at(0), "200");
}

TEST_F(Pool, ArgumentCountMustMatchPlaceholders) {
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->Exec("INSERT INTO info VALUES (?)", {}));
  EXPECT_TRUE(db->Exec("INSERT INTO info VALUES (?)", {"a", "b"}));
  EXPECT_FALSE(db->Exec("INSERT INTO info VALUES (?)", {"a"}));
}

TEST_F(Pool, ConnectionKilledWhileIdleIsReplaced) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Exec("INSERT INTO info VALUES ('x')"));
  // Kill the pooled connection behind the handle's back, as a server's idle
  // time-out or restart would.
  auto ids = srv_->Query("", fmt::format("SELECT ID FROM information_schema.PROCESSLIST WHERE DB='{}'", name_));
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  ASSERT_FALSE(ids->rows.empty());
  // The database name is unique to this test, so the filter spares the other connections of the
  // shared server.
  for (const auto& r : ids->rows) ASSERT_FALSE(srv_->Exec("", "KILL " + r[0].value()));

  auto rows = db->Query("SELECT jalurharga FROM info");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  EXPECT_EQ(rows->rows.size(), 1u);
}

TEST_F(Pool, StatementOnHalfDeadConnectionTimesOut) {
  auto db = open(DBOptions{.readTimeout = std::chrono::seconds(1)});
  ASSERT_TRUE(db);
  // The server stays silent longer than the read time-out.
  auto r = db->Query("SELECT SLEEP(4)");
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().As<MySQLError>(), nullptr);
  EXPECT_EQ(r.error().As<MySQLError>()->Code(), 2013u) << r.error().Message();  // lost connection
  EXPECT_TRUE(db->Query("SELECT 1").ok());                            // the next one gets a fresh connection
}

TEST_F(Pool, ClosedHandleRefusesStatements) {
  auto db = open();
  ASSERT_TRUE(db);
  // Shows that the handle worked before Close, so the refusals below come from closing it.
  ASSERT_FALSE(db->Ping());
  db->Close();
  EXPECT_TRUE(db->Closed());
  EXPECT_TRUE(db->Ping().Is(ErrDBClosed));
  EXPECT_TRUE(db->Exec("INSERT INTO info VALUES ('x')").Is(ErrDBClosed));
  EXPECT_FALSE(db->Query("SELECT 1").ok());
  db->Close();  // twice is fine
}

TEST_F(Pool, CloseWhileStatementsRunDoesNotDisturbThem) {
  auto db = open();
  ASSERT_TRUE(db);
  std::thread slow([&] { EXPECT_TRUE(db->Query("SELECT SLEEP(1)").ok()); });
  // Close only once the statement is running on the server.
  for (int i = 0; i < 200; ++i) {
    // Comparing the whole INFO text keeps this polling query, which merely contains the same
    // words, from finding itself.
    auto r = srv_->Query("", "SELECT 1 FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP(1)'");
    if (r.ok() && !r->rows.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  db->Close();
  // The thread uses db by reference, so it must end before the test returns.
  slow.join();
  EXPECT_TRUE(db->Ping().Is(ErrDBClosed));
}

}  // namespace
}  // namespace lintas
