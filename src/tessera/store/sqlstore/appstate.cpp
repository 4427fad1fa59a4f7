// App state sync keys, collection versions and mutation MACs of one device.
#include <algorithm>

#include "tessera/store/sqlstore/sqlstore.hpp"

namespace tessera::store::sqlstore {

namespace {
// Copies the caller's view into Bytes that the argument list can own.
Bytes ToBytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }
}  // namespace

// An equal timestamp does not count as newer. With a key stored at 100, a put at 90 or 100 leaves
// the row as it is and still succeeds, while one at 101 replaces data, timestamp and fingerprint
// together.
Error SQLStore::PutAppStateSyncKey(const Context& ctx, std::span<const uint8_t> id, const AppStateSyncKey& key) {
  // A key already stored is replaced only by a newer one.
  return db_
      ->Exec(ctx,
             "INSERT INTO tessera_app_state_sync_keys (jid, key_id, key_data, timestamp, fingerprint) "
             "VALUES ($1, $2, $3, $4, $5) "
             "ON CONFLICT (jid, key_id) DO UPDATE SET key_data=excluded.key_data, timestamp=excluded.timestamp, "
             "fingerprint=excluded.fingerprint WHERE excluded.timestamp > tessera_app_state_sync_keys.timestamp",
             {jid_, ToBytes(id), key.Data, key.Timestamp, key.Fingerprint})
      .error();
}

Result<std::optional<AppStateSyncKey>> SQLStore::GetAppStateSyncKey(const Context& ctx, std::span<const uint8_t> id) {
  TRY_ASSIGN(auto row, db_->QueryRow(ctx,
                                     "SELECT key_data, timestamp, fingerprint FROM tessera_app_state_sync_keys "
                                     "WHERE jid=$1 AND key_id=$2",
                                     {jid_, ToBytes(id)}));
  if (!row) return std::optional<AppStateSyncKey>();
  // The struct takes the fingerprint before the timestamp while the query selects them the other
  // way round, hence the column order 0, 2, 1.
  return std::optional<AppStateSyncKey>(AppStateSyncKey{row->Blob(0), row->Blob(2), row->Int(1)});
}

// Latest goes by the timestamp carried in the key, not by the order of storing, so a key that
// arrives late with an old timestamp is not picked.
Result<std::optional<Bytes>> SQLStore::GetLatestAppStateSyncKeyID(const Context& ctx) {
  TRY_ASSIGN(auto row, db_->QueryRow(ctx,
                                     "SELECT key_id FROM tessera_app_state_sync_keys WHERE jid=$1 "
                                     "ORDER BY timestamp DESC LIMIT 1",
                                     {jid_}));
  if (!row) return std::optional<Bytes>();
  return std::optional<Bytes>(row->Blob(0));
}

// The row is updated in place rather than deleted and inserted again, since a delete would cascade
// to the collection's mutation MACs. The version is stored as a signed 64-bit number and cast back
// in GetAppStateVersion, which restores the same value.
Error SQLStore::PutAppStateVersion(const Context& ctx, const std::string& name, uint64_t version,
                                   const std::array<uint8_t, 128>& hash) {
  return db_
      ->Exec(ctx,
             "INSERT INTO tessera_app_state_version (jid, name, version, hash) VALUES ($1, $2, $3, $4) "
             "ON CONFLICT (jid, name) DO UPDATE SET version=excluded.version, hash=excluded.hash",
             {jid_, name, static_cast<int64_t>(version), Bytes(hash.begin(), hash.end())})
      .error();
}

Result<AppStateVersion> SQLStore::GetAppStateVersion(const Context& ctx, const std::string& name) {
  TRY_ASSIGN(auto row, db_->QueryRow(ctx, "SELECT version, hash FROM tessera_app_state_version WHERE jid=$1 AND name=$2",
                                     {jid_, name}));
  AppStateVersion v;
  // A collection without a row reads as a default AppStateVersion, not as an error.
  if (!row) return v;
  Bytes hash = row->Blob(1);
  // Must come before the copy below: v.Hash has a fixed size, and a longer blob would be written
  // past its end.
  if (hash.size() != v.Hash.size()) return ErrInvalidLength;
  v.Version = static_cast<uint64_t>(row->Int(0));
  std::copy(hash.begin(), hash.end(), v.Hash.begin());
  return v;
}

