// The IRS statements against a real MariaDB server.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <thread>

#include "database/irs.hpp"
#include "support/mariadb/mariadb_server.hpp"

namespace lintas {
namespace {

using testing::MariaDbServer;

// EVP_Digest writes the raw bytes and their count, and each byte becomes two lowercase hex digits,
// with a leading zero where needed (byte 10 gives "0a"). MD5 therefore yields 32 characters and
// SHA-1 yields 40.
std::string hexDigest(const EVP_MD* md, const std::string& in) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), out, &len, md, nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// Gives each test a new database, with db_ as the handle passed to the functions under test. The
// helpers exec() and query() go through srv_ instead, so preparing and checking rows does not
// depend on that handle.
class IrsBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    srv_ = testing::SharedMariaDb(&err);
    ASSERT_NE(srv_, nullptr) << err;
    name_ = testing::UniqueDatabaseName("irs");
    ASSERT_FALSE(srv_->CreateIrsDatabase(name_)) << "create database";
    auto db = DB::Open(srv_->DsnFor(name_));
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = *db;
  }
  void exec(const std::string& sql) { ASSERT_FALSE(srv_->Exec(name_, sql)) << sql; }
  // A failed statement marks the test as failed and gives empty Rows, so callers check the row
  // count before indexing or use at().
  Rows query(const std::string& sql) {
    auto r = srv_->Query(name_, sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().Message();
    return r.ok() ? *r : Rows{};
  }

  MariaDbServer* srv_ = nullptr;
  std::string name_;
  std::shared_ptr<DB> db_;
};

TEST_F(IrsBridge, InsertStoresValuesLiterallyWithServerDigest) {
  // The text would close a quoted literal and start a second statement if it were pasted into the
  // SQL. The backslash, the four-byte emoji and the two-byte letter check escaping and character
  // set as well.
  const std::string hostile = "isi'); DROP TABLE info; -- \"\\ 😀 ü";
  // Joins number, time, text and route without separators. The test hashes this same string below
  // to work out the expected kode.
  const std::string input = "0812345678" "2024/01/02 15:04:05" + hostile + "jalur1";
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(InsertPesanTerima(*db_, "2024/01/02 15:04:05", "lintas", "0812345678", hostile, input));
  EXPECT_FALSE(InsertPesanTerima(*db_, "2024/01/02 15:04:06", "lintas", "0899", "", ""));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  // DATE_FORMAT fixes the shape of the time, so the value sent with slashes is compared in dashed
  // form.
  Rows r = query(
      "SELECT idpesanterima, DATE_FORMAT(tgl_entri, '%Y-%m-%d %H:%i:%s'), userserver, pengirim, pesan, kode "
      "FROM pesanterimacentergt ORDER BY idpesanterima");
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_NE(r.rows[0][0], "0");  // identity assigned by the server
  EXPECT_NE(r.rows[0][0], r.rows[1][0]);
  EXPECT_EQ(r.rows[0][1], "2024-01-02 15:04:05");
  EXPECT_EQ(r.rows[0][2], "lintas");
  EXPECT_EQ(r.rows[0][3], "0812345678");
  EXPECT_EQ(r.rows[0][4], hostile);  // bound, not pasted: no injection, utf8mb4 intact
  // The outer MD5 runs over the 40 hex characters of the SHA-1, not over its 20 raw bytes; hashing
  // the raw bytes would give a different kode.
  EXPECT_EQ(r.rows[0][5], hexDigest(EVP_md5(), hexDigest(EVP_sha1(), input)));
  EXPECT_EQ(r.rows[1][4], "");
  // Empty input still has a digest, so kode is filled in for an empty message too.
  EXPECT_EQ(r.rows[1][5], hexDigest(EVP_md5(), hexDigest(EVP_sha1(), "")));
  // COUNT gives one row even for an empty table. Had the hostile text dropped info, query() would
  // fail and return no rows.
  EXPECT_EQ(query("SELECT COUNT(*) FROM info").rows.size(), 1u);
}

