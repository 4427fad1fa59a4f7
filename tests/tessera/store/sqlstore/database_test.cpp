#include "tessera/store/sqlstore/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "tessera/store/sqlstore/dialect.hpp"
#include "tessera/store/sqlstore/postgres_database.hpp"
#include "tessera/store/sqlstore/sqlite_database.hpp"
#include "tessera/store/sqlstore/store_fixture.hpp"

namespace tessera::store::sqlstore {
namespace {

using sqlstore_test::Backend;
using sqlstore_test::BackendName;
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

class DatabaseTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    ASSERT_EQ(backend_.Prepare(), "");
    auto r = Database::Open(backend_.dialect(), backend_.Address());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    db_ = *r;
    ASSERT_TRUE(db_->ExecScript(bg, "CREATE TABLE t (k TEXT PRIMARY KEY, v bytea)").ok());
  }
  int64_t Count() { return (*db_->QueryRow(bg, "SELECT COUNT(*) FROM t"))->Int(0); }

  Backend backend_{GetParam()};
  std::shared_ptr<Database> db_;
};
INSTANTIATE_BOTH(DatabaseTest);

TEST_P(DatabaseTest, NumberedPlaceholdersBindByNumberAndBlobsKeepTheirForm) {
  // $2 appears before $1: binding must follow the numbers, not the order.
  ASSERT_TRUE(db_->Exec(bg, "INSERT INTO t (v, k) VALUES ($2, $1)", {"key", Bytes{1, 2, 3}}).ok());
  ASSERT_TRUE(db_->Exec(bg, "INSERT INTO t (k, v) VALUES ($1, $2)", {"empty", Bytes{}}).ok());
  ASSERT_TRUE(db_->Exec(bg, "INSERT INTO t (k, v) VALUES ($1, $2)", {"null", nullptr}).ok());
  auto row = db_->QueryRow(bg, "SELECT v FROM t WHERE k=$1", {"key"});
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->Blob(0), (Bytes{1, 2, 3}));
  auto empty = db_->QueryRow(bg, "SELECT v, length(v), v IS NULL FROM t WHERE k=$1", {"empty"});
  EXPECT_FALSE((*empty)->IsNull(0));
  EXPECT_EQ((*empty)->Int(1), 0);
  EXPECT_EQ((*empty)->Int(2), 0);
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

TEST_P(DatabaseTest, ErrorsCarryTheDriversCode) {
  ASSERT_TRUE(db_->Exec(bg, "INSERT INTO t (k) VALUES ($1)", {"a"}).ok());
  auto dup = db_->Exec(bg, "INSERT INTO t (k) VALUES ($1)", {"a"});
  ASSERT_FALSE(dup.ok());
  if (GetParam() == Dialect::SQLite) {
    auto* e = dup.error().As<SQLiteError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code(), SQLITE_CONSTRAINT);
  } else {
    auto* e = dup.error().As<PostgresError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->SQLState(), "23505");  // unique violation
  }
  // A failed statement leaves nothing half-run behind.
  EXPECT_TRUE(db_->Exec(bg, "INSERT INTO t (k) VALUES ($1)", {"b"}).ok());
}

