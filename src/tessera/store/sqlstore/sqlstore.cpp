// Identities, sessions, sender keys, prekeys and the phone-number to LID
// migration of one device.
#include "tessera/store/sqlstore/sqlstore.hpp"

#include <algorithm>

namespace tessera::store::sqlstore {

std::string LikeAllDevices(const std::string& addressUser) {
  std::string out;
  out.reserve(addressUser.size() + 3);
  for (char c : addressUser) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out + ":%";
}

SQLStore::SQLStore(std::shared_ptr<Database> db, std::string jid, log::LoggerPtr log)
    : db_(std::move(db)), jid_(std::move(jid)), log_(log ? std::move(log) : log::Noop()) {}

namespace {
Bytes ToBytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }
Bytes ToBytes(const keys::Key32& k) { return Bytes(k.begin(), k.end()); }
}  // namespace

// ---- identities ----

Error SQLStore::PutIdentity(const Context& ctx, const std::string& address, const keys::Key32& key) {
  return db_
      ->Exec(ctx,
             "INSERT INTO tessera_identity_keys (our_jid, their_id, identity) VALUES ($1, $2, $3) "
             "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity",
             {jid_, address, ToBytes(key)})
      .error();
}

Error SQLStore::DeleteAllIdentities(const Context& ctx, const std::string& user) {
  return db_
      ->Exec(ctx, "DELETE FROM tessera_identity_keys WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'",
             {jid_, LikeAllDevices(user)})
      .error();
}

Error SQLStore::DeleteIdentity(const Context& ctx, const std::string& address) {
  // Compared exactly: "_" in a LID address would be a LIKE wildcard.
  return db_->Exec(ctx, "DELETE FROM tessera_identity_keys WHERE our_jid=$1 AND their_id=$2", {jid_, address}).error();
}

Result<bool> SQLStore::IsTrustedIdentity(const Context& ctx, const std::string& address, const keys::Key32& key) {
  TRY_ASSIGN(auto row,
             db_->QueryRow(ctx, "SELECT identity FROM tessera_identity_keys WHERE our_jid=$1 AND their_id=$2",
                           {jid_, address}));
  if (!row) return true;  // first contact: trust on first use
  Bytes stored = row->Blob(0);
  if (stored.size() != key.size()) return ErrInvalidLength;
  return std::equal(stored.begin(), stored.end(), key.begin());
}

// ---- sessions ----

Result<std::optional<Bytes>> SQLStore::GetSession(const Context& ctx, const std::string& address) {
  TRY_ASSIGN(auto row, db_->QueryRow(ctx, "SELECT session FROM tessera_sessions WHERE our_jid=$1 AND their_id=$2",
                                     {jid_, address}));
  if (!row) return std::optional<Bytes>();
  return row->OptBlob(0);
}

Result<bool> SQLStore::HasSession(const Context& ctx, const std::string& address) {
  TRY_ASSIGN(auto row, db_->QueryRow(ctx, "SELECT true FROM tessera_sessions WHERE our_jid=$1 AND their_id=$2",
                                     {jid_, address}));
  return row.has_value();
}

Error SQLStore::PutSession(const Context& ctx, const std::string& address, std::span<const uint8_t> session) {
  return db_
      ->Exec(ctx,
             "INSERT INTO tessera_sessions (our_jid, their_id, session) VALUES ($1, $2, $3) "
             "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session",
             {jid_, address, ToBytes(session)})
      .error();
}

Error SQLStore::DeleteAllSessions(const Context& ctx, const std::string& user) {
  return db_
      ->Exec(ctx, "DELETE FROM tessera_sessions WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'",
             {jid_, LikeAllDevices(user)})
      .error();
}

Error SQLStore::DeleteSession(const Context& ctx, const std::string& address) {
  return db_->Exec(ctx, "DELETE FROM tessera_sessions WHERE our_jid=$1 AND their_id=$2", {jid_, address}).error();
}

// ---- sender keys ----

Error SQLStore::PutSenderKey(const Context& ctx, const std::string& group, const std::string& user,
                             std::span<const uint8_t> session) {
  return db_
      ->Exec(ctx,
             "INSERT INTO tessera_sender_keys (our_jid, chat_id, sender_id, sender_key) VALUES ($1, $2, $3, $4) "
             "ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key",
             {jid_, group, user, ToBytes(session)})
      .error();
}