TEST_F(IrsBridge, InsertFailurePrintsDriverErrorOnStdout) {
  // With the table gone the server itself refuses the insert, which gives a driver error with a
  // known code.
  exec("DROP TABLE pesanterimacentergt");
  ::testing::internal::CaptureStdout();
  tessera::Error err = InsertPesanTerima(*db_, "2024/01/02 15:04:05", "lintas", "08", "x", "x");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<MySQLError>(), nullptr);
  EXPECT_EQ(err.As<MySQLError>()->Code(), 1146u);  // no such table
  // The whole output is compared, so the message must be printed once, with one line break and
  // nothing around it.
  EXPECT_EQ(out, err.Message() + "\n");
}

TEST_F(IrsBridge, OutboxGivesTodaysRowsOfThisTerminalOnly) {
  const std::string longText(1000, 'x');
  // Rows 10 and 14 lie just inside today's limits. Row 11 is yesterday at 23:59:59 and row 13 is
  // tomorrow at midnight, so both fall outside, and row 12 is from today but belongs to another
  // terminal. Row 14 also carries 1008 characters with a line break, to show that long text comes
  // back whole.
  exec("INSERT INTO pesankirimcenterGT VALUES "
       "(10, CONCAT(CURRENT_DATE, ' 00:00:01'), 'lintas', '0811', 'pagi'),"
       "(11, CURRENT_DATE - INTERVAL 1 SECOND, 'lintas', '0812', 'kemarin'),"
       "(12, CONCAT(CURRENT_DATE, ' 12:30:00'), 'lain', '0813', 'terminal lain'),"
       "(13, CURRENT_DATE + INTERVAL 1 DAY, 'lintas', '0814', 'besok'),"
       "(14, CONCAT(CURRENT_DATE, ' 23:59:59'), 'lintas', '0815', '" + longText + "\nbaris 2')");
  // The date comes from the server, whose CURRENT_DATE also placed the rows, so the expected
  // values do not depend on the test machine's time zone.
  auto today = query("SELECT CURRENT_DATE").rows.at(0).at(0).value();

  auto rows = GetPesanTerima(*db_, "lintas");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (PesanKirim{10, today + " 00:00:01", "lintas", "0811", "pagi"}));
  EXPECT_EQ((*rows)[1], (PesanKirim{14, today + " 23:59:59", "lintas", "0815", longText + "\nbaris 2"}));

  // A terminal without rows gives a successful, empty result, not an error.
  auto none = GetPesanTerima(*db_, "nobody");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(IrsBridge, OutboxReadFailsOnExtraColumnOrNull) {
  // Each case changes the table first and then adds one row for today that belongs to "lintas", so
  // the read does meet it. The sixth-column insert names its columns and leaves status to its
  // default.
  struct Case {
    const char* name;
    const char* alter;
    const char* row;
  } cases[] = {
      {"sixth column", "ALTER TABLE pesankirimcenterGT ADD COLUMN status INT DEFAULT 0",
       "INSERT INTO pesankirimcenterGT (WaktuKirim, userserver, untukuser, isi) VALUES (NOW(), 'lintas', '08', 'a')"},
      {"NULL text", "ALTER TABLE pesankirimcenterGT MODIFY isi TEXT NULL",
       "INSERT INTO pesankirimcenterGT VALUES (1, NOW(), 'lintas', '08', NULL)"},
      {"NULL number", "ALTER TABLE pesankirimcenterGT MODIFY untukuser VARCHAR(64) NULL",
       "INSERT INTO pesankirimcenterGT VALUES (1, NOW(), 'lintas', NULL, 'a')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A database per case keeps one ALTER from affecting the next case.
    std::string name = testing::UniqueDatabaseName("irs");
    ASSERT_FALSE(srv_->CreateIrsDatabase(name));
    ASSERT_FALSE(srv_->Exec(name, c.alter));
    ASSERT_FALSE(srv_->Exec(name, c.row));
    auto db = DB::Open(srv_->DsnFor(name));
    ASSERT_TRUE(db.ok());
    ::testing::internal::CaptureStdout();
    auto rows = GetPesanTerima(**db, "lintas");
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(out, rows.error().Message() + "\n");
    // The same failure on every poll until the row is changed.
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(GetPesanTerima(**db, "lintas").ok());
    ::testing::internal::GetCapturedStdout();
  }
}

TEST_F(IrsBridge, DeleteRemovesOneRowAndMissingIdIsNoError) {
  exec("INSERT INTO pesankirimcenterGT VALUES (5, NOW(), 'lintas', '08', 'a'), (6, NOW(), 'lintas', '08', 'b')");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(DeleteData(*db_, "5"));
  // The row is already gone here, so this delete matches nothing and must still report success
  // without printing.
  EXPECT_FALSE(DeleteData(*db_, "5"));
  EXPECT_FALSE(DeleteData(*db_, "999"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  Rows r = query("SELECT idpesankirim FROM pesankirimcenterGT");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0], "6");
}

TEST_F(IrsBridge, PriceRoute) {
  // Here want is compared only when ok is true. An empty table and an empty text both succeed with
  // "", while a NULL in the last row fails even though 'a' stands before it.
  struct Case {
    const char* name;
    std::vector<std::string> inserts;
    bool ok;
    std::string want;
  } cases[] = {
      {"empty table", {}, true, ""},
      {"last row counts", {"INSERT INTO info VALUES ('a'), ('b'), ('jalur-3')"}, true, "jalur-3"},
      {"empty text", {"INSERT INTO info VALUES ('')"}, true, ""},
      {"NULL", {"INSERT INTO info VALUES ('a'), (NULL)"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = testing::UniqueDatabaseName("irs");
    ASSERT_FALSE(srv_->CreateIrsDatabase(name));
    for (const auto& s : c.inserts) ASSERT_FALSE(srv_->Exec(name, s));
    auto db = DB::Open(srv_->DsnFor(name));
    ASSERT_TRUE(db.ok());
    ::testing::internal::CaptureStdout();
    auto v = GetJalurHarga(**db);
    std::string out = ::testing::internal::GetCapturedStdout();
    // Stops the test on a mismatch, because the branches below read either the value or the error.
    ASSERT_EQ(v.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*v, c.want);
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out, v.error().Message() + "\n");
    }
  }
}

TEST(IrsBridgeServerDown, EveryStatementFailsAndSaysWhy) {
  // Starts a server of its own, because stopping the shared one would break the other tests.
  auto srv = MariaDbServer::Start();
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  auto db = DB::Open((*srv)->DsnFor("avr"));
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(GetJalurHarga(**db).ok());  // works while up; leaves an idle connection
  (*srv)->Stop();

  // Runs before the capture starts, so nothing it might print can enter the line count below.
  EXPECT_TRUE((*db)->Ping());
  ::testing::internal::CaptureStdout();
  // These four calls account for the four line breaks expected below; adding a call here changes
  // that count.
  EXPECT_TRUE(InsertPesanTerima(**db, "2024/01/02 15:04:05", "lintas", "08", "x", "x"));
  EXPECT_FALSE(GetPesanTerima(**db, "lintas").ok());
  EXPECT_TRUE(DeleteData(**db, "1"));
  EXPECT_FALSE(GetJalurHarga(**db).ok());
  std::string out = ::testing::internal::GetCapturedStdout();
  // One line per failed statement, each the driver's connection error.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
  // 2002 is the client library's code for failing to connect, so at least one line must report a
  // refused new connection, not just the loss of the idle one.
  EXPECT_NE(out.find("Error 2002"), std::string::npos) << out;
}

}  // namespace
}  // namespace lintas
