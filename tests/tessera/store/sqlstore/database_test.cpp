#include "tessera/store/sqlstore/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "tessera/store/sqlstore/dialect.hpp"
#include "tessera/store/sqlstore/temp_dir.hpp"

namespace tessera::store::sqlstore {
namespace {

using sqlstore_test::TempDir;
const Context bg = Context::Background();

TEST(Dialect, NamesAndPlaceholders) {
  struct Case {
    const char* name;
    std::optional<Dialect> want;
  } cases[] = {
      {"sqlite3", Dialect::SQLite},   {"SQLite", Dialect::SQLite},     {"litestream", Dialect::SQLite},
      {"postgres", Dialect::Postgres}, {"postgresql", Dialect::Postgres}, {"pgx", Dialect::Postgres},
      {"mysql", std::nullopt},        {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = ParseDialect(c.name);
    if (c.want) {
      ASSERT_TRUE(d.ok()) << c.name;
      EXPECT_EQ(*d, *c.want) << c.name;
    } else {
      ASSERT_FALSE(d.ok()) << c.name;
      EXPECT_EQ(d.error().Message(), fmt::format("unknown dialect '{}'", c.name));
    }
  }
  EXPECT_EQ(RewritePlaceholders("SELECT $1, '$2', \"$3\", $10 || 'a''$4'", Dialect::SQLite),
            "SELECT ?1, '$2', \"$3\", ?10 || 'a''$4'");
  EXPECT_EQ(RewritePlaceholders("SELECT $1", Dialect::Postgres), "SELECT $1");
}

TEST(Database, OpenCreatesPrivateWalFile) {
  TempDir dir;
  std::string path = dir.File("wa.db");
  auto db = Database::Open("file:" + path + "?_foreign_keys=on");
  ASSERT_TRUE(db.ok()) << db.error().Message();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto fk = (*db)->QueryRow(bg, "PRAGMA foreign_keys");
  ASSERT_TRUE(fk.ok());
  EXPECT_EQ((*fk)->Int(0), 1);
  auto jm = (*db)->QueryRow(bg, "PRAGMA journal_mode");
  ASSERT_TRUE(jm.ok());
  EXPECT_EQ((*jm)->Text(0), "wal");

  auto off = Database::Open("file:" + dir.File("b.db"));
  ASSERT_TRUE(off.ok());
  EXPECT_EQ((*(*off)->QueryRow(bg, "PRAGMA foreign_keys"))->Int(0), 0);

  EXPECT_FALSE(Database::Open("file:" + path + "?_busy_timeout=soon").ok());
}

TEST(Database, FileThatIsNotSQLiteFailsAtOpen) {
  TempDir dir;
  std::string path = dir.File("wa.db");
  std::ofstream(path) << std::string(4096, 'x');
  auto db = Database::Open("file:" + path + "?_foreign_keys=on");
  ASSERT_FALSE(db.ok());
  EXPECT_NE(db.error().Message().find("not a database"), std::string::npos) << db.error().Message();
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Database::Open("file:" + dir_.File("t.db") + "?_foreign_keys=on");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    db_ = *r;
    ASSERT_TRUE(db_->ExecScript(bg, "CREATE TABLE t (k TEXT PRIMARY KEY, v bytea)").ok());
  }
  int64_t Count() { return (*db_->QueryRow(bg, "SELECT COUNT(*) FROM t"))->Int(0); }

  TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(DatabaseTest, NumberedPlaceholdersBindByNumberAndBlobsKeepTheirForm) {
  // $2 appears before $1: binding must follow the numbers, not the order.
  ASSERT_TRUE(db_->Exec(bg, "INSERT INTO t (v, k) VALUES ($2, $1)", {"key", Bytes{1, 2, 3}}).ok());
  ASSERT_TRUE(db_->Exec(bg, "INSERT INTO t (k, v) VALUES ($1, $2)", {"empty", Bytes{}}).ok());
  ASSERT_TRUE(db_->Exec(bg, "INSERT INTO t (k, v) VALUES ($1, $2)", {"null", nullptr}).ok());
  auto row = db_->QueryRow(bg, "SELECT v FROM t WHERE k=$1", {"key"});
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->Blob(0), (Bytes{1, 2, 3}));
  auto empty = db_->QueryRow(bg, "SELECT v, typeof(v) FROM t WHERE k=$1", {"empty"});
  EXPECT_FALSE((*empty)->IsNull(0));
  EXPECT_EQ((*empty)->Text(1), "blob");
  EXPECT_TRUE((*db_->QueryRow(bg, "SELECT v FROM t WHERE k=$1", {"null"}))->IsNull(0));
  auto none = db_->QueryRow(bg, "SELECT v FROM t WHERE k=$1", {"missing"});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  auto changed = db_->Exec(bg, "UPDATE t SET v=NULL WHERE k<>$1", {"x"});
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, 3);
  // Wrong argument counts are caught instead of binding NULL silently.
  EXPECT_FALSE(db_->Exec(bg, "INSERT INTO t (k, v) VALUES ($1, $2)", {"only-one"}).ok());
  EXPECT_FALSE(db_->Exec(bg, "DELETE FROM t; DELETE FROM t").ok());
}

TEST_F(DatabaseTest, SQLiteErrorsCarryTheirCode) {
  ASSERT_TRUE(db_->Exec(bg, "INSERT INTO t (k) VALUES ($1)", {"a"}).ok());
  auto dup = db_->Exec(bg, "INSERT INTO t (k) VALUES ($1)", {"a"});
  ASSERT_FALSE(dup.ok());
  auto* e = dup.error().As<SQLiteError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), SQLITE_CONSTRAINT);
  // The statement cache must not keep a failed statement half-run.
  EXPECT_TRUE(db_->Exec(bg, "INSERT INTO t (k) VALUES ($1)", {"b"}).ok());
}

