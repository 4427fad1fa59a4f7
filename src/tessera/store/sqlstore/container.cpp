/*
 * Opens a database, upgrades its schema and converts rows of tessera_device to Device objects and
 * back. New parses the dialect, opens the handle, wraps it with NewWithDB and runs Upgrade before
 * it hands the container out. Loaded rows pass through LoadRow, which checks them and then has
 * Wire attach the stores; a device from NewDevice gets its stores from PutDevice, once it has an
 * ID. The devices of one container share its database handle, logger and LID map.
 */
#include "tessera/store/sqlstore/container.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "tessera/store/sqlstore/sqlstore.hpp"
#include "tessera/store/sqlstore/upgrade.hpp"

namespace tessera::store::sqlstore {

namespace {

// LoadRow reads these columns by position and PutDevice binds its 17 values in the same order.
// Adding or moving a column means changing both, and the placeholders as well.
constexpr const char* kDeviceColumns =
    "jid, lid, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, signed_pre_key_sig, "
    "adv_key, adv_details, adv_account_sig, adv_account_sig_key, adv_device_sig, platform, business_name, "
    "push_name, facebook_uuid";

// Ends the process where the caller has no way to receive an error: NewWithDB and NewDevice return
// plain pointers.
[[noreturn]] void Fatal(const char* msg) {
  std::fputs(msg, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// Refuses input of any length but N and then leaves out untouched, so a truncated or empty blob is
// never taken for a key.
template <size_t N>
bool CopyExact(const Bytes& in, std::array<uint8_t, N>& out) {
  if (in.size() != N) return false;
  std::copy(in.begin(), in.end(), out.begin());
  return true;
}

// An all-zero UUID counts as unset and gives nullopt. LoadRow mirrors this by leaving FacebookUUID
// at its default when the column is NULL.
std::optional<std::string> UUIDText(const std::array<uint8_t, 16>& u) {
  bool zero = std::all_of(u.begin(), u.end(), [](uint8_t b) { return b == 0; });
  if (zero) return std::nullopt;
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < u.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which puts them at text positions 8, 13, 18 and 23,
    // the ones ParseUUID accepts.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[u[i] >> 4];
    out += hex[u[i] & 15];
  }
  return out;
}

// Accepts 32 hex digits of either case, with or without the dashes. A dash at any other position
// fails as a bad digit, and too few or too many digits fail too.
Result<std::array<uint8_t, 16>> ParseUUID(const std::string& text) {
  std::array<uint8_t, 16> out{};
  size_t n = 0;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-' && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
    if (n >= 32) return Error::Format("invalid UUID '{}'", text);
    int v = nibble(text[i]);
    if (v < 0) return Error::Format("invalid UUID '{}'", text);
    // An even digit fills the high half of a byte and an odd one the low half: "4f" first sets
    // 0x40, then ORs in 0x0f to give 0x4f.
    out[n / 2] = static_cast<uint8_t>(out[n / 2] | (n % 2 ? v : v << 4));
    ++n;
  }
  if (n != 32) return Error::Format("invalid UUID '{}'", text);
  return out;
}

}  // namespace

// The LID map is built from db_ and log_, so lidMap_ has to stay declared after them in the class;
// members are initialized in declaration order. A null logger is replaced here, which lets Upgrade
// dereference log_ unchecked.
Container::Container(std::shared_ptr<Database> db, Dialect dialect, log::LoggerPtr log)
    : db_(std::move(db)),
      dialect_(dialect),
      log_(log ? std::move(log) : log::Noop()),
      lidMap_(std::make_shared<CachedLIDMap>(db_, log_)) {}

std::shared_ptr<Container> Container::NewWithDB(std::shared_ptr<Database> db, std::string_view dialect,
                                                log::LoggerPtr log) {
  auto d = ParseDialect(dialect);
  if (!d.ok() || *d != db->dialect()) Fatal("sqlstore: dialect does not match the database handle");
  // Uses new because make_shared cannot reach the private constructor. The container must live in
  // a shared_ptr, since NewDevice and Wire call shared_from_this.
  return std::shared_ptr<Container>(new Container(std::move(db), *d, std::move(log)));
}

Result<std::shared_ptr<Container>> Container::New(const Context& ctx, std::string_view dialect,
                                                  std::string_view address, log::LoggerPtr log) {
  TRY_ASSIGN(Dialect d, ParseDialect(dialect));
  auto db = Database::Open(d, address);
  if (!db.ok()) return Error::Wrap("failed to open database", db.error());
  auto c = NewWithDB(std::move(db).value(), dialect, std::move(log));
  if (Error e = c->Upgrade(ctx)) {
    // The container already owns the handle here, so closing it releases the database before the
    // error goes out.
    c->Close();
    return Error::Wrap("failed to upgrade database", e);
  }
  return c;
}

Error Container::Upgrade(const Context& ctx) {
  // Both tables are built once per process, on the first call, and shared by all containers. A
  // failed build is kept too, so later calls for that dialect return the same error.
  static const auto sqliteTable = UpgradeTable::Build(EmbeddedUpgradeFiles(), Dialect::SQLite);
  static const auto postgresTable = UpgradeTable::Build(EmbeddedUpgradeFiles(), Dialect::Postgres);
  const auto& table = dialect_ == Dialect::Postgres ? postgresTable : sqliteTable;
  if (!table.ok()) return table.error();
  return sqlstore::Upgrade(ctx, *db_, *table, kVersionTable, *log_);
}

// Stores already wired to devices and the LID map use this same handle, so their statements fail
// afterwards too.
void Container::Close() {
  if (db_) db_->Close();
}

std::shared_ptr<Device> Container::NewDevice() {
  auto d = std::make_shared<Device>();
  d->Log = log_;
  d->NoiseKey = keys::NewKeyPair();
  d->IdentityKey = keys::NewKeyPair();
  // The registration id is the high half of a 64-bit draw.
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) | rd());
  d->RegistrationID = static_cast<uint32_t>(gen() >> 32);
  if (RAND_bytes(d->AdvSecretKey.data(), static_cast<int>(d->AdvSecretKey.size())) != 1)
    Fatal("failed to read random bytes for the pairing secret");
  // Has to follow the creation of IdentityKey, which signs the prekey.
  d->SignedPreKey = d->IdentityKey.CreateSignedPreKey(1);
  d->Container = shared_from_this();
  return d;
}