TEST_P(DatabaseTest, TransactionCommitsOrRollsBackAndCallsJoinIt) {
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

// Writes whose result nobody reads may travel with the transaction's next
// read or its commit; they must still be seen by that read, land with the
// commit, and fail the transaction when one of them fails.
TEST_P(DatabaseTest, WritesOfATransactionAreSeenByItsReadsAndLandOrFailWithIt) {
  ASSERT_TRUE(db_->Write(bg, "INSERT INTO t (k) VALUES ($1)", {"outside"}).ok());
  EXPECT_EQ(Count(), 1);  // outside a transaction a write is done when it returns

  Error err = db_->DoTx(bg, [&](const Context& tx) -> Error {
    TRY(db_->Write(tx, "INSERT INTO t (k, v) VALUES ($1, $2)", {"a", Bytes{1, 2}}));
    TRY(db_->Write(tx, "INSERT INTO t (k, v) VALUES ($1, $2)", {"b", Bytes{}}));
    TRY_ASSIGN(auto row, db_->QueryRow(tx, "SELECT v FROM t WHERE k=$1", {"a"}));
    EXPECT_TRUE(row && row->Blob(0) == (Bytes{1, 2}));
    TRY(db_->Write(tx, "UPDATE t SET v=$2 WHERE k=$1", {"b", Bytes{9}}));
    // A statement whose count is read counts what the held writes did.
    TRY_ASSIGN(auto changed, db_->Exec(tx, "UPDATE t SET k=k WHERE v IS NOT NULL"));
    EXPECT_EQ(changed, 2);
    // More than a round trip holds, in count and in bytes.
    for (int i = 0; i < 2500; ++i) TRY(db_->Write(tx, "INSERT INTO t (k) VALUES ($1)", {fmt::format("n{}", i)}));
    for (int i = 0; i < 6; ++i) {
      TRY(db_->Write(tx, "INSERT INTO t (k, v) VALUES ($1, $2)", {fmt::format("big{}", i), Bytes(1 << 20, 7)}));
    }
    return {};
  });
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(Count(), 1 + 2 + 2500 + 6);
  EXPECT_EQ((*db_->QueryRow(bg, "SELECT v FROM t WHERE k=$1", {"b"}))->Blob(0), Bytes{9});
  EXPECT_EQ((*db_->QueryRow(bg, "SELECT SUM(length(v)) FROM t WHERE k LIKE 'big%'"))->Int(0), 6 << 20);

  // A failing write fails the transaction whether a read or the commit
  // comes after it, with the driver's code, and leaves nothing behind.
  const int64_t before = Count();
  for (bool readAfter : {false, true}) {
    Error failed = db_->DoTx(bg, [&](const Context& tx) -> Error {
      TRY(db_->Write(tx, "INSERT INTO t (k) VALUES ($1)", {"new"}));
      TRY(db_->Write(tx, "INSERT INTO t (k) VALUES ($1)", {"a"}));  // already there
      TRY(db_->Write(tx, "INSERT INTO t (k) VALUES ($1)", {"after"}));
      if (readAfter) TRY(db_->QueryRow(tx, "SELECT COUNT(*) FROM t"));
      return {};
    });
    ASSERT_FALSE(failed.ok()) << "read after: " << readAfter;
    if (GetParam() == Dialect::Postgres) {
      auto* e = failed.As<PostgresError>();
      ASSERT_NE(e, nullptr) << failed.Message();
      EXPECT_EQ(e->SQLState(), "23505");
    } else {
      auto* e = failed.As<SQLiteError>();
      ASSERT_NE(e, nullptr) << failed.Message();
      EXPECT_EQ(e->Code(), SQLITE_CONSTRAINT);
    }
    EXPECT_EQ(Count(), before);
  }

  // Writes of a transaction that is given up never land, and the connection
  // goes on.
  err = db_->DoTx(bg, [&](const Context& tx) -> Error {
    TRY(db_->Write(tx, "INSERT INTO t (k) VALUES ($1)", {"dropped"}));
    return Error::New("given up");
  });
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(Count(), before);
  EXPECT_TRUE(db_->DoTx(bg, [&](const Context& tx) { return db_->Write(tx, "DELETE FROM t WHERE k=$1", {"a"}); }).ok());
  EXPECT_EQ(Count(), before - 1);
}

TEST_P(DatabaseTest, StatementWithoutTheTransactionContextOnItsThreadFailsInsteadOfHanging) {
  Error inner;
  Error err = db_->DoTx(bg, [&](const Context&) -> Error {
    inner = db_->Exec(bg, "INSERT INTO t (k) VALUES ($1)", {"x"}).error();
    return {};
  });
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(inner.Is(ErrTxNotJoined)) << inner.Message();
  EXPECT_EQ(Count(), 0);
}

TEST_P(DatabaseTest, OtherThreadsWaitForTheTransaction) {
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

TEST_P(DatabaseTest, ManyDistinctStatementsStillRunOnceTheCacheIsFull) {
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

TEST_P(DatabaseTest, ClosedDatabaseRefusesWork) {
  db_->Close();
  EXPECT_TRUE(db_->Exec(bg, "SELECT 1").error().Is(ErrDatabaseClosed));
  EXPECT_TRUE(db_->DoTx(bg, [](const Context&) { return Error(); }).Is(ErrDatabaseClosed));
}

TEST(PostgresAddress, PasswordIsMaskedInEveryForm) {
  struct Case {
    const char* address;
    const char* shown;
  } cases[] = {
      {"postgres://lintas:s3cret@db.example:5432/wa", "postgres://lintas:****@db.example:5432/wa"},
      {"postgresql://lintas:p%40ss@db/wa?sslmode=require", "postgresql://lintas:****@db/wa?sslmode=require"},
      {"postgres://lintas@db/wa?password=s3cret&sslmode=disable", "postgres://lintas@db/wa?password=****&sslmode=disable"},
      {"postgres://db/wa", "postgres://db/wa"},
      {"postgres://u:p@ss@db/wa", "postgres://u:****@db/wa"},  // an '@' left unencoded
      {"postgres://u@db/wa", "postgres://u@db/wa"},
      {"host=db user=lintas password=s3cret dbname=wa", "host=db user=lintas password=**** dbname=wa"},
      {"host=db password = 'two words' dbname=wa", "host=db password = **** dbname=wa"},
      {"host=db password='it\\'s' dbname=wa", "host=db password=**** dbname=wa"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPassword(c.address), c.shown) << c.address;
}

// Passwords holding the characters that end a part of a URI, written as
// they are (as an operator may) and percent-encoded, in the user part, as a
// parameter and in a key=value string: neither the line shown nor the error
// of opening holds the password or a piece of it. Each password is two
// distinct halves around the character, so that a piece is easy to find.
TEST(PostgresAddress, PasswordsWithSpecialCharactersNeverShow) {
  struct Special {
    std::string raw;
    std::string encoded;
  } specials[] = {{"/", "%2F"}, {"?", "%3F"}, {"@", "%40"}, {"#", "%23"},
                  {"%", "%25"}, {":", "%3A"}, {" ", "%20"}, {"/?@#%: ", "%2F%3F%40%23%25%3A%20"}};
  const std::string left = "Xq7", right = "Zk9";
  for (const auto& sp : specials) {
    const std::string password = left + sp.raw + right;
    const std::string encoded = left + sp.encoded + right;
    std::string quoted;  // for key=value: in quotes, with ' and \ escaped
    for (char ch : password) quoted += (ch == '\'' || ch == '\\') ? std::string("\\") + ch : std::string(1, ch);
    const std::vector<std::string> addresses = {
        "postgres://lintas:" + password + "@127.0.0.1:1/wa",
        "postgres://lintas:" + encoded + "@127.0.0.1:1/wa?sslmode=disable",
        "postgresql://lintas:" + password + "@127.0.0.1:1/wa?connect_timeout=5",
        "postgres://lintas@127.0.0.1:1/wa?password=" + encoded + "&sslmode=disable",
        "host=127.0.0.1 port=1 user=lintas password='" + quoted + "' dbname=wa",
    };
    for (const auto& address : addresses) {
      const std::string shown = MaskPassword(address);
      EXPECT_NE(shown.find("****"), std::string::npos) << shown;
      auto opened = Database::Open(Dialect::Postgres, address);
      ASSERT_FALSE(opened.ok()) << address;  // nothing listens on port 1
      for (const std::string& text : {shown, opened.error().Message()}) {
        EXPECT_EQ(text.find(left), std::string::npos) << address << " -> " << text;
        EXPECT_EQ(text.find(right), std::string::npos) << address << " -> " << text;
      }
    }
  }
}

class PostgresDatabaseTest : public DatabaseTest {};
INSTANTIATE_TEST_SUITE_P(PostgresOnly, PostgresDatabaseTest, ::testing::Values(Dialect::Postgres), BackendName);

TEST_P(PostgresDatabaseTest, OpenErrorsNeverShowThePassword) {
  auto* srv = backend_.Server();
  const std::string secret = "Wr0ng-" + srv->Password();
  const std::string uri = fmt::format("postgres://{}:{}@127.0.0.1:{}/postgres", srv->User(), secret, srv->Port());
  auto wrong = Database::Open(Dialect::Postgres, uri);
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().Message().find("password authentication failed"), std::string::npos)
      << wrong.error().Message();
  // libpq quotes a malformed part of the address in its message.
  const std::string badEscape = "s3cret%zz";
  auto malformed = Database::Open(Dialect::Postgres, "postgres://u:" + badEscape + "@127.0.0.1/x");
  ASSERT_FALSE(malformed.ok());
  EXPECT_NE(malformed.error().Message().find("****"), std::string::npos) << malformed.error().Message();
  for (const auto& e : {wrong.error(), malformed.error()}) {
    EXPECT_EQ(e.Message().find(secret), std::string::npos) << e.Message();
    EXPECT_EQ(e.Message().find("s3cret"), std::string::npos) << e.Message();
  }
}

// PostgreSQL answers COMMIT of a transaction in which a statement failed
// with a rollback, not an error: the caller must still learn that nothing
// was written.
TEST_P(PostgresDatabaseTest, CommitAfterAFailedStatementIsAnError) {
  ASSERT_TRUE(db_->Exec(bg, "INSERT INTO t (k) VALUES ($1)", {"a"}).ok());
  Error err = db_->DoTx(bg, [&](const Context& tx) -> Error {
    EXPECT_TRUE(db_->Exec(tx, "INSERT INTO t (k) VALUES ($1)", {"b"}).ok());
    EXPECT_FALSE(db_->Exec(tx, "INSERT INTO t (k) VALUES ($1)", {"a"}).ok());
    return {};  // the failure is ignored here
  });
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(Count(), 1);
}

// The connection dies while a transaction's writes wait to be sent: the
// commit reports it, nothing lands, and the next call connects again.
TEST_P(PostgresDatabaseTest, ConnectionLostBeforeTheHeldWritesAreSentFailsTheCommitThenReconnects) {
  auto other = Database::Open(Dialect::Postgres, backend_.Address());
  ASSERT_TRUE(other.ok()) << other.error().Message();
  const int64_t pid = (*db_->QueryRow(bg, "SELECT pg_backend_pid()"))->Int(0);
  Error err = db_->DoTx(bg, [&](const Context& tx) -> Error {
    TRY(db_->Write(tx, "INSERT INTO t (k) VALUES ($1)", {"lost"}));
    TRY((*other)->Exec(bg, "SELECT pg_terminate_backend($1)", {pid}));
    for (int i = 0; i < 500; ++i) {
      auto left = (*other)->QueryRow(bg, "SELECT COUNT(*) FROM pg_stat_activity WHERE pid=$1", {pid});
      if (left.ok() && (*left)->Int(0) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    TRY(db_->Write(tx, "INSERT INTO t (k) VALUES ($1)", {"lost2"}));
    return {};
  });
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(db_->Write(bg, "INSERT INTO t (k) VALUES ($1)", {"after"}).ok());
  EXPECT_TRUE(db_->DoTx(bg, [&](const Context& tx) { return db_->Write(tx, "INSERT INTO t (k) VALUES ('tx')"); }).ok());
  auto keys = db_->Query(bg, "SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].Text(0), "after");
  EXPECT_EQ((*keys)[1].Text(0), "tx");
}

}  // namespace
}  // namespace tessera::store::sqlstore
