/*
 * Keeps device records and their Signal, app state, contact, chat and message data in process
 * memory. A container holds one row and one store per device ID; loading a device copies the row
 * and wires in the shared store, so two loaded copies of a device see the same data. The LID map
 * is shared by the container's devices. Store operations take a recursive mutex, then check the
 * context and a one-shot injected failure before touching state. A decryption transaction holds
 * that mutex while its callback re-enters the store, and restores a copy of the state on failure.
 */
#include "tessera/store/memory_store.hpp"

#include "signal/context.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <random>

namespace tessera::store {
namespace {

// The text form of the JID is the map key, and GetAllContacts parses it back, so the format has to
// survive that round trip.
std::string Key(const types::JID& j) { return j.String(); }

}  // namespace

// Every operation starts here: a cancelled context or an injected failure
// ends it before it touches anything.
#define MEM_BEGIN(ctx)                              \
  std::lock_guard<std::recursive_mutex> lk(mu_);    \
  if (Error _e = (ctx).Err()) return _e;            \
  if (Error _e = TakeInjected()) return _e

// Hands out the pending failure and leaves an empty error behind, so one FailNext call fails one
// operation. The caller must hold mu_. MEM_BEGIN checks the context first, so a cancelled call
// does not use the failure up.
Error MemoryStore::TakeInjected() { return std::exchange(injected_, Error{}); }

// Holds one pending error at most: a second call replaces the first, and an empty Error withdraws
// it. The next operation of whatever kind takes it, including one made inside a transaction.
void MemoryStore::FailNext(Error err) {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  injected_ = std::move(err);
}

// Resets the state but carries the privacy tokens across, so they outlive the deletion of the
// device. They are moved out before the reset, which would otherwise drop them.
void MemoryStore::Clear() {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  auto tokens = std::move(s_.tokens);
  s_ = State{};
  s_.tokens = std::move(tokens);
}

// ---- identities ----

Error MemoryStore::PutIdentity(const Context& ctx, const std::string& address, const keys::Key32& key) {
  MEM_BEGIN(ctx);
  s_.identities[address] = key;
  return {};
}

// Removes the user's identities for every device number by matching the "user:" prefix.
Error MemoryStore::DeleteAllIdentities(const Context& ctx, const std::string& user) {
  MEM_BEGIN(ctx);
  std::erase_if(s_.identities, [&](const auto& kv) { return AddressBelongsTo(kv.first, user); });
  return {};
}

Error MemoryStore::DeleteIdentity(const Context& ctx, const std::string& address) {
  MEM_BEGIN(ctx);
  s_.identities.erase(address);
  return {};
}

// Trust on first use: an address with no stored key is trusted, and afterwards only the same key
// is. Nothing is recorded here; that takes a PutIdentity call.
Result<bool> MemoryStore::IsTrustedIdentity(const Context& ctx, const std::string& address, const keys::Key32& key) {
  MEM_BEGIN(ctx);
  auto it = s_.identities.find(address);
  if (it == s_.identities.end()) return true;
  return it->second == key;
}

// ---- sessions ----

Result<std::optional<Bytes>> MemoryStore::GetSession(const Context& ctx, const std::string& address) {
  MEM_BEGIN(ctx);
  auto it = s_.sessions.find(address);
  if (it == s_.sessions.end()) return std::optional<Bytes>{};
  return std::optional<Bytes>(it->second);
}

Result<bool> MemoryStore::HasSession(const Context& ctx, const std::string& address) {
  MEM_BEGIN(ctx);
  return s_.sessions.count(address) > 0;
}

// Copies the bytes, so the caller's buffer need not outlive the call.
Error MemoryStore::PutSession(const Context& ctx, const std::string& address, std::span<const uint8_t> session) {
  MEM_BEGIN(ctx);
  s_.sessions[address] = Bytes(session.begin(), session.end());
  return {};
}

Error MemoryStore::DeleteAllSessions(const Context& ctx, const std::string& user) {
  MEM_BEGIN(ctx);
  std::erase_if(s_.sessions, [&](const auto& kv) { return AddressBelongsTo(kv.first, user); });
  return {};
}

Error MemoryStore::DeleteSession(const Context& ctx, const std::string& address) {
  MEM_BEGIN(ctx);
  s_.sessions.erase(address);
  return {};
}

// Moves sessions, identities and sender keys from the phone number's address to the LID's, keeping
// the device part: with "100" moving to "200", "100:3" becomes "200:3". Rows already stored under
// the new address are overwritten.
Error MemoryStore::MigratePNToLID(const Context& ctx, const types::JID& pn, const types::JID& lid) {
  MEM_BEGIN(ctx);
  std::string from = pn.SignalAddressUser();
  std::string to = lid.SignalAddressUser();
  // Each phone number is moved once; a later call for it returns at once, even if new rows have
  // appeared under the old address since.
  if (!migratedPN_.insert(from).second) return {};
  // Collect first, then insert, so that a moved row is never visited again
  // (from may be a prefix of to).
  auto moveAll = [&](auto& m, auto keyOf, auto rekey) {
    std::remove_reference_t<decltype(m)> moved;
    for (auto it = m.begin(); it != m.end();) {
      // A reference into the map's own key, so the new key has to be built before the erase below
      // destroys that entry.
      const std::string& addr = keyOf(it->first);
      if (AddressBelongsTo(addr, from)) {
        moved.insert_or_assign(rekey(it->first, to + addr.substr(from.size())), std::move(it->second));
        // Continues from the iterator that erase returns, as the erased one is no longer valid.
        it = m.erase(it);
      } else {
        ++it;
      }
    }
    int n = static_cast<int>(moved.size());
    for (auto& kv : moved) m.insert_or_assign(kv.first, std::move(kv.second));
    return n;
  };
  // The two lambdas suit maps keyed by plain address. Sender keys need their own pair, because the
  // address is only the second half of their key and the group must be kept.
  auto same = [](const std::string& k) -> const std::string& { return k; };
  auto replace = [](const std::string&, std::string nk) { return nk; };
  moveAll(s_.sessions, same, replace);
  moveAll(s_.identities, same, replace);
  moveAll(
      s_.senderKeys, [](const std::pair<std::string, std::string>& k) -> const std::string& { return k.second; },
      [](const std::pair<std::string, std::string>& k, std::string nk) { return std::make_pair(k.first, nk); });
  return {};
}

// ---- prekeys ----

Result<keys::PreKey> MemoryStore::NewPreKeyLocked(bool uploaded) {
  // One above the highest ID present, or 1 when there are none; gaps are not refilled. IDs 1, 2
  // and 5 give 6. The caller must hold mu_.
  uint32_t next = s_.preKeys.empty() ? 1 : s_.preKeys.rbegin()->first + 1;
  // Checked before the key is generated, so reaching the limit stores nothing.
  if (next >= kPreKeyIDLimit)
    return Error::Wrap("failed to generate prekey", Error::Format("prekey id {} out of range", next));
  keys::PreKey pk = keys::NewPreKey(next);
  s_.preKeys[next] = PreKeyRow{pk, uploaded};
  return pk;
}

// Offers stored keys that are not yet uploaded first, in ID order, and generates only the
// shortfall. For a count of 5 with 3 and 4 waiting and 4 the highest ID, it makes 5, 6 and 7. New
// keys are stored as not uploaded, so repeating the call before MarkPreKeysAsUploaded returns the
// same ones.
Result<std::vector<keys::PreKey>> MemoryStore::GetOrGenPreKeys(const Context& ctx, uint32_t count) {
  MEM_BEGIN(ctx);
  std::vector<keys::PreKey> out;
  for (const auto& [id, row] : s_.preKeys) {
    if (out.size() >= count) break;
    if (row.Uploaded) continue;
    keys::PreKey pk;
    // Assigns just the key pair part of the prekey; the ID is then taken from the map key.
    static_cast<keys::KeyPair&>(pk) = row.Key;
    pk.KeyID = id;
    out.push_back(pk);
  }
  while (out.size() < count) {
    TRY_ASSIGN(keys::PreKey pk, NewPreKeyLocked(false));
    out.push_back(pk);
  }
  return out;
}

// Stores the key as already uploaded, so GetOrGenPreKeys will not offer it again and
// UploadedPreKeyCount includes it.
Result<keys::PreKey> MemoryStore::GenOnePreKey(const Context& ctx) {
  MEM_BEGIN(ctx);
  return NewPreKeyLocked(true);
}

Result<std::optional<keys::PreKey>> MemoryStore::GetPreKey(const Context& ctx, uint32_t id) {
  MEM_BEGIN(ctx);
  auto it = s_.preKeys.find(id);
  if (it == s_.preKeys.end()) return std::optional<keys::PreKey>{};
  keys::PreKey pk;
  static_cast<keys::KeyPair&>(pk) = it->second.Key;
  pk.KeyID = id;
  return std::optional<keys::PreKey>(pk);
}

// Removing an ID that is not stored succeeds without effect.
Error MemoryStore::RemovePreKey(const Context& ctx, uint32_t id) {
  MEM_BEGIN(ctx);
  s_.preKeys.erase(id);
  return {};
}

// The bound is inclusive and covers everything below it: 7 marks 5, 6 and 7 but leaves 8 waiting
// for upload.
Error MemoryStore::MarkPreKeysAsUploaded(const Context& ctx, uint32_t upToID) {
  MEM_BEGIN(ctx);
  for (auto& [id, row] : s_.preKeys)
    if (id <= upToID) row.Uploaded = true;
  return {};
}

Result<int> MemoryStore::UploadedPreKeyCount(const Context& ctx) {
  MEM_BEGIN(ctx);
  return static_cast<int>(
      std::count_if(s_.preKeys.begin(), s_.preKeys.end(), [](const auto& kv) { return kv.second.Uploaded; }));
}

// ---- sender keys ----

Error MemoryStore::PutSenderKey(const Context& ctx, const std::string& group, const std::string& user,
                                std::span<const uint8_t> session) {
  MEM_BEGIN(ctx);
  // The group and user pair is the key, in that order; MigratePNToLID rewrites the second half.
  s_.senderKeys[{group, user}] = Bytes(session.begin(), session.end());
  return {};
}

Result<std::optional<Bytes>> MemoryStore::GetSenderKey(const Context& ctx, const std::string& group,
                                                       const std::string& user) {
  MEM_BEGIN(ctx);
  auto it = s_.senderKeys.find({group, user});
  if (it == s_.senderKeys.end()) return std::optional<Bytes>{};
  return std::optional<Bytes>(it->second);
}

// ---- app state ----

Error MemoryStore::PutAppStateSyncKey(const Context& ctx, std::span<const uint8_t> id, const AppStateSyncKey& key) {
  MEM_BEGIN(ctx);
  Bytes k(id.begin(), id.end());
  auto it = s_.syncKeys.find(k);
  // An existing key is replaced only by one with a later timestamp; an equal or older one is
  // ignored and still reported as success.
  if (it == s_.syncKeys.end() || key.Timestamp > it->second.Timestamp) s_.syncKeys[k] = key;
  return {};
}

Result<std::optional<AppStateSyncKey>> MemoryStore::GetAppStateSyncKey(const Context& ctx,
                                                                       std::span<const uint8_t> id) {
  MEM_BEGIN(ctx);
  auto it = s_.syncKeys.find(Bytes(id.begin(), id.end()));
  if (it == s_.syncKeys.end()) return std::optional<AppStateSyncKey>{};
  return std::optional<AppStateSyncKey>(it->second);
}

// Scans for the highest timestamp. On a tie the first key met stays, as the comparison is strict.
Result<std::optional<Bytes>> MemoryStore::GetLatestAppStateSyncKeyID(const Context& ctx) {
  MEM_BEGIN(ctx);
  const Bytes* best = nullptr;
  int64_t bestTs = 0;
  for (const auto& [id, key] : s_.syncKeys) {
    // Testing for no choice yet lets the first key win whatever its timestamp, even zero or below,
    // where comparing with the initial 0 would pass it over.
    if (!best || key.Timestamp > bestTs) {
      best = &id;
      bestTs = key.Timestamp;
    }
  }
  if (!best) return std::optional<Bytes>{};
  return std::optional<Bytes>(*best);
}

Error MemoryStore::PutAppStateVersion(const Context& ctx, const std::string& name, uint64_t version,
                                      const std::array<uint8_t, 128>& hash) {
  MEM_BEGIN(ctx);
  s_.versions[name] = AppStateVersion{version, hash};
  return {};
}

// An unknown collection gives a default AppStateVersion, not an error, so the caller cannot tell
// from the status alone that nothing was stored.
Result<AppStateVersion> MemoryStore::GetAppStateVersion(const Context& ctx, const std::string& name) {
  MEM_BEGIN(ctx);
  auto it = s_.versions.find(name);
  if (it == s_.versions.end()) return AppStateVersion{};
  return it->second;
}

Error MemoryStore::DeleteAppStateVersion(const Context& ctx, const std::string& name) {
  MEM_BEGIN(ctx);
  s_.versions.erase(name);
  // The MAC rows go with their version row, which PutAppStateMutationMACs requires to exist.
  s_.macs.erase(name);
  return {};
}

// Rows are keyed by version and index MAC, so one index can have a row for each version. Nonempty
// input needs a stored version for the collection, so PutAppStateVersion has to come first.
Error MemoryStore::PutAppStateMutationMACs(const Context& ctx, const std::string& name, uint64_t version,
                                           const std::vector<AppStateMutationMAC>& mutations) {
  MEM_BEGIN(ctx);
  // The MAC rows belong to the collection's version row.
  if (!s_.versions.count(name) && !mutations.empty())
    return Error::Format("no app state version stored for {}", name);
  auto& rows = s_.macs[name];
  for (const auto& m : mutations) {
    // Inserts without overwriting: the same index MAC twice at one version is an error, while at
    // another version it is a new row.
    auto [it, inserted] = rows.try_emplace({version, m.IndexMAC}, m.ValueMAC);
    if (!inserted) return Error::New("duplicate app state mutation MAC");
  }
  return {};
}

Error MemoryStore::DeleteAppStateMutationMACs(const Context& ctx, const std::string& name,
                                              const std::vector<Bytes>& indexMACs) {
  MEM_BEGIN(ctx);
  auto it = s_.macs.find(name);
  if (it == s_.macs.end()) return {};
  std::set<Bytes> drop(indexMACs.begin(), indexMACs.end());
  // Matches on the index MAC alone, so its rows for all versions of the collection are removed.
  std::erase_if(it->second, [&](const auto& kv) { return drop.count(kv.first.second) > 0; });
  return {};
}

// Returns the value MAC of the highest version that has this index: with rows at versions 3 and 5,
// the one from 5.
Result<std::optional<Bytes>> MemoryStore::GetAppStateMutationMAC(const Context& ctx, const std::string& name,
                                                                 std::span<const uint8_t> indexMAC) {
  MEM_BEGIN(ctx);
  auto it = s_.macs.find(name);
  if (it == s_.macs.end()) return std::optional<Bytes>{};
  Bytes idx(indexMAC.begin(), indexMAC.end());
  const Bytes* found = nullptr;
  uint64_t best = 0;
  for (const auto& [k, v] : it->second) {
    // The check for no match yet makes the first matching row count; from then on only a row of
    // the same or a higher version replaces it.
    if (k.second == idx && (!found || k.first >= best)) {
      found = &v;
      best = k.first;
    }
  }
  if (!found) return std::optional<Bytes>{};
  return std::optional<Bytes>(*found);
}

// ---- contacts ----

Result<NameChange> MemoryStore::PutPushName(const Context& ctx, const types::JID& user, const std::string& pushName) {
  MEM_BEGIN(ctx);
  ContactInfo& c = s_.contacts[Key(user)];
  // Found is tested as well as the name, so an entry not yet marked as found is written and
  // reported as changed even when the names are equal.
  if (c.Found && c.PushName == pushName) return NameChange{};
  // Takes the old name before the assignment below overwrites it.
  NameChange ch{true, c.PushName};
  c.Found = true;
  c.PushName = pushName;
  return ch;
}

Result<NameChange> MemoryStore::PutBusinessName(const Context& ctx, const types::JID& user,
                                                const std::string& businessName) {
  MEM_BEGIN(ctx);
  ContactInfo& c = s_.contacts[Key(user)];
  if (c.Found && c.BusinessName == businessName) return NameChange{};
  NameChange ch{true, c.BusinessName};
  c.Found = true;
  c.BusinessName = businessName;
  return ch;
}

Error MemoryStore::PutContactName(const Context& ctx, const types::JID& user, const std::string& fullName,
                                  const std::string& firstName) {
  MEM_BEGIN(ctx);
  ContactInfo& c = s_.contacts[Key(user)];
  c.Found = true;
  c.FullName = fullName;
  c.FirstName = firstName;
  return {};
}

// Applies a whole contact list under one lock. Entries with an empty JID or with neither name are
// skipped, and for a JID listed twice the first usable entry wins. An accepted entry replaces both
// stored names, so an empty one clears its old value; push and business names are not touched.
Error MemoryStore::PutAllContactNames(const Context& ctx, const std::vector<ContactEntry>& contacts) {
  MEM_BEGIN(ctx);
  std::set<std::string> seen;
  for (const auto& e : contacts) {
    if (e.JID.IsEmpty() || (e.FirstName.empty() && e.FullName.empty())) continue;
    std::string k = Key(e.JID);
    // Recorded only after the checks above, so a skipped entry does not block a later one for the
    // same JID.
    if (!seen.insert(k).second) continue;
    ContactInfo& c = s_.contacts[k];
    c.Found = true;
    c.FirstName = e.FirstName;
    c.FullName = e.FullName;
  }
  return {};
}

Result<ContactInfo> MemoryStore::GetContact(const Context& ctx, const types::JID& user) {
  MEM_BEGIN(ctx);
  auto it = s_.contacts.find(Key(user));
  if (it == s_.contacts.end()) return ContactInfo{};
  return it->second;
}

Result<std::unordered_map<types::JID, ContactInfo>> MemoryStore::GetAllContacts(const Context& ctx) {
  MEM_BEGIN(ctx);
  std::unordered_map<types::JID, ContactInfo> out;
  for (const auto& [k, v] : s_.contacts) {
    auto j = types::ParseJID(k);
    // An entry whose key does not parse is left out of the result, and the call still succeeds.
    if (j) out.emplace(*j, v);
  }
  return out;
}

// ---- chat settings ----

Error MemoryStore::PutMutedUntil(const Context& ctx, const types::JID& chat, TimePoint mutedUntil) {
  MEM_BEGIN(ctx);
  // Creates the entry if needed and changes only its own field, so mute, pin and archive settings
  // can be stored in any order.
  auto& c = s_.chats[Key(chat)];
  c.Found = true;
  // Stored as Unix seconds.
  c.MutedUntil = std::chrono::time_point_cast<std::chrono::seconds>(mutedUntil);
  return {};
}

Error MemoryStore::PutPinned(const Context& ctx, const types::JID& chat, bool pinned) {
  MEM_BEGIN(ctx);
  auto& c = s_.chats[Key(chat)];
  c.Found = true;
  c.Pinned = pinned;
  return {};
}

Error MemoryStore::PutArchived(const Context& ctx, const types::JID& chat, bool archived) {
  MEM_BEGIN(ctx);
  auto& c = s_.chats[Key(chat)];
  c.Found = true;
  c.Archived = archived;
  return {};
}

// A chat without a stored entry yields default settings, not an error.
Result<LocalChatSettings> MemoryStore::GetChatSettings(const Context& ctx, const types::JID& chat) {
  MEM_BEGIN(ctx);
  auto it = s_.chats.find(Key(chat));
  if (it == s_.chats.end()) return LocalChatSettings{};
  return it->second;
}

// ---- message secrets ----

Error MemoryStore::PutMessageSecrets(const Context& ctx, const std::vector<MessageSecretInsert>& inserts) {
  MEM_BEGIN(ctx);
  for (const auto& in : inserts)
    s_.secrets.try_emplace(MessageSecretKey{Key(in.Chat.ToNonAD()), Key(in.Sender.ToNonAD()), in.ID}, in.Secret);
  return {};
}

Error MemoryStore::PutMessageSecret(const Context& ctx, const types::JID& chat, const types::JID& sender,
                                    const std::string& id, std::span<const uint8_t> secret) {
  MEM_BEGIN(ctx);
  s_.secrets.try_emplace(MessageSecretKey{Key(chat.ToNonAD()), Key(sender.ToNonAD()), id},
                         Bytes(secret.begin(), secret.end()));
  return {};
}

Result<std::optional<Bytes>> MemoryStore::GetMessageSecret(const Context& ctx, const types::JID& chat,
                                                           const types::JID& sender, const std::string& id) {
  MEM_BEGIN(ctx);
  auto it = s_.secrets.find(MessageSecretKey{Key(chat.ToNonAD()), Key(sender.ToNonAD()), id});
  if (it == s_.secrets.end()) return std::optional<Bytes>{};
  return std::optional<Bytes>(it->second);
}

// ---- privacy tokens ----

Error MemoryStore::PutPrivacyTokens(const Context& ctx, const std::vector<PrivacyToken>& tokens) {
  MEM_BEGIN(ctx);
  for (const auto& t : tokens) {
    // Works on a copy so that the user and timestamp can be normalised. The timestamp is cut to
    // whole seconds, and a later token for the same user replaces the earlier one.
    PrivacyToken stored = t;
    stored.User = t.User.ToNonAD();
    stored.Timestamp = std::chrono::time_point_cast<std::chrono::seconds>(t.Timestamp);
    s_.tokens[Key(stored.User)] = stored;
  }
  return {};
}

Result<std::optional<PrivacyToken>> MemoryStore::GetPrivacyToken(const Context& ctx, const types::JID& user) {
  MEM_BEGIN(ctx);
  auto it = s_.tokens.find(Key(user.ToNonAD()));
  if (it == s_.tokens.end()) return std::optional<PrivacyToken>{};
  return std::optional<PrivacyToken>(it->second);
}

// ---- event buffer ----

Result<std::optional<BufferedEvent>> MemoryStore::GetBufferedEvent(const Context& ctx, const CiphertextHash& hash) {
  MEM_BEGIN(ctx);
  auto it = s_.events.find(hash);
  if (it == s_.events.end()) return std::optional<BufferedEvent>{};
  return std::optional<BufferedEvent>(it->second);
}

// Takes each ciphertext hash once; a second put is an error and leaves the first event as it was.
Error MemoryStore::PutBufferedEvent(const Context& ctx, const CiphertextHash& hash, std::span<const uint8_t> plaintext,
                                    TimePoint serverTimestamp) {
  MEM_BEGIN(ctx);
  BufferedEvent ev;
  ev.Plaintext.assign(plaintext.begin(), plaintext.end());
  ev.ServerTime = std::chrono::time_point_cast<std::chrono::seconds>(serverTimestamp);
  // Uses the local clock and not the server's time, because DeleteOldBufferedHashes measures age
  // from this value.
  ev.InsertTime = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  if (!s_.events.try_emplace(hash, std::move(ev)).second) return Error::New("buffered event already exists");
  return {};
}

Error MemoryStore::DoDecryptionTxn(const Context& ctx, const std::function<Error(const Context&)>& fn) {
  // fn runs Signal operations, which take the library lock and then call
  // back into this store; take the locks in that same order here.
  auto libraryLock = libsignal::LockLibrary();
  MEM_BEGIN(ctx);
  // The lock is held for the whole transaction (it is recursive, so fn's own
  // store calls go through) and a copy of the state is restored on failure.
  State snapshot = s_;
  // Rolled back with the state: if rows returned to the old address but the number stayed marked
  // as moved, MigratePNToLID would skip it from then on.
  auto migrated = migratedPN_;
  // Runs with both locks held, so other threads' store operations wait until fn returns.
  Error err = fn(ctx);
  if (err) {
    s_ = std::move(snapshot);
    migratedPN_ = std::move(migrated);
  }
  return err;
}

Error MemoryStore::ClearBufferedEventPlaintext(const Context& ctx, const CiphertextHash& hash) {
  MEM_BEGIN(ctx);
  auto it = s_.events.find(hash);
  // Empties the plaintext but keeps the row, so the hash is still known and putting it again is
  // still refused.
  if (it != s_.events.end()) it->second.Plaintext.clear();
  return {};
}

Error MemoryStore::DeleteOldBufferedHashes(const Context& ctx) {
  MEM_BEGIN(ctx);
  // Drops rows inserted more than 14 days ago, after which their hashes can be stored again.
  auto limit = std::chrono::system_clock::now() - std::chrono::hours(24 * 14);
  std::erase_if(s_.events, [&](const auto& kv) { return kv.second.InsertTime < limit; });
  return {};
}

#undef MEM_BEGIN

// ---- LID map ----

Error MemoryLIDMap::PutManyLIDMappings(const Context& ctx, const std::vector<LIDMapping>& mappings) {
  if (Error e = ctx.Err()) return e;
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& m : mappings) {
    if (m.LID.Server != types::LIDServer || m.PN.Server != types::DefaultUserServer) {
      log_->Debugf("Ignoring invalid entry in PutManyLIDMappings (entry_lid={}, entry_pn={})", m.LID.String(),
                   m.PN.String());
      continue;
    }
    PutLocked(m.LID.User, m.PN.User);
  }
  return {};
}

