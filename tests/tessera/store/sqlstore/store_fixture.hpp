#pragma once
// A container on a fresh wa.db file with one paired device saved in it.
#include <gtest/gtest.h>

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

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Open();
    device_ = Pair("628111:3@s.whatsapp.net");
  }
  void Open() {
    auto c = Container::New(bg, "sqlite3", Address(), log::Noop());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    container_ = *c;
  }
  std::string Address() const { return "file:" + dir_.File("wa.db") + "?_foreign_keys=on"; }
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

  TempDir dir_;
  std::shared_ptr<Container> container_;
  std::shared_ptr<Device> device_;
};

}  // namespace sqlstore_test
