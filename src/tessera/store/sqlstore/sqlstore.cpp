// Identities, sessions, sender keys, prekeys and the phone-number to LID
// migration of one device.
#include "tessera/store/sqlstore/sqlstore.hpp"

#include <algorithm>

namespace tessera::store::sqlstore {

// The user "123_1" gives "123\_1:%", which matches "123_1:0" and "123_1:7" but not "123x1:0". The
// colon closes the user part, so the pattern for "12" does not match "123:0".
std::string LikeAllDevices(const std::string& addressUser) {
  std::string out;
  out.reserve(addressUser.size() + 3);
  for (char c : addressUser) {
    // The backslash needs escaping too: as the ESCAPE character it would otherwise change the
    // meaning of what follows it.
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

namespace {
constexpr const char* kIdentities = "tessera_identity_keys";
constexpr const char* kSessions = "tessera_sessions";
}  // namespace

// ---- identities ----

Error SQLStore::PutIdentity(const Context& ctx, const std::string& address, const keys::Key32& key) {
  // Saved again with every message: a key the transaction knows the row
  // holds already is not written again.
  auto cache = TxRowsOf<IdentityRows>(ctx, kIdentities);
  // Find has two levels: the outer one is empty when the transaction has no entry, the inner one
  // when the row is known to be absent. Both cases go on to the upsert.
  if (auto known = cache ? cache->Find(address) : std::nullopt; known && *known && **known == ToBytes(key)) return {};
  TRY(db_->Write(ctx,
                 "INSERT INTO tessera_identity_keys (our_jid, their_id, identity) VALUES ($1, $2, $3) "
                 "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity",
                 {jid_, address, ToBytes(key)}));
  // Reached only when Write reported no error, so a failed write leaves no entry that would make
  // the next call skip its own.
  if (cache) cache->Put(address, ToBytes(key));
  return {};
}

Error SQLStore::DeleteAllIdentities(const Context& ctx, const std::string& user) {
  TRY(db_->Write(ctx, "DELETE FROM tessera_identity_keys WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'",
                 {jid_, LikeAllDevices(user)}));
  // Drops the entries of other users too; they are just read again when needed.
  if (auto cache = TxRowsOf<IdentityRows>(ctx, kIdentities)) cache->Clear();
  return {};
}

Error SQLStore::DeleteIdentity(const Context& ctx, const std::string& address) {
  // Compared exactly: "_" in a LID address would be a LIKE wildcard.
  TRY(db_->Write(ctx, "DELETE FROM tessera_identity_keys WHERE our_jid=$1 AND their_id=$2", {jid_, address}));
  // Absence is recorded instead of the entry being removed, so IsTrustedIdentity in the same
  // transaction sees a first contact without a query.
  if (auto cache = TxRowsOf<IdentityRows>(ctx, kIdentities)) cache->Put(address, std::nullopt);
  return {};
}

// Compares only and stores nothing: an address without a row accepts whichever key is asked about
// until PutIdentity saves one. Another stored key gives false, a stored key of the wrong length an
// error.
Result<bool> SQLStore::IsTrustedIdentity(const Context& ctx, const std::string& address, const keys::Key32& key) {
  auto cache = TxRowsOf<IdentityRows>(ctx, kIdentities);
  auto stored = cache ? cache->Find(address) : std::nullopt;
  if (!stored) {
    TRY_ASSIGN(auto row,
               db_->QueryRow(ctx, "SELECT identity FROM tessera_identity_keys WHERE our_jid=$1 AND their_id=$2",
                             {jid_, address}));
    // The conditional has type std::optional<Bytes>, so a missing row empties the inner level and
    // leaves the outer one set. The *stored below depends on that.
    stored = row ? std::optional<Bytes>(row->Blob(0)) : std::nullopt;
    if (cache) cache->Put(address, *stored);
  }
  if (!*stored) return true;  // first contact: trust on first use
  const Bytes& b = **stored;
  // The comparison below runs over the length of b, so a longer blob would read past the end of
  // key.
  if (b.size() != key.size()) return ErrInvalidLength;
  return std::equal(b.begin(), b.end(), key.begin());
}

// ---- sessions ----

Result<std::optional<Bytes>> SQLStore::GetSession(const Context& ctx, const std::string& address) {
  auto cache = TxRowsOf<SessionRows>(ctx, kSessions);
  // A hit may itself be nullopt, an address known to have no session, and is returned as such
  // without a query.
  if (auto hit = cache ? cache->Find(address) : std::nullopt) return *hit;
  TRY_ASSIGN(auto row, db_->QueryRow(ctx, "SELECT session FROM tessera_sessions WHERE our_jid=$1 AND their_id=$2",
                                     {jid_, address}));
  std::optional<Bytes> out = row ? row->OptBlob(0) : std::nullopt;
  if (cache) cache->Put(address, out);
  return out;
}

Result<bool> SQLStore::HasSession(const Context& ctx, const std::string& address) {
  // In a transaction the session itself is read: its encryption follows.
  if (TxRowsOf<SessionRows>(ctx, kSessions)) {
    // GetSession also finds a session that PutSession has cached but not yet written, which the
    // query below would miss.
    TRY_ASSIGN(auto session, GetSession(ctx, address));
    return session.has_value();
  }
  TRY_ASSIGN(auto row, db_->QueryRow(ctx, "SELECT true FROM tessera_sessions WHERE our_jid=$1 AND their_id=$2",
                                     {jid_, address}));
  return row.has_value();
}

namespace {
constexpr const char* kPutSession =
    "INSERT INTO tessera_sessions (our_jid, their_id, session) VALUES ($1, $2, $3) "
    "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session";
}  // namespace

Error SQLStore::PutSession(const Context& ctx, const std::string& address, std::span<const uint8_t> session) {
  auto cache = TxRowsOf<SessionRows>(ctx, kSessions);
  if (!cache) return db_->Write(ctx, kPutSession, {jid_, address, ToBytes(session)});
  // In a transaction only the last state of a session is written, at the
  // commit: a group of messages of one sender writes it once.
  bool first = false;
  {
    // Row, dirty mark and flag change under one lock, so FlushSessions sees them in step. The lock
    // is released before BeforeCommit is called.
    std::lock_guard<std::mutex> l(cache->mu);
    cache->rows[address] = ToBytes(session);
    cache->dirty.insert(address);
    // The exchange returns the old flag: the first put gets false and registers the flush, later
    // ones get true and leave it to that flush.
    first = !std::exchange(cache->flushDue, true);
  }
  if (!first) return {};
  // The callback shares ownership of the cache but holds a bare this, so the store must outlive
  // the transaction.
  return db_->BeforeCommit(ctx, [this, cache](const Context& tx) { return FlushSessions(tx, *cache); });
}

// Besides running before the commit, this is called early by DeleteAllSessions and MigratePNToLID,
// whose statements need the table to hold the pending sessions.
Error SQLStore::FlushSessions(const Context& ctx, SessionRows& sessions) {
  std::vector<std::pair<std::string, Bytes>> due;
  {
    std::lock_guard<std::mutex> l(sessions.mu);
    for (const auto& address : sessions.dirty) {
      auto it = sessions.rows.find(address);
      // An address whose entry is gone or nullopt has no session to insert and is passed over.
      if (it != sessions.rows.end() && it->second) due.emplace_back(address, *it->second);
    }
    sessions.dirty.clear();
    // Lets a PutSession after an early flush register a new callback. The one registered before
    // finds nothing to write if no session was put since.
    sessions.flushDue = false;
  }
  // Works on the copies in due, with the lock no longer held during the database calls.
  for (auto& [address, session] : due) TRY(db_->Write(ctx, kPutSession, {jid_, address, std::move(session)}));
  return {};
}

Error SQLStore::DeleteAllSessions(const Context& ctx, const std::string& user) {
  auto cache = TxRowsOf<SessionRows>(ctx, kSessions);
  // Clear below drops every cached session, and pending ones of other users exist only there, so
  // they have to be written first. Those of this user are written too and then removed by the
  // DELETE.
  if (cache) TRY(FlushSessions(ctx, *cache));
  TRY(db_->Write(ctx, "DELETE FROM tessera_sessions WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'",
                 {jid_, LikeAllDevices(user)}));
  if (cache) cache->Clear();
  return {};
}

Error SQLStore::DeleteSession(const Context& ctx, const std::string& address) {
  auto cache = TxRowsOf<SessionRows>(ctx, kSessions);
  if (cache) {
    std::lock_guard<std::mutex> l(cache->mu);
    // Without this the flush before the commit could insert the deleted session again. A flush
    // already registered stays and skips this address.
    cache->dirty.erase(address);
  }
  TRY(db_->Write(ctx, "DELETE FROM tessera_sessions WHERE our_jid=$1 AND their_id=$2", {jid_, address}));
  if (cache) cache->Put(address, std::nullopt);
  return {};
}

// ---- sender keys ----

Error SQLStore::PutSenderKey(const Context& ctx, const std::string& group, const std::string& user,
                             std::span<const uint8_t> session) {
  // Sender keys have no transaction cache: each call issues its own upsert.
  return db_->Write(ctx,
                    "INSERT INTO tessera_sender_keys (our_jid, chat_id, sender_id, sender_key) VALUES ($1, $2, $3, $4) "
                    "ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key",
                    {jid_, group, user, ToBytes(session)});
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
  // With from "123" and to "456_1", the row "123:7" keeps substr("123:7", 4), which is ":7", and
  // becomes "456_1:7". A row already stored under the new address is overwritten by the old one.
  // Table and column names are formatted in because parameters can stand only for values; the
  // caller passes literals.
  auto moved = db_->Exec(ctx, copy, {jid_, from, to, LikeAllDevices(from)});
  if (!moved.ok()) return Error::WrapF(moved.error(), "failed to migrate {}", what);
  // Must follow the copy, which reads the rows removed here.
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
  // With equal users the copy would write each row onto itself and the DELETE would then remove
  // it.
  if (from == to) return {};
  int64_t sessions = 0, identities = 0, senderKeys = 0;
  // One transaction for the three tables, so that a failure in one does not leave the others
  // moved.
  TRY(db_->DoTx(ctx, [&](const Context& tx) -> Error {
    // Rows move under new addresses: what a transaction this joins has
    // cached is read again.
    if (auto sessionRows = TxRowsOf<SessionRows>(tx, kSessions)) {
      // Pending sessions must be in the table for the copy to move them; flushed at the commit
      // instead, they would reappear under the old address.
      TRY(FlushSessions(tx, *sessionRows));
      sessionRows->Clear();
    }
    // Needs no flush first, since PutIdentity holds nothing back for the commit.
    if (auto identityRows = TxRowsOf<IdentityRows>(tx, kIdentities)) identityRows->Clear();
    TRY_ASSIGN(sessions, MigrateTable(tx, "tessera_sessions", "session", "their_id", "", from, to, "sessions"));
    TRY_ASSIGN(identities,
               MigrateTable(tx, "tessera_identity_keys", "identity", "their_id", "", from, to, "identity keys"));
    // "chat_id, " brings its own comma because it is pasted before the key column, giving the
    // conflict target (our_jid, chat_id, sender_id). The other two tables pass an empty string.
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
// Expects key_id in column 0 and the private key in column 1. The table holds no public key, so
// that half is derived again here.
Result<keys::PreKey> PreKeyFromRow(const Row& row) {
  Bytes priv = row.Blob(1);
  // Checked before the copy, which would overrun k with a longer blob.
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
  // Run at once, so that a key id the table refuses is reported here.
  TRY(db_->Exec(ctx, "INSERT INTO tessera_pre_keys (jid, key_id, key, uploaded) VALUES ($1, $2, $3, $4)",
                 {jid_, id, ToBytes(pk.Priv), uploaded}));
  return pk;
}

// Counts uploaded keys too. Callers hold preKeyLock_ from here through the insert, so that two
// threads do not pick the same id.
Result<uint32_t> SQLStore::NextPreKeyID(const Context& ctx) {
  TRY_ASSIGN(auto row, db_->QueryRow(ctx, "SELECT MAX(key_id) FROM tessera_pre_keys WHERE jid=$1", {jid_}));
  // MAX over no rows yields one row holding NULL, so numbering starts at 1; with a highest id of
  // 41 the result is 42.
  if (!row || row->IsNull(0)) return 1u;
  return static_cast<uint32_t>(row->Int(0) + 1);
}

// With count 5, unuploaded ids 8 and 9 and a highest id of 9, the result is 8 and 9 plus new keys
// 10, 11 and 12. They stay unuploaded until MarkPreKeysAsUploaded, so a repeated call can return
// the same keys.
Result<std::vector<keys::PreKey>> SQLStore::GetOrGenPreKeys(const Context& ctx, uint32_t count) {
  std::vector<keys::PreKey> out;
  // The transaction comes first and the lock second, everywhere, so that a
  // caller already inside a transaction cannot deadlock with another thread.
  Error err = db_->DoTx(ctx, [&](const Context& tx) -> Error {
    std::lock_guard<std::mutex> l(preKeyLock_);
    // Keeps a second run of this body from appending to the keys of a first.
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
    // The highest id is queried once and then counted on locally, which holds because the lock is
    // kept for the whole loop.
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
    // Stored as uploaded from the start, so GetOrGenPreKeys does not hand it out again and
    // UploadedPreKeyCount includes it.
    auto pk = InsertNewPreKey(tx, *next, true);
    if (!pk.ok()) return Error::Wrap("failed to generate prekey", pk.error());
    out = std::move(pk).value();
    return {};
  }));
  return *out;
}

// An unknown id is an empty result, not an error; a stored key of the wrong length is an error.
Result<std::optional<keys::PreKey>> SQLStore::GetPreKey(const Context& ctx, uint32_t id) {
  TRY_ASSIGN(auto row,
             db_->QueryRow(ctx, "SELECT key_id, key FROM tessera_pre_keys WHERE jid=$1 AND key_id=$2", {jid_, id}));
  if (!row) return std::optional<keys::PreKey>();
  TRY_ASSIGN(keys::PreKey pk, PreKeyFromRow(*row));
  return std::optional<keys::PreKey>(std::move(pk));
}

Error SQLStore::RemovePreKey(const Context& ctx, uint32_t id) {
  return db_->Write(ctx, "DELETE FROM tessera_pre_keys WHERE jid=$1 AND key_id=$2", {jid_, id});
}

// The bound is inclusive and covers every key of the device up to it: with ids 8 to 12 and upToID
// 10, only 11 and 12 keep their state.
Error SQLStore::MarkPreKeysAsUploaded(const Context& ctx, uint32_t upToID) {
  return db_->Write(ctx, "UPDATE tessera_pre_keys SET uploaded=true WHERE jid=$1 AND key_id<=$2", {jid_, upToID});
}

Result<int> SQLStore::UploadedPreKeyCount(const Context& ctx) {
  TRY_ASSIGN(auto row,
             db_->QueryRow(ctx, "SELECT COUNT(*) FROM tessera_pre_keys WHERE jid=$1 AND uploaded=true", {jid_}));
  return row ? static_cast<int>(row->Int(0)) : 0;
}

}  // namespace tessera::store::sqlstore