Error MemoryLIDMap::PutLIDMapping(const Context& ctx, const types::JID& lid, const types::JID& pn) {
  if (lid.Server != types::LIDServer || pn.Server != types::DefaultUserServer)
    return Error::Format("invalid PutLIDMapping call {}/{}", lid.String(), pn.String());
  if (Error e = ctx.Err()) return e;
  std::lock_guard<std::mutex> lk(mu_);
  PutLocked(lid.User, pn.User);
  return {};
}

// Drops both old partners before linking the pair. With A-1 and B-2 stored, linking B to 1 removes
// A's entry and 2's entry and leaves only B-1. Without this, a lookup in one direction would
// disagree with the other. The caller must hold mu_.
void MemoryLIDMap::PutLocked(const std::string& lid, const std::string& pn) {
  // A phone number maps to one LID only, and a LID to one phone number.
  if (auto it = pnToLID_.find(pn); it != pnToLID_.end()) {
    // The pair is already linked both ways, so there is nothing to change.
    if (it->second == lid) return;
    lidToPN_.erase(it->second);
  }
  if (auto it = lidToPN_.find(lid); it != lidToPN_.end()) pnToLID_.erase(it->second);
  pnToLID_[pn] = lid;
  lidToPN_[lid] = pn;
}

// An unknown LID gives an empty JID with success, so callers must check for it; a JID from another
// server is an error.
Result<types::JID> MemoryLIDMap::GetPNForLID(const Context& ctx, const types::JID& lid) {
  if (lid.Server != types::LIDServer) return Error::Format("invalid GetPNForLID call with non-LID JID {}", lid.String());
  if (Error e = ctx.Err()) return e;
  std::lock_guard<std::mutex> lk(mu_);
  auto it = lidToPN_.find(lid.User);
  if (it == lidToPN_.end()) return types::JID{};
  types::JID out = types::NewJID(it->second, types::DefaultUserServer);
  // The map holds user parts only, so the device number is carried over from the query.
  out.Device = lid.Device;
  return out;
}

