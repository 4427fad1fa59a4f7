#pragma once
// The map between phone-number users and LID users, shared by every device of
// a container, with read-through caches in both directions. A missing mapping
// is cached too, so a miss costs one query per process.
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "tessera/store/sqlstore/database.hpp"
#include "tessera/store/store.hpp"

namespace tessera::store::sqlstore {

class CachedLIDMap final : public LIDStore {
 public:
  CachedLIDMap(std::shared_ptr<Database> db, log::LoggerPtr log);

  Error PutManyLIDMappings(const Context& ctx, const std::vector<LIDMapping>& mappings) override;
  Error PutLIDMapping(const Context& ctx, const types::JID& lid, const types::JID& pn) override;
  Result<types::JID> GetPNForLID(const Context& ctx, const types::JID& lid) override;
  Result<types::JID> GetLIDForPN(const Context& ctx, const types::JID& pn) override;

 private:
  // Statements of one mapping; runs inside the caller's transaction.
  Error StoreMapping(const Context& tx, const std::string& lid, const std::string& pn);
  // The partner of key (a PN user when pnToLID, else a LID user) from the
  // cache, or from the database and then cached; "" when there is none.
  Result<std::string> Lookup(const Context& ctx, const std::string& key, bool pnToLID);

  std::shared_ptr<Database> db_;
  log::LoggerPtr log_;
  // Never held while waiting for the database: a cache miss queries first and
  // locks to store the answer, a store commits first and then updates the
  // caches. A caller inside a transaction therefore cannot deadlock here.
  std::shared_mutex lidCacheLock_;
  std::unordered_map<std::string, std::string> pnToLIDCache_;
  std::unordered_map<std::string, std::string> lidToPNCache_;
};

}  // namespace tessera::store::sqlstore