TEST_F(DatabaseTest, TransactionCommitsOrRollsBackAndCallsJoinIt) {
  Error err = db_->DoTx(bg, [&](const Context& tx) -> Error {
    EXPECT_TRUE(db_->InTx(tx));
    TRY(db_->Exec(tx, "INSERT INTO t (k) VALUES ($1)", {"a"}));
    // A nested DoTx with the transaction's context joins it.
    TRY(db_->DoTx(tx, [&](const Context& inner) -> Error {
      TRY(db_->Exec(inner, "INSERT INTO t (k) VALUES ($1)", {"b"}));
      return {};
    }));
    EXPECT_EQ((*db_->QueryRow(tx, "SELECT COUNT(*) FROM t"))->Int(0), 2);
    return {};
  });
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(Count(), 2);

  const Error boom = Error::New("boom");
  Context leaked = bg;
  err = db_->DoTx(bg, [&](const Context& tx) -> Error {
    leaked = tx;
    TRY(db_->Exec(tx, "INSERT INTO t (k) VALUES ($1)", {"c"}));
    TRY(db_->DoTx(tx, [&](const Context& inner) -> Error {
      TRY(db_->Exec(inner, "DELETE FROM t WHERE k=$1", {"a"}));
      return boom;
    }));
    return {};
  });
  EXPECT_TRUE(err.Is(boom));
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ((*db_->QueryRow(bg, "SELECT COUNT(*) FROM t WHERE k='a'"))->Int(0), 1);
  // A context kept beyond its transaction cannot write outside it.
  EXPECT_TRUE(db_->Exec(leaked, "DELETE FROM t").error().Is(ErrTxFinished));
  EXPECT_EQ(Count(), 2);
}

TEST_F(DatabaseTest, StatementWithoutTheTransactionContextOnItsThreadFailsInsteadOfHanging) {
  Error inner;
  Error err = db_->DoTx(bg, [&](const Context&) -> Error {
    inner = db_->Exec(bg, "INSERT INTO t (k) VALUES ($1)", {"x"}).error();
    return {};
  });
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(inner.Is(ErrTxNotJoined)) << inner.Message();
  EXPECT_EQ(Count(), 0);
}

TEST_F(DatabaseTest, OtherThreadsWaitForTheTransaction) {
  std::promise<void> inTx, release;
  std::thread owner([&] {
    (void)db_->DoTx(bg, [&](const Context& tx) -> Error {
      TRY(db_->Exec(tx, "INSERT INTO t (k) VALUES ($1)", {"first"}));
      inTx.set_value();
      release.get_future().wait();
      return {};
    });
  });
  inTx.get_future().wait();
  // A waiter whose context ends gives up with the context's error.
  auto [cctx, cancel] = Context::WithCancel(bg);
  auto canceled = std::async(std::launch::async, [&, c = cctx] {
    return db_->Exec(c, "INSERT INTO t (k) VALUES ($1)", {"never"}).error();
  });
  auto [tctx, tcancel] = Context::WithTimeout(bg, std::chrono::milliseconds(20));
  Error timedOut = db_->Exec(tctx, "INSERT INTO t (k) VALUES ($1)", {"never2"}).error();
  EXPECT_TRUE(timedOut.Is(ErrDeadlineExceeded)) << timedOut.Message();
  cancel();
  EXPECT_TRUE(canceled.get().Is(ErrCanceled));
  auto waiter = std::async(std::launch::async, [&] {
    return db_->Exec(bg, "INSERT INTO t (k) VALUES ($1)", {"second"}).error();
  });
  release.set_value();
  owner.join();
  EXPECT_TRUE(waiter.get().ok());
  EXPECT_EQ(Count(), 2);
  tcancel();
}

TEST_F(DatabaseTest, ManyDistinctStatementsStillRunOnceTheCacheIsFull) {
  Error err = db_->DoTx(bg, [&](const Context& tx) -> Error {
    for (int i = 0; i < 300; ++i) {
      TRY_ASSIGN(auto r, db_->QueryRow(tx, fmt::format("SELECT $1 + {}", i), {1000}));
      EXPECT_EQ(r->Int(0), 1000 + i);
      TRY(db_->Exec(tx, fmt::format("INSERT INTO t (k) VALUES ('{}')", i)));
    }
    return {};
  });
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(Count(), 300);
  // A statement that failed to step is released as well.
  EXPECT_FALSE(db_->Exec(bg, "INSERT INTO t (k) VALUES ('0') -- uncached").ok());
}

TEST_F(DatabaseTest, ClosedDatabaseRefusesWork) {
  db_->Close();
  EXPECT_TRUE(db_->Exec(bg, "SELECT 1").error().Is(ErrDatabaseClosed));
  EXPECT_TRUE(db_->DoTx(bg, [](const Context&) { return Error(); }).Is(ErrDatabaseClosed));
}

}  // namespace
}  // namespace tessera::store::sqlstore