Result<types::JID> MemoryLIDMap::GetLIDForPN(const Context& ctx, const types::JID& pn) {
  if (pn.Server != types::DefaultUserServer)
    return Error::Format("invalid GetLIDForPN call with non-PN JID {}", pn.String());
  if (Error e = ctx.Err()) return e;
  std::lock_guard<std::mutex> lk(mu_);
  auto it = pnToLID_.find(pn.User);
  if (it == pnToLID_.end()) return types::JID{};
  types::JID out = types::NewJID(it->second, types::LIDServer);
  out.Device = pn.Device;
  return out;
}

// ---- container ----

MemoryContainer::MemoryContainer(log::LoggerPtr log)
    : log_(log ? std::move(log) : log::Noop()), lidMap_(std::make_shared<MemoryLIDMap>(log_)) {}

// The container has to be owned by a shared_ptr, because NewDevice and WireLocked call
// shared_from_this.
std::shared_ptr<MemoryContainer> MemoryContainer::New(log::LoggerPtr log) {
  return std::shared_ptr<MemoryContainer>(new MemoryContainer(std::move(log)));
}

// Makes fresh keys but adds no row and wires no stores. The device needs an ID and a Save before
// the container lists it.
std::shared_ptr<Device> MemoryContainer::NewDevice() {
  auto d = std::make_shared<Device>();
  d->Log = log_;
  d->NoiseKey = keys::NewKeyPair();
  d->IdentityKey = keys::NewKeyPair();
  std::random_device rd;
  uint64_t r = (static_cast<uint64_t>(rd()) << 32) | rd();
  // The upper half of r is one full 32-bit draw.
  d->RegistrationID = static_cast<uint32_t>(r >> 32);
  // Aborts when random bytes are unavailable, so a device never goes on with a secret that was not
  // filled.
  if (RAND_bytes(d->AdvSecretKey.data(), static_cast<int>(d->AdvSecretKey.size())) != 1) std::abort();
  // Signed with the identity key, which must therefore exist by now.
  d->SignedPreKey = d->IdentityKey.CreateSignedPreKey(1);
  d->Container = shared_from_this();
  return d;
}

