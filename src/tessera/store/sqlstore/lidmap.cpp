/*
 * Translates between phone-number users and LID users through two in-memory maps backed by the
 * table tessera_lid_map. Both getters check the server of the JID and go through Lookup, which
 * asks the database only on a cache miss. Stores run in one transaction and touch the maps after
 * it succeeds. lidCacheLock_ guards both maps and is released before a database call.
 */
#include "tessera/store/sqlstore/lidmap.hpp"

#include <mutex>

namespace tessera::store::sqlstore {

// A null logger is replaced by a no-op one, so log_ can be used without a check.
CachedLIDMap::CachedLIDMap(std::shared_ptr<Database> db, log::LoggerPtr log)
    : db_(std::move(db)), log_(log ? std::move(log) : log::Noop()) {}

Result<std::string> CachedLIDMap::Lookup(const Context& ctx, const std::string& key, bool pnToLID) {
  auto& cache = pnToLID ? pnToLIDCache_ : lidToPNCache_;
  {
    std::shared_lock<std::shared_mutex> l(lidCacheLock_);
    // The hit may be "", a remembered miss, which the getters turn into an empty JID.
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  auto row = db_->QueryRow(ctx, pnToLID ? "SELECT lid FROM tessera_lid_map WHERE pn=$1"
                                        : "SELECT pn FROM tessera_lid_map WHERE lid=$1",
                           {key});
  if (!row.ok()) return row.error();  // nothing is cached on errors
  std::string found = *row ? (*row)->Text(0) : std::string();
  std::unique_lock<std::shared_mutex> l(lidCacheLock_);
  // An empty value remembers that the database has no mapping.
  cache[key] = found;
  // One query answers both directions, so the reverse entry is filled too. A miss has no partner
  // to enter there.
  if (!found.empty()) (pnToLID ? lidToPNCache_ : pnToLIDCache_)[found] = key;
  return found;
}

Result<types::JID> CachedLIDMap::GetLIDForPN(const Context& ctx, const types::JID& pn) {
  if (pn.Server != types::DefaultUserServer)
    return Error::Format("invalid GetLIDForPN call with non-PN JID {}", pn.String());
  TRY_ASSIGN(std::string lid, Lookup(ctx, pn.User, true));
  if (lid.empty()) return types::JID{};
  types::JID out = types::NewJID(lid, types::LIDServer);
  // The table maps users only, so the device number is carried over from the request: device 5 of
  // the phone number becomes device 5 of the LID.
  out.Device = pn.Device;
  return out;
}

Result<types::JID> CachedLIDMap::GetPNForLID(const Context& ctx, const types::JID& lid) {
  if (lid.Server != types::LIDServer)
    return Error::Format("invalid GetPNForLID call with non-LID JID {}", lid.String());
  TRY_ASSIGN(std::string pn, Lookup(ctx, lid.User, false));
  // No mapping is not an error: the caller gets an empty JID and has to check for it.
  if (pn.empty()) return types::JID{};
  types::JID out = types::NewJID(pn, types::DefaultUserServer);
  out.Device = lid.Device;
  return out;
}

Error CachedLIDMap::StoreMapping(const Context& tx, const std::string& lid, const std::string& pn) {
  // A phone number maps to one LID only.
  TRY(db_->Write(tx, "DELETE FROM tessera_lid_map WHERE (lid<>$1 AND pn=$2)", {lid, pn}));
  // ON CONFLICT covers only a repeated lid, so the row holding this pn under another lid had to go
  // first. With (L1, P1) stored, putting (L2, P1) deletes the L1 row and then inserts L2. The
  // final WHERE leaves an identical row unwritten.
  TRY(db_->Write(tx,
                 "INSERT INTO tessera_lid_map (lid, pn) VALUES ($1, $2) "
                 "ON CONFLICT (lid) DO UPDATE SET pn=excluded.pn WHERE tessera_lid_map.pn<>excluded.pn",
                 {lid, pn}));
  return {};
}

// An invalid pair fails here, whereas PutManyLIDMappings logs and skips it.
Error CachedLIDMap::PutLIDMapping(const Context& ctx, const types::JID& lid, const types::JID& pn) {
  if (lid.Server != types::LIDServer || pn.Server != types::DefaultUserServer)
    return Error::Format("invalid PutLIDMapping call {}/{}", lid.String(), pn.String());
  return PutManyLIDMappings(ctx, {LIDMapping{lid, pn}});
}

Error CachedLIDMap::PutManyLIDMappings(const Context& ctx, const std::vector<LIDMapping>& mappings) {
  std::vector<std::pair<std::string, std::string>> todo;  // (lid, pn)
  {
    std::shared_lock<std::shared_mutex> l(lidCacheLock_);
    for (const auto& m : mappings) {
      if (m.LID.Server != types::LIDServer || m.PN.Server != types::DefaultUserServer) {
        log_->Debugf("Ignoring invalid entry in PutManyLIDMappings entry_lid={} entry_pn={}", m.LID.String(),
                     m.PN.String());
        continue;
      }
      // A pair the cache already holds costs no statement; when all are known, no transaction is
      // opened.
      if (auto it = pnToLIDCache_.find(m.PN.User); it != pnToLIDCache_.end() && it->second == m.LID.User) continue;
      todo.emplace_back(m.LID.User, m.PN.User);
    }
  }
  if (todo.empty()) return {};
  TRY(db_->DoTx(ctx, [&](const Context& tx) -> Error {
    // Pairs are written in input order, the order the cache update below follows too, so for a
    // repeated phone number the last pair wins in both.
    for (const auto& [lid, pn] : todo) TRY(StoreMapping(tx, lid, pn));
    return {};
  }));
  // The caches change only once the rows are committed.
  std::unique_lock<std::shared_mutex> l(lidCacheLock_);
  for (const auto& [lid, pn] : todo) {
    // The old partners of both sides are no longer mapped.
    if (auto it = pnToLIDCache_.find(pn); it != pnToLIDCache_.end() && it->second != lid && !it->second.empty())
      lidToPNCache_.erase(it->second);
    // With L1 and P1 cached as partners, storing (L1, P2) drops P1 from pnToLIDCache_, so its next
    // lookup asks the database. An empty partner is a remembered miss, with no reverse entry to
    // drop.
    if (auto it = lidToPNCache_.find(lid); it != lidToPNCache_.end() && it->second != pn && !it->second.empty())
      pnToLIDCache_.erase(it->second);
    pnToLIDCache_[pn] = lid;
    lidToPNCache_[lid] = pn;
  }
  return {};
}

}  // namespace tessera::store::sqlstore
