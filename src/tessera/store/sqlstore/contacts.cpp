// Contact names of one device, with a cache of the rows already read.
#include <algorithm>
#include <map>

#include "tessera/store/sqlstore/sqlstore.hpp"

namespace tessera::store::sqlstore {

namespace {

// Reads four adjacent columns starting at first, so both SELECT lists have to keep the order
// first, full, push, business name. LoadContactLocked passes 0; GetAllContacts has their_jid in
// front and passes 1. A NULL name reads as an empty string.
ContactInfo ContactFromRow(const Row& row, size_t first) {
  ContactInfo c;
  c.Found = true;
  c.FirstName = row.Text(first);
  c.FullName = row.Text(first + 1);
  c.PushName = row.Text(first + 2);
  c.BusinessName = row.Text(first + 3);
  return c;
}

}  // namespace

// The caller must hold contactCacheLock_, since this both reads and fills contactCache_. A hit
// returns without touching the database.
Result<ContactInfo> SQLStore::LoadContactLocked(const Context& ctx, const std::string& key) {
  if (auto it = contactCache_.find(key); it != contactCache_.end()) return it->second;
  TRY_ASSIGN(auto row, db_->QueryRow(ctx,
                                     "SELECT first_name, full_name, push_name, business_name FROM tessera_contacts "
                                     "WHERE our_jid=$1 AND their_jid=$2",
                                     {jid_, key}));
  ContactInfo info;
  if (row) info = ContactFromRow(*row, 0);
  // A missing row is cached as well, with Found false, so repeated lookups of an unknown contact
  // do not query again. The Put methods replace or clear that entry when they write.
  contactCache_[key] = info;
  return info;
}

// Column and field must denote the same name, one in the table and one in ContactInfo. The column
// goes into the SQL text itself and so has to be a fixed literal, as both callers pass; the value
// is bound as a parameter.
Result<NameChange> SQLStore::PutContactColumn(const Context& ctx, const types::JID& user, const char* column,
                                              const std::string& value, std::string ContactInfo::*field) {
  const std::string key = user.String();
  // Held from the load to the cache update, so two writers of one contact cannot both compare
  // against the same old value.
  std::lock_guard<std::mutex> l(contactCacheLock_);
  TRY_ASSIGN(ContactInfo cached, LoadContactLocked(ctx, key));
  // An unchanged name costs no write and is reported as a default NameChange. For an unknown
  // contact the cached field is empty, so putting an empty name creates no row.
  if (cached.*field == value) return NameChange{};
  // On failure TRY returns before the cache is touched, which leaves the old value cached.
  TRY(db_->Exec(ctx,
                fmt::format("INSERT INTO tessera_contacts (our_jid, their_jid, {0}) VALUES ($1, $2, $3) "
                            "ON CONFLICT (our_jid, their_jid) DO UPDATE SET {0}=excluded.{0}",
                            column),
                {jid_, key, value}));
  // Built before the next line overwrites the field: going from "Ann" to "Anna" reports "Ann" and
  // caches "Anna".
  NameChange change{true, cached.*field};
  cached.*field = value;
  cached.Found = true;
  contactCache_[key] = cached;
  return change;
}

Result<NameChange> SQLStore::PutPushName(const Context& ctx, const types::JID& user, const std::string& pushName) {
  return PutContactColumn(ctx, user, "push_name", pushName, &ContactInfo::PushName);
}

Result<NameChange> SQLStore::PutBusinessName(const Context& ctx, const types::JID& user,
                                             const std::string& businessName) {
  return PutContactColumn(ctx, user, "business_name", businessName, &ContactInfo::BusinessName);
}

Error SQLStore::PutContactName(const Context& ctx, const types::JID& user, const std::string& fullName,
                               const std::string& firstName) {
  const std::string key = user.String();
  std::lock_guard<std::mutex> l(contactCacheLock_);
  TRY_ASSIGN(ContactInfo cached, LoadContactLocked(ctx, key));
  // Found is part of the test, so an unknown contact gets a row even when both names are empty,
  // unlike in PutContactColumn.
  if (cached.Found && cached.FirstName == firstName && cached.FullName == fullName) return {};
  TRY(db_->Exec(ctx,
                "INSERT INTO tessera_contacts (our_jid, their_jid, first_name, full_name) VALUES ($1, $2, $3, $4) "
                "ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, "
                "full_name=excluded.full_name",
                {jid_, key, firstName, fullName}));
  cached.Found = true;
  cached.FirstName = firstName;
  cached.FullName = fullName;
  contactCache_[key] = cached;
  return {};
}

Error SQLStore::PutAllContactNames(const Context& ctx, const std::vector<ContactEntry>& contacts) {
  // Entries without a JID or without any name are skipped; of several entries
  // for one JID the last wins (one statement may not touch a row twice).
  std::map<std::string, const ContactEntry*> unique;
  std::vector<std::string> order;
  for (const auto& c : contacts) {
    if (c.JID.IsEmpty() || (c.FirstName.empty() && c.FullName.empty())) continue;
    // For the entries A, B, A the order stays A, B while A now points at the third entry. The
    // pointers refer into contacts, which must stay unchanged until the transaction is done.
    auto [it, inserted] = unique.insert_or_assign(c.JID.String(), &c);
    if (inserted) order.push_back(it->first);
  }
  if (order.empty()) return {};
  const Dialect d = db_->dialect();
  // Held until the cache is cleared, so no reader can cache a row between the writes and the
  // clearing.
  std::lock_guard<std::mutex> l(contactCacheLock_);
  // All chunks share one transaction: an error in a later chunk leaves the lambda and ends the
  // transaction as failed, including the chunks before it.
  Error err = db_->DoTx(ctx, [&](const Context& tx) -> Error {
    for (size_t start = 0; start < order.size(); start += kContactChunkSize) {
      size_t end = std::min(order.size(), start + kContactChunkSize);
      std::string sql = "INSERT INTO tessera_contacts (our_jid, their_jid, first_name, full_name) VALUES ";
      Args args = {jid_};
      for (size_t i = start; i < end; ++i) {
        const ContactEntry& c = *unique[order[i]];
        // Parameter 1 is the device JID, shared by all tuples; each entry adds three more. The
        // first tuple of a chunk uses 1, 2, 3, 4, the second finds four arguments and uses 1, 5,
        // 6, 7.
        int n = static_cast<int>(args.size());
        if (i > start) sql += ", ";
        sql += fmt::format("({}, {}, {}, {})", Placeholder(d, 1), Placeholder(d, n + 1), Placeholder(d, n + 2),
                           Placeholder(d, n + 3));
        args.emplace_back(order[i]);
        args.emplace_back(c.FirstName);
        args.emplace_back(c.FullName);
      }
      sql += " ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, "
             "full_name=excluded.full_name";
      TRY(db_->Exec(tx, sql, args));
    }
    return {};
  });
  // Whatever happened, the cache may no longer match the table.
  contactCache_.clear();
  return err;
}

Result<ContactInfo> SQLStore::GetContact(const Context& ctx, const types::JID& user) {
  const std::string key = user.String();
  std::lock_guard<std::mutex> l(contactCacheLock_);
  return LoadContactLocked(ctx, key);
}

// Reads the table every time, even for cached contacts, and refreshes the cache on the way.
// Contacts cached as missing are left alone.
Result<std::unordered_map<types::JID, ContactInfo>> SQLStore::GetAllContacts(const Context& ctx) {
  std::lock_guard<std::mutex> l(contactCacheLock_);
  TRY_ASSIGN(auto rows, db_->Query(ctx,
                                   "SELECT their_jid, first_name, full_name, push_name, business_name "
                                   "FROM tessera_contacts WHERE our_jid=$1",
                                   {jid_}));
  std::unordered_map<types::JID, ContactInfo> out;
  for (const auto& row : rows) {
    auto j = types::ParseJID(row.Text(0));
    // One unreadable JID fails the whole call, though the rows handled before it stay in the
    // cache.
    if (!j.ok()) return Error::Wrap("failed to parse contact JID", j.error());
    ContactInfo info = ContactFromRow(row, 1);
    // The cache takes its copy first, because the next line moves info into the result.
    contactCache_[row.Text(0)] = info;
    out.emplace(std::move(j).value(), std::move(info));
  }
  return out;
}

}  // namespace tessera::store::sqlstore