// Needs device.ID to be set: LoadRow fills it first and PutDevice rejects a device without one.
// The SQLStore is bound to that JID, while the LID map is the shared one.
void Container::Wire(Device& device) {
  auto store = std::make_shared<SQLStore>(db_, device.ID->String(), log_);
  device.WireStores(store, lidMap_, shared_from_this());
}

Result<std::shared_ptr<Device>> Container::LoadRow(const Row& row) {
  auto d = std::make_shared<Device>();
  d->Log = log_;
  auto id = types::ParseJID(row.Text(0));
  if (!id.ok()) return Error::Wrap("failed to scan session", id.error());
  d->ID = std::move(id).value();
  if (Error e = d->LID.Scan(row.IsNull(1) ? types::JID::DBValue{} : types::JID::DBValue{row.Text(1)}))
    return Error::Wrap("failed to scan session", e);
  int64_t reg = row.Int(2);
  // Checked in 64 bits before narrowing, as the cast would wrap silently: 4294967296 would become
  // 0.
  if (reg < 0 || reg > static_cast<int64_t>(UINT32_MAX))
    return Error::Wrap("failed to scan session", Error::Format("registration id {} out of range", reg));
  d->RegistrationID = static_cast<uint32_t>(reg);

  keys::Key32 noise{}, identity{}, signedPre{};
  keys::SignatureBytes sig{};
  if (!CopyExact(row.Blob(3), noise) || !CopyExact(row.Blob(4), identity) || !CopyExact(row.Blob(5), signedPre) ||
      !CopyExact(row.Blob(7), sig) || !CopyExact(row.Blob(8), d->AdvSecretKey))
    return ErrInvalidLength;
  d->NoiseKey = keys::NewKeyPairFromPrivateKey(noise);
  d->IdentityKey = keys::NewKeyPairFromPrivateKey(identity);
  // Assigns only the KeyPair part of the signed prekey; the id and the signature come from their
  // own columns just below.
  static_cast<keys::KeyPair&>(d->SignedPreKey) = keys::NewKeyPairFromPrivateKey(signedPre);
  d->SignedPreKey.KeyID = static_cast<uint32_t>(row.Int(6));
  d->SignedPreKey.Signature = sig;

  proto::ADVSignedDeviceIdentity account;
  Bytes details = row.Blob(9), accountSig = row.Blob(10), accountSigKey = row.Blob(11), deviceSig = row.Blob(12);
  account.set_details(details.data(), details.size());
  account.set_accountsignature(accountSig.data(), accountSig.size());
  account.set_accountsignaturekey(accountSigKey.data(), accountSigKey.size());
  account.set_devicesignature(deviceSig.data(), deviceSig.size());
  // Account is set even when all four columns are empty, so a device saved without an account
  // comes back with an empty one.
  d->Account = std::move(account);

  d->Platform = row.Text(13);
  d->BusinessName = row.Text(14);
  d->PushName = row.Text(15);
  if (!row.IsNull(16)) {
    auto uuid = ParseUUID(row.Text(16));
    if (!uuid.ok()) return Error::Wrap("failed to scan session", uuid.error());
    d->FacebookUUID = *uuid;
  }
  Wire(*d);
  return d;
}