Error SQLStore::DeleteAppStateVersion(const Context& ctx, const std::string& name) {
  // The collection's mutation MACs go with it (ON DELETE CASCADE).
  return db_->Exec(ctx, "DELETE FROM tessera_app_state_version WHERE jid=$1 AND name=$2", {jid_, name}).error();
}

// The INSERT has no conflict clause, so a row that breaks a unique constraint fails the call and
// rolls back the chunks before it. The MACs depend on the collection's version row, the one whose
// deletion cascades to them, so that row has to be stored first.
Error SQLStore::PutAppStateMutationMACs(const Context& ctx, const std::string& name, uint64_t version,
                                        const std::vector<AppStateMutationMAC>& mutations) {
  if (mutations.empty()) return {};
  const Dialect d = db_->dialect();
  return db_->DoTx(ctx, [&](const Context& tx) -> Error {
    // Each chunk becomes one multi-row INSERT, which keeps the parameter count of a statement
    // bounded however long the list is.
    for (size_t start = 0; start < mutations.size(); start += kMutationMACChunkSize) {
      size_t end = std::min(mutations.size(), start + kMutationMACChunkSize);
      std::string sql = "INSERT INTO tessera_app_state_mutation_macs (jid, name, version, index_mac, value_mac) VALUES ";
      Args args = {jid_, name, static_cast<int64_t>(version)};
      for (size_t i = start; i < end; ++i) {
        // Device, name and version are parameters 1 to 3 and shared by every tuple. The first
        // mutation of a chunk sees n = 3 and takes 4 and 5, the second sees n = 5 and takes 6 and
        // 7.
        int n = static_cast<int>(args.size());
        if (i > start) sql += ", ";
        sql += fmt::format("({}, {}, {}, {}, {})", Placeholder(d, 1), Placeholder(d, 2), Placeholder(d, 3),
                           Placeholder(d, n + 1), Placeholder(d, n + 2));
        args.emplace_back(mutations[i].IndexMAC);
        args.emplace_back(mutations[i].ValueMAC);
      }
      TRY(db_->Exec(tx, sql, args));
    }
    return {};
  });
}

// Only the device, collection and index MACs are passed, not a version. An empty list returns
// early, before an IN list with no members could be built.
Error SQLStore::DeleteAppStateMutationMACs(const Context& ctx, const std::string& name,
                                           const std::vector<Bytes>& indexMACs) {
  if (indexMACs.empty()) return {};
  const Dialect d = db_->dialect();
  if (d == Dialect::Postgres) {
    // One array parameter holds the whole list.
    return db_->Exec(ctx, statements::DeleteMutationMACs, {jid_, name, ByteaArray(indexMACs)}).error();
  }
  // The chunks share one transaction, so a failure halfway leaves none of the listed MACs deleted.
  return db_->DoTx(ctx, [&](const Context& tx) -> Error {
    for (size_t start = 0; start < indexMACs.size(); start += kMutationMACChunkSize) {
      size_t end = std::min(indexMACs.size(), start + kMutationMACChunkSize);
      Args args = {jid_, name};
      args.insert(args.end(), indexMACs.begin() + static_cast<std::ptrdiff_t>(start),
                  indexMACs.begin() + static_cast<std::ptrdiff_t>(end));
      // The list numbers its placeholders from 3 because jid_ and name take 1 and 2. Five MACs
      // with a chunk size of 2 would give lists of 2, 2 and 1.
      std::string sql = std::string(statements::DeleteMutationMACs.For(d)) + InList(d, 3, end - start);
      TRY(db_->Exec(tx, sql, args));
    }
    return {};
  });
}

// The same index MAC may be stored under several versions of a collection, and the highest version
// wins: with entries at 3 and 5, the value MAC of 5 is returned.
Result<std::optional<Bytes>> SQLStore::GetAppStateMutationMAC(const Context& ctx, const std::string& name,
                                                              std::span<const uint8_t> indexMAC) {
  TRY_ASSIGN(auto row, db_->QueryRow(ctx,
                                     "SELECT value_mac FROM tessera_app_state_mutation_macs "
                                     "WHERE jid=$1 AND name=$2 AND index_mac=$3 ORDER BY version DESC LIMIT 1",
                                     {jid_, name, ToBytes(indexMAC)}));
  if (!row) return std::optional<Bytes>();
  return std::optional<Bytes>(row->Blob(0));
}

}  // namespace tessera::store::sqlstore