// Loads the first row in the map's order or, when there is none, makes an unsaved device. The
// inner block releases mu_ before the new keys are generated.
std::shared_ptr<Device> MemoryContainer::GetFirstDevice() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!rows_.empty()) return LoadLocked(rows_.begin()->second);
  }
  return NewDevice();
}

std::vector<std::shared_ptr<Device>> MemoryContainer::GetAllDevices() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::shared_ptr<Device>> out;
  for (const auto& [k, d] : rows_) out.push_back(LoadLocked(d));
  return out;
}

// Only looks up: returns null for an ID whose stores were never wired, and creates nothing.
std::shared_ptr<MemoryStore> MemoryContainer::StoreFor(const types::JID& id) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = stores_.find(id.String());
  return it == stores_.end() ? nullptr : it->second;
}

// Reuses the store already kept for this ID, so the data is shared by copies of the device and
// outlasts any one of them. Needs mu_ held and the ID set, since the ID is read without a check.
void MemoryContainer::WireLocked(Device& device) {
  std::string key = device.ID->String();
  auto& store = stores_[key];
  if (!store) store = std::make_shared<MemoryStore>();
  device.WireStores(store, lidMap_, shared_from_this());
}

std::shared_ptr<Device> MemoryContainer::LoadLocked(const Device& row) {
  // Copies the row, so changes to the returned device reach the container only through PutDevice.
  auto d = std::make_shared<Device>(row);
  d->Log = log_;
  WireLocked(*d);
  return d;
}

