#pragma once
// A container with one paired device saved in it, on either dialect: a fresh
// wa.db file, or a fresh database of the binary's private PostgreSQL server.
// Store tests are written once as TEST_P and run on both (INSTANTIATE_BOTH).
#include <gtest/gtest.h>

#include "support/postgres/postgres_server.hpp"
#include "tessera/store/sqlstore/container.hpp"
#include "tessera/store/sqlstore/sqlstore.hpp"
#include "tessera/store/sqlstore/temp_dir.hpp"

namespace sqlstore_test {

using namespace tessera;
using namespace tessera::store;
using namespace tessera::store::sqlstore;

inline const Context bg = Context::Background();

inline types::JID MustJID(const std::string& s) {
  auto j = types::ParseJID(s);
  EXPECT_TRUE(j.ok()) << s;
  return j.ok() ? *j : types::JID{};
}

inline proto::ADVSignedDeviceIdentity TestAccount() {
  proto::ADVSignedDeviceIdentity a;
  a.set_details("details");
  a.set_accountsignature(std::string(64, 'a'));
  a.set_accountsignaturekey(std::string(32, 'k'));
  a.set_devicesignature(std::string(64, 'd'));
  return a;
}

inline std::string BackendName(const ::testing::TestParamInfo<Dialect>& info) {
  return info.param == Dialect::Postgres ? "Postgres" : "SQLite";
}

// Runs the TEST_Ps of suite on SQLite and on PostgreSQL.
#define INSTANTIATE_BOTH(suite) \
  INSTANTIATE_TEST_SUITE_P(Dialects, suite, ::testing::Values(Dialect::SQLite, Dialect::Postgres), BackendName)

// A fresh, empty store of the dialect: its dialect name and address.
class Backend {
 public:
  explicit Backend(Dialect d) : dialect_(d) {}
  // Empty on success; a PostgreSQL server that cannot be started fails the test.
  std::string Prepare() {
    if (dialect_ == Dialect::SQLite) {
      address_ = "file:" + dir_.File("wa.db") + "?_foreign_keys=on";
      return {};
    }
    std::string err;
    server_ = lintas::testing::SharedPostgres(&err);
    if (!server_) return "PostgreSQL test server: " + err;
    const std::string name = lintas::testing::UniquePostgresName("store");
    if (Error e = server_->CreateDatabase(name)) return e.Message();
    address_ = server_->URIFor(name);
    return {};
  }
  Dialect dialect() const { return dialect_; }
  std::string DialectName() const { return dialect_ == Dialect::Postgres ? "postgres" : "sqlite3"; }
  const std::string& Address() const { return address_; }
  lintas::testing::PostgresServer* Server() const { return server_; }

 private:
  Dialect dialect_;
  TempDir dir_;
  std::string address_;
  lintas::testing::PostgresServer* server_ = nullptr;
};

class StoreTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    std::string err = backend_.Prepare();
    ASSERT_EQ(err, "");
    Open();
    if (pairOnSetUp_) device_ = Pair("628111:3@s.whatsapp.net");
  }
  void Open() {
    auto c = Container::New(bg, backend_.DialectName(), backend_.Address(), log::Noop());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    container_ = *c;
  }
  std::shared_ptr<Device> Pair(const std::string& jid) {
    auto d = container_->NewDevice();
    d->ID = MustJID(jid);
    d->Account = TestAccount();
    d->Platform = "android";
    Error e = container_->PutDevice(bg, *d);
    EXPECT_TRUE(e.ok()) << e.Message();
    return d;
  }
  SQLStore& S() { return *std::dynamic_pointer_cast<SQLStore>(device_->Sessions); }
  Database& DB() { return *container_->DB(); }
  int64_t Count(const std::string& sql, const Args& args = {}) {
    auto r = DB().QueryRow(bg, sql, args);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() && *r ? (*r)->Int(0) : -1;
  }
  // Sets column of every row of table to n zero bytes, past the table's
  // length check: what a damaged store may hold.
  void ForceBlobLength(const std::string& table, const std::string& column, size_t n) {
    Error e;
    if (backend_.dialect() == Dialect::SQLite) {
      e = DB().ExecScript(bg, fmt::format("PRAGMA ignore_check_constraints=ON; UPDATE {} SET {}=zeroblob({}); "
                                          "PRAGMA ignore_check_constraints=OFF;",
                                          table, column, n));
    } else {
      e = DB().ExecScript(bg, fmt::format("ALTER TABLE {0} DROP CONSTRAINT {0}_{1}_check", table, column));
      if (!e) e = DB().Exec(bg, fmt::format("UPDATE {} SET {}=$1", table, column), {Bytes(n, 0)}).error();
    }
    ASSERT_TRUE(e.ok()) << e.Message();
  }

  Backend backend_{GetParam()};
  bool pairOnSetUp_ = true;
  std::shared_ptr<Container> container_;
  std::shared_ptr<Device> device_;
};

}  // namespace sqlstore_test