Error Container::GetAllDevices(const Context& ctx, std::vector<std::shared_ptr<Device>>& out) {
  // Query collects the rows before it returns, so no statement is open while LoadRow works on
  // them.
  auto rows = db_->Query(ctx, fmt::format("SELECT {} FROM tessera_device", kDeviceColumns));
  if (!rows.ok()) return Error::Wrap("failed to query sessions", rows.error());
  for (const auto& row : *rows) {
    TRY_ASSIGN(auto d, LoadRow(row));
    out.push_back(std::move(d));
  }
  return {};
}

// Loads all rows, so a damaged later row fails the call even if the first one is fine. The query
// has no ORDER BY; which row comes first is up to the database.
Result<std::shared_ptr<Device>> Container::GetFirstDevice(const Context& ctx) {
  std::vector<std::shared_ptr<Device>> all;
  TRY(GetAllDevices(ctx, all));
  if (all.empty()) return NewDevice();
  return all.front();
}

Result<std::shared_ptr<Device>> Container::GetDevice(const Context& ctx, const types::JID& jid) {
  auto row = db_->QueryRow(ctx, fmt::format("SELECT {} FROM tessera_device WHERE jid=$1", kDeviceColumns),
                           {jid.String()});
  if (!row.ok()) return Error::Wrap("failed to query sessions", row.error());
  // A missing row is a successful result holding a null pointer, so callers must check both the
  // result and the pointer.
  if (!*row) return std::shared_ptr<Device>();
  return LoadRow(**row);
}

Error Container::PutDevice(const Context& ctx, Device& device) {
  if (!device.ID) return ErrDeviceIDMustBeSet;
  const proto::ADVSignedDeviceIdentity empty;
  const proto::ADVSignedDeviceIdentity& acc = device.Account ? *device.Account : empty;
  auto blob = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  const keys::SignatureBytes noSig{};
  // A missing signature is still written at full length, because LoadRow rejects any other length
  // with ErrInvalidLength.
  const keys::SignatureBytes& sig = device.SignedPreKey.Signature ? *device.SignedPreKey.Signature : noSig;
  TRY(db_->Exec(ctx,
                fmt::format("INSERT INTO tessera_device ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
                            "$12, $13, $14, $15, $16, $17) ON CONFLICT (jid) DO UPDATE SET lid=excluded.lid, "
                            "platform=excluded.platform, business_name=excluded.business_name, "
                            "push_name=excluded.push_name",
                            kDeviceColumns),
                {device.ID->String(), device.LID.Value(), device.RegistrationID, device.NoiseKey.Priv,
                 device.IdentityKey.Priv, device.SignedPreKey.Priv, device.SignedPreKey.KeyID, sig,
                 device.AdvSecretKey, blob(acc.details()), blob(acc.accountsignature()),
                 blob(acc.accountsignaturekey()), blob(acc.devicesignature()), device.Platform, device.BusinessName,
                 device.GetPushName(), UUIDText(device.FacebookUUID)}));
  // Reached only after the row was written; a failed insert leaves the device unwired.
  if (!device.Initialized) Wire(device);
  return {};
}

// Deleting a device that has no row also succeeds, as the count of changed rows is dropped.
Error Container::DeleteDevice(const Context& ctx, const Device& device) {
  if (!device.ID) return ErrDeviceIDMustBeSet;
  return db_->Exec(ctx, "DELETE FROM tessera_device WHERE jid=$1", {device.ID->String()}).error();
}

}  // namespace tessera::store::sqlstore