Error MemoryContainer::PutDevice(const Context& ctx, Device& device) {
  if (!device.ID) return ErrDeviceIDMustBeSet;
  if (Error e = ctx.Err()) return e;
  std::lock_guard<std::mutex> lk(mu_);
  // Wired on the first save, since only now is there an ID to choose the store by.
  if (!device.Initialized) WireLocked(device);
  std::string key = device.ID->String();
  auto it = rows_.find(key);
  if (it == rows_.end()) {
    // The row keeps the record only; handles are wired again on load, and a
    // row holding its container would keep both alive forever.
    Device row = device;
    row.Initialized = false;
    row.Identities = nullptr;
    row.Sessions = nullptr;
    row.PreKeys = nullptr;
    row.SenderKeys = nullptr;
    row.AppStateKeys = nullptr;
    row.AppState = nullptr;
    row.Contacts = nullptr;
    row.ChatSettings = nullptr;
    row.MsgSecrets = nullptr;
    row.PrivacyTokens = nullptr;
    row.EventBuffer = nullptr;
    row.LIDs = nullptr;
    row.Container = nullptr;
    rows_.emplace(key, std::move(row));
  } else {
    // An existing row keeps its keys, registration id and pairing identity.
    Device& row = it->second;
    // Only these four fields are refreshed, so a changed key in the device passed in does not
    // reach the row.
    row.LID = device.LID;
    row.Platform = device.Platform;
    row.BusinessName = device.BusinessName;
    row.PushName = device.GetPushName();
  }
  return {};
}

// Removes the row and empties the store; a device that has no row is not an error.
Error MemoryContainer::DeleteDevice(const Context& ctx, const Device& device) {
  if (!device.ID) return ErrDeviceIDMustBeSet;
  if (Error e = ctx.Err()) return e;
  std::lock_guard<std::mutex> lk(mu_);
  std::string key = device.ID->String();
  rows_.erase(key);
  // The store is cleared in place and stays listed, because live Device objects may share it. They
  // then see the emptied state, and a device saved again under this ID gets the same store.
  if (auto it = stores_.find(key); it != stores_.end()) it->second->Clear();
  return {};
}

}  // namespace tessera::store