Result<std::optional<Bytes>> SQLStore::GetSenderKey(const Context& ctx, const std::string& group,
                                                    const std::string& user) {
  TRY_ASSIGN(auto row, db_->QueryRow(ctx,
                                     "SELECT sender_key FROM tessera_sender_keys "
                                     "WHERE our_jid=$1 AND chat_id=$2 AND sender_id=$3",
                                     {jid_, group, user}));
  if (!row) return std::optional<Bytes>();
  return row->OptBlob(0);
}

// ---- phone number to LID migration ----

Result<int64_t> SQLStore::MigrateTable(const Context& ctx, const char* table, const char* column,
                                       const char* keyColumn, const char* extraKeys, const std::string& from,
                                       const std::string& to, const char* what) {
  // The new address is the LID user followed by the old address's ":device"
  // part; only the user prefix is replaced, never a match inside the device.
  std::string copy = fmt::format(
      "INSERT INTO {0} (our_jid, {3}{1}, {2}) SELECT our_jid, {3}$3 || substr({1}, length($2) + 1), {2} FROM {0} "
      "WHERE our_jid=$1 AND {1} LIKE $4 ESCAPE '\\' "
      "ON CONFLICT (our_jid, {3}{1}) DO UPDATE SET {2}=excluded.{2}",
      table, keyColumn, column, extraKeys);
  auto moved = db_->Exec(ctx, copy, {jid_, from, to, LikeAllDevices(from)});
  if (!moved.ok()) return Error::WrapF(moved.error(), "failed to migrate {}", what);
  auto del = db_->Exec(ctx, fmt::format("DELETE FROM {} WHERE our_jid=$1 AND {} LIKE $2 ESCAPE '\\'", table, keyColumn),
                       {jid_, LikeAllDevices(from)});
  if (!del.ok()) return Error::WrapF(del.error(), "failed to delete extra {}", what);
  return *moved;
}

Error SQLStore::MigratePNToLID(const Context& ctx, const types::JID& pn, const types::JID& lid) {
  const std::string from = pn.SignalAddressUser();
  const std::string to = lid.SignalAddressUser();
  {
    std::lock_guard<std::mutex> l(migratedLock_);
    // A failed migration stays in the set: it is not retried in this process.
    if (!migratedPNSessionsCache_.insert(from).second) return {};
  }
  if (from == to) return {};
  int64_t sessions = 0, identities = 0, senderKeys = 0;
  TRY(db_->DoTx(ctx, [&](const Context& tx) -> Error {
    TRY_ASSIGN(sessions, MigrateTable(tx, "tessera_sessions", "session", "their_id", "", from, to, "sessions"));
    TRY_ASSIGN(identities,
               MigrateTable(tx, "tessera_identity_keys", "identity", "their_id", "", from, to, "identity keys"));
    TRY_ASSIGN(senderKeys, MigrateTable(tx, "tessera_sender_keys", "sender_key", "sender_id", "chat_id, ", from, to,
                                        "sender keys"));
    return {};
  }));
  if (sessions > 0 || identities > 0 || senderKeys > 0) {
    log_->Infof("Migrated {} sessions, {} identity keys and {} sender keys from {} to {}", sessions, identities,
                senderKeys, pn.String(), lid.String());
  } else {
    log_->Debugf("No sessions or sender keys found to migrate from {} to {}", pn.String(), lid.String());
  }
  return {};
}

// ---- prekeys ----

namespace {
Result<keys::PreKey> PreKeyFromRow(const Row& row) {
  Bytes priv = row.Blob(1);
  if (priv.size() != 32) return ErrInvalidLength;
  keys::Key32 k{};
  std::copy(priv.begin(), priv.end(), k.begin());
  keys::PreKey pk;
  static_cast<keys::KeyPair&>(pk) = keys::NewKeyPairFromPrivateKey(k);
  pk.KeyID = static_cast<uint32_t>(row.Int(0));
  return pk;
}
}  // namespace

