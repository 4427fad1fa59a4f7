#pragma once
// A device linked as a companion with a stand-in account, as pairing leaves
// the store: in any store, or in a SQLite store of its own in a fresh
// directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tessera/store/sqlstore/container.hpp"
#include "tessera/util/log/log.hpp"

namespace tessera::testing {

// A new device of sql, saved as linked to a stand-in account. A failure is
// a fatal test failure (check HasFatalFailure after the call).
inline void SaveLinkedDevice(const std::shared_ptr<store::sqlstore::Container>& sql, const types::JID& own,
                             std::shared_ptr<store::Device>& device) {
  device = sql->NewDevice();
  device->ID = own;
  proto::ADVSignedDeviceIdentity account;
  account.set_details("signed details");
  account.set_accountsignaturekey(std::string(32, 'k'));
  account.set_accountsignature(std::string(64, 's'));
  account.set_devicesignature(std::string(64, 'd'));
  device->Account = account;
  Error saved = device->Save(Context::Background());
  ASSERT_FALSE(saved) << saved.Message();
}

// Fills sql and device; a failure is a fatal test failure (check
// HasFatalFailure after the call).
inline void OpenLinkedSQLiteDevice(const std::filesystem::path& dir, const types::JID& own,
                                   std::shared_ptr<store::sqlstore::Container>& sql,
                                   std::shared_ptr<store::Device>& device) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto c = store::sqlstore::Container::New(Context::Background(), "sqlite3",
                                           "file:" + (dir / "wa.db").string() + "?_foreign_keys=on", log::Noop());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  sql = *c;
  SaveLinkedDevice(sql, own, device);
}

}  // namespace tessera::testing
