#pragma once
// The device container: owns the database, brings its schema up to date, and
// loads, saves and deletes device rows. One container serves every device
// row of the file.
#include <memory>
#include <string_view>
#include <vector>

#include "tessera/store/sqlstore/database.hpp"
#include "tessera/store/sqlstore/dialect.hpp"
#include "tessera/store/sqlstore/lidmap.hpp"
#include "tessera/store/store.hpp"

namespace tessera::store::sqlstore {

// The name of the version table.
inline constexpr std::string_view kVersionTable = "tessera_version";

class Container final : public DeviceContainer, public std::enable_shared_from_this<Container> {
 public:
  // Opens the database for dialect at address ("file:wa.db?_foreign_keys=on"
  // for the gateway) and upgrades it. Errors: "unknown dialect '<name>'",
  // "failed to open database: ...", "failed to upgrade database: ...".
  static Result<std::shared_ptr<Container>> New(const Context& ctx, std::string_view dialect,
                                                std::string_view address, log::LoggerPtr log);
  // Wraps an open database without upgrading it. A dialect this build cannot
  // serve is a programming error and aborts.
  static std::shared_ptr<Container> NewWithDB(std::shared_ptr<Database> db, std::string_view dialect,
                                              log::LoggerPtr log);

  Error Upgrade(const Context& ctx);

  // Every device row. The first row that fails to load stops the load; the
  // rows loaded before it stay in out.
  Error GetAllDevices(const Context& ctx, std::vector<std::shared_ptr<Device>>& out);
  // The first device row, or a new unsaved device when there is none.
  Result<std::shared_ptr<Device>> GetFirstDevice(const Context& ctx);
  // The device row for jid, or null when there is none.
  Result<std::shared_ptr<Device>> GetDevice(const Context& ctx, const types::JID& jid);
  // A new unsaved device: fresh Noise and identity keys, signed prekey 1, a
  // random registration id and pairing secret, no ID and no store handles.
  std::shared_ptr<Device> NewDevice();

  // Inserts the row, or updates LID, platform and names of an existing one
  // (keys, registration id and pairing identity are never overwritten), then
  // wires the store handles of a device not yet Initialized.
  Error PutDevice(const Context& ctx, Device& device) override;
  // Deletes the row; the per-device tables follow by cascade.
  Error DeleteDevice(const Context& ctx, const Device& device) override;

  void Close();

  const std::shared_ptr<Database>& DB() const { return db_; }
  const std::shared_ptr<CachedLIDMap>& LIDMap() const { return lidMap_; }
  Dialect dialect() const { return dialect_; }

 private:
  Container(std::shared_ptr<Database> db, Dialect dialect, log::LoggerPtr log);
  Result<std::shared_ptr<Device>> LoadRow(const Row& row);
  void Wire(Device& device);

  std::shared_ptr<Database> db_;
  Dialect dialect_;
  log::LoggerPtr log_;
  std::shared_ptr<CachedLIDMap> lidMap_;
};

}  // namespace tessera::store::sqlstore