Result<keys::PreKey> SQLStore::InsertNewPreKey(const Context& ctx, uint32_t id, bool uploaded) {
  keys::PreKey pk = keys::NewPreKey(id);
  auto r = db_->Exec(ctx, "INSERT INTO tessera_pre_keys (jid, key_id, key, uploaded) VALUES ($1, $2, $3, $4)",
                     {jid_, id, ToBytes(pk.Priv), uploaded});
  if (!r.ok()) return r.error();
  return pk;
}

Result<uint32_t> SQLStore::NextPreKeyID(const Context& ctx) {
  TRY_ASSIGN(auto row, db_->QueryRow(ctx, "SELECT MAX(key_id) FROM tessera_pre_keys WHERE jid=$1", {jid_}));
  if (!row || row->IsNull(0)) return 1u;
  return static_cast<uint32_t>(row->Int(0) + 1);
}

Result<std::vector<keys::PreKey>> SQLStore::GetOrGenPreKeys(const Context& ctx, uint32_t count) {
  std::vector<keys::PreKey> out;
  // The transaction comes first and the lock second, everywhere, so that a
  // caller already inside a transaction cannot deadlock with another thread.
  Error err = db_->DoTx(ctx, [&](const Context& tx) -> Error {
    std::lock_guard<std::mutex> l(preKeyLock_);
    out.clear();
    auto rows = db_->Query(tx,
                           "SELECT key_id, key FROM tessera_pre_keys WHERE jid=$1 AND uploaded=false "
                           "ORDER BY key_id LIMIT $2",
                           {jid_, count});
    if (!rows.ok()) return Error::Wrap("failed to query existing prekeys", rows.error());
    for (const auto& row : *rows) {
      auto pk = PreKeyFromRow(row);
      if (!pk.ok()) return Error::Wrap("failed to query existing prekeys", pk.error());
      out.push_back(std::move(pk).value());
    }
    if (out.size() >= count) return {};
    auto next = NextPreKeyID(tx);
    if (!next.ok()) return Error::Wrap("failed to query next prekey ID", next.error());
    for (uint32_t id = *next; out.size() < count; ++id) {
      auto pk = InsertNewPreKey(tx, id, false);
      if (!pk.ok()) return Error::Wrap("failed to generate prekey", pk.error());
      out.push_back(std::move(pk).value());
    }
    return {};
  });
  if (err) return err;
  return out;
}

Result<keys::PreKey> SQLStore::GenOnePreKey(const Context& ctx) {
  std::optional<keys::PreKey> out;
  TRY(db_->DoTx(ctx, [&](const Context& tx) -> Error {
    std::lock_guard<std::mutex> l(preKeyLock_);
    auto next = NextPreKeyID(tx);
    if (!next.ok()) return Error::Wrap("failed to query next prekey ID", next.error());
    auto pk = InsertNewPreKey(tx, *next, true);
    if (!pk.ok()) return Error::Wrap("failed to generate prekey", pk.error());
    out = std::move(pk).value();
    return {};
  }));
  return *out;
}

Result<std::optional<keys::PreKey>> SQLStore::GetPreKey(const Context& ctx, uint32_t id) {
  TRY_ASSIGN(auto row,
             db_->QueryRow(ctx, "SELECT key_id, key FROM tessera_pre_keys WHERE jid=$1 AND key_id=$2", {jid_, id}));
  if (!row) return std::optional<keys::PreKey>();
  TRY_ASSIGN(keys::PreKey pk, PreKeyFromRow(*row));
  return std::optional<keys::PreKey>(std::move(pk));
}

Error SQLStore::RemovePreKey(const Context& ctx, uint32_t id) {
  return db_->Exec(ctx, "DELETE FROM tessera_pre_keys WHERE jid=$1 AND key_id=$2", {jid_, id}).error();
}

Error SQLStore::MarkPreKeysAsUploaded(const Context& ctx, uint32_t upToID) {
  return db_->Exec(ctx, "UPDATE tessera_pre_keys SET uploaded=true WHERE jid=$1 AND key_id<=$2", {jid_, upToID})
      .error();
}

Result<int> SQLStore::UploadedPreKeyCount(const Context& ctx) {
  TRY_ASSIGN(auto row,
             db_->QueryRow(ctx, "SELECT COUNT(*) FROM tessera_pre_keys WHERE jid=$1 AND uploaded=true", {jid_}));
  return row ? static_cast<int>(row->Int(0)) : 0;
}

}  // namespace tessera::store::sqlstore
