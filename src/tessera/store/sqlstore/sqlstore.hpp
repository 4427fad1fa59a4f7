#pragma once
// The per-device SQL store: identities, sessions, prekeys, sender keys, app
// state, contacts, chat settings, message secrets, privacy tokens and the
// decrypted-event buffer of one device row, all keyed by the device JID.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessera/store/sqlstore/database.hpp"
#include "tessera/store/store.hpp"

namespace tessera::store::sqlstore {

// Rows per statement when contact names are stored in bulk.
inline constexpr size_t kContactChunkSize = 300;
// Rows per statement when mutation MACs are stored in bulk.
inline constexpr size_t kMutationMACChunkSize = 400;
// Buffered events older than this are purged.
inline constexpr std::chrono::hours kBufferedEventMaxAge{14 * 24};

// The LIKE pattern for every device of addressUser, with LIKE's wildcards in
// the user escaped (use with ESCAPE '\').
std::string LikeAllDevices(const std::string& addressUser);

class SQLStore final : public IdentityStore,
                       public SessionStore,
                       public PreKeyStore,
                       public SenderKeyStore,
                       public AppStateSyncKeyStore,
                       public AppStateStore,
                       public ContactStore,
                       public ChatSettingsStore,
                       public MsgSecretStore,
                       public PrivacyTokenStore,
                       public store::EventBuffer,
                       public OutboxRecordStore,
                       public RunRecordStore,
                       public MessageRecordStore,
                       public RecordPruning {
 public:
  SQLStore(std::shared_ptr<Database> db, std::string jid, log::LoggerPtr log);

  const std::string& JID() const { return jid_; }

  // Identities.
  Error PutIdentity(const Context& ctx, const std::string& address, const keys::Key32& key) override;
  Error DeleteAllIdentities(const Context& ctx, const std::string& user) override;
  Error DeleteIdentity(const Context& ctx, const std::string& address) override;
  Result<bool> IsTrustedIdentity(const Context& ctx, const std::string& address, const keys::Key32& key) override;

  // Sessions.
  Result<std::optional<Bytes>> GetSession(const Context& ctx, const std::string& address) override;
  Result<bool> HasSession(const Context& ctx, const std::string& address) override;
  Error PutSession(const Context& ctx, const std::string& address, std::span<const uint8_t> session) override;
  Error DeleteAllSessions(const Context& ctx, const std::string& user) override;
  Error DeleteSession(const Context& ctx, const std::string& address) override;
  Error MigratePNToLID(const Context& ctx, const types::JID& pn, const types::JID& lid) override;

  // Prekeys.
  Result<std::vector<keys::PreKey>> GetOrGenPreKeys(const Context& ctx, uint32_t count) override;
  Result<keys::PreKey> GenOnePreKey(const Context& ctx) override;
  Result<std::optional<keys::PreKey>> GetPreKey(const Context& ctx, uint32_t id) override;
  Error RemovePreKey(const Context& ctx, uint32_t id) override;
  Error MarkPreKeysAsUploaded(const Context& ctx, uint32_t upToID) override;
  Result<int> UploadedPreKeyCount(const Context& ctx) override;

  // Sender keys.
  Error PutSenderKey(const Context& ctx, const std::string& group, const std::string& user,
                     std::span<const uint8_t> session) override;
  Result<std::optional<Bytes>> GetSenderKey(const Context& ctx, const std::string& group,
                                            const std::string& user) override;

  // App state.
  Error PutAppStateSyncKey(const Context& ctx, std::span<const uint8_t> id, const AppStateSyncKey& key) override;
  Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Context& ctx, std::span<const uint8_t> id) override;
  Result<std::optional<Bytes>> GetLatestAppStateSyncKeyID(const Context& ctx) override;
  Error PutAppStateVersion(const Context& ctx, const std::string& name, uint64_t version,
                           const std::array<uint8_t, 128>& hash) override;
  Result<AppStateVersion> GetAppStateVersion(const Context& ctx, const std::string& name) override;
  Error DeleteAppStateVersion(const Context& ctx, const std::string& name) override;
  Error PutAppStateMutationMACs(const Context& ctx, const std::string& name, uint64_t version,
                                const std::vector<AppStateMutationMAC>& mutations) override;
  Error DeleteAppStateMutationMACs(const Context& ctx, const std::string& name,
                                   const std::vector<Bytes>& indexMACs) override;
  Result<std::optional<Bytes>> GetAppStateMutationMAC(const Context& ctx, const std::string& name,
                                                      std::span<const uint8_t> indexMAC) override;

  // Contacts.
  Result<NameChange> PutPushName(const Context& ctx, const types::JID& user, const std::string& pushName) override;
  Result<NameChange> PutBusinessName(const Context& ctx, const types::JID& user,
                                     const std::string& businessName) override;
  Error PutContactName(const Context& ctx, const types::JID& user, const std::string& fullName,
                       const std::string& firstName) override;
  Error PutAllContactNames(const Context& ctx, const std::vector<ContactEntry>& contacts) override;
  Result<ContactInfo> GetContact(const Context& ctx, const types::JID& user) override;
  Result<std::unordered_map<types::JID, ContactInfo>> GetAllContacts(const Context& ctx) override;

  // Chat settings.
  Error PutMutedUntil(const Context& ctx, const types::JID& chat, TimePoint mutedUntil) override;
  Error PutPinned(const Context& ctx, const types::JID& chat, bool pinned) override;
  Error PutArchived(const Context& ctx, const types::JID& chat, bool archived) override;
  Result<LocalChatSettings> GetChatSettings(const Context& ctx, const types::JID& chat) override;

  // Message secrets.
  Error PutMessageSecrets(const Context& ctx, const std::vector<MessageSecretInsert>& inserts) override;
  Error PutMessageSecret(const Context& ctx, const types::JID& chat, const types::JID& sender, const std::string& id,
                         std::span<const uint8_t> secret) override;
  Result<std::optional<Bytes>> GetMessageSecret(const Context& ctx, const types::JID& chat, const types::JID& sender,
                                                const std::string& id) override;

  // Privacy tokens.
  Error PutPrivacyTokens(const Context& ctx, const std::vector<PrivacyToken>& tokens) override;
  Result<std::optional<PrivacyToken>> GetPrivacyToken(const Context& ctx, const types::JID& user) override;

  // Decrypted-event buffer.
  Result<std::optional<BufferedEvent>> GetBufferedEvent(const Context& ctx, const CiphertextHash& hash) override;
  Error PutBufferedEvent(const Context& ctx, const CiphertextHash& hash, std::span<const uint8_t> plaintext,
                         TimePoint serverTimestamp) override;
  Error DoDecryptionTxn(const Context& ctx, const std::function<Error(const Context&)>& fn) override;
  Error ClearBufferedEventPlaintext(const Context& ctx, const CiphertextHash& hash) override;
  Error DeleteOldBufferedHashes(const Context& ctx) override;
  Error ProbeWrite(const Context& ctx) override;
  Error PrefetchBufferedEvents(const Context& ctx, const std::vector<CiphertextHash>& hashes) override;

  // Outbox records.
  Result<std::map<int64_t, OutboxRecord>> GetOutboxRecords(const Context& ctx) override;
  Error PutOutboxRecords(const Context& ctx, const std::vector<OutboxRecordInput>& rows) override;
  Error MarkOutboxAcked(const Context& ctx, const std::vector<int64_t>& rows) override;
  Error DeleteOutboxRecords(const Context& ctx, const std::vector<int64_t>& rows) override;

  // Run records.
  Result<std::vector<RunSpan>> BeginRun(const Context& ctx, TimePoint started) override;
  Error MarkRunAlive(const Context& ctx, TimePoint now) override;

  // Records of incoming messages handled and of texts sent.
  Result<std::optional<InboundRecord>> GetInboundRecord(const Context& ctx, const std::string& sender,
                                                        const std::string& messageID) override;
  Error PrefetchInboundRecords(const Context& ctx,
                               const std::vector<std::pair<std::string, std::string>>& keys) override;
  Error PutInboundRecords(const Context& ctx, const std::vector<InboundRecord>& records) override;
  Error MarkInboundAcked(const Context& ctx, const std::string& sender, const std::string& messageID) override;
  Error PruneInboundRecords(const Context& ctx, TimePoint cutoff, size_t keep) override;
  Error PutSentTexts(const Context& ctx, const std::vector<SentText>& texts) override;
  Result<std::optional<SentText>> GetSentText(const Context& ctx, const std::string& messageID) override;

  // Pruning of the records above.
  Error PruneSentTexts(const Context& ctx, TimePoint cutoff, size_t keep) override;
  Error PruneHandledInboundRecords(const Context& ctx, TimePoint cutoff, size_t keep) override;
  Error PruneClearedBufferedEvents(const Context& ctx, TimePoint cutoff, size_t keep) override;

  // Rows of one table of this device that the transaction a context carries
  // has read or written, by key (an absent row as nullopt): a group of
  // messages reads a sender's session, its buffered texts and its records
  // once.
  template <typename K, typename V>
  struct TxRows {
    // The entry for k, when there is one.
    std::optional<std::optional<V>> Find(const K& k) {
      std::lock_guard<std::mutex> l(mu);
      auto it = rows.find(k);
      if (it == rows.end()) return std::nullopt;
      return it->second;
    }
    void Put(const K& k, std::optional<V> v) {
      std::lock_guard<std::mutex> l(mu);
      rows[k] = std::move(v);
    }
    void Clear() {
      std::lock_guard<std::mutex> l(mu);
      rows.clear();
    }
    // The keys without an entry, each once.
    std::vector<K> Missing(const std::vector<K>& keys) {
      std::lock_guard<std::mutex> l(mu);
      std::vector<K> out;
      std::set<K> seen;
      for (const auto& k : keys) {
        if (!rows.count(k) && seen.insert(k).second) out.push_back(k);
      }
      return out;
    }

    std::mutex mu;
    std::map<K, std::optional<V>> rows;
  };
  using IdentityRows = TxRows<std::string, Bytes>;
  using EventRows = TxRows<CiphertextHash, BufferedEvent>;
  using InboundRows = TxRows<std::pair<std::string, std::string>, InboundRecord>;
  // Sessions change with every message: the ones written in a transaction
  // are kept (dirty) and written once each, just before its commit.
  struct SessionRows : TxRows<std::string, Bytes> {
    std::set<std::string> dirty;
    bool flushDue = false;  // a write of the dirty rows waits for the commit
  };

 private:
  // Deletes from table the rows of this device that match where and whose
  // column is below cutoff and, beyond keep such rows, those with the lowest
  // column, in one transaction.
  Error PruneByTime(const Context& ctx, const char* table, const char* column, const char* where, TimePoint cutoff,
                    size_t keep);
  Result<keys::PreKey> InsertNewPreKey(const Context& ctx, uint32_t id, bool uploaded);
  Result<uint32_t> NextPreKeyID(const Context& ctx);
  Result<int64_t> MigrateTable(const Context& ctx, const char* table, const char* column, const char* keyColumn,
                               const char* extraKeys, const std::string& from, const std::string& to,
                               const char* what);
  // Reads one contact through contactCache_; contactCacheLock_ must be held.
  Result<ContactInfo> LoadContactLocked(const Context& ctx, const std::string& key);
  Result<NameChange> PutContactColumn(const Context& ctx, const types::JID& user, const char* column,
                                      const std::string& value, std::string ContactInfo::*field);

  // The TxRows of table in the transaction ctx carries; null outside one.
  template <typename T>
  std::shared_ptr<T> TxRowsOf(const Context& ctx, const char* table) {
    return db_->TxLocal<T>(ctx, std::string(table) + "/" + jid_);
  }
  // The table of the buffered events, whose rows two files keep in TxRows.
  static constexpr const char* kEventBuffer = "tessera_event_buffer";
  // Keys per look-ahead query, well below SQLite's variable limit.
  static constexpr size_t kPrefetchChunk = 200;
  // Deletes the sent texts past their age, once in the transaction tx.
  Error PruneSentTextsOnce(const Context& tx, int64_t now);
  // Writes the sessions written since the last time.
  Error FlushSessions(const Context& ctx, SessionRows& sessions);

  std::shared_ptr<Database> db_;
  const std::string jid_;
  log::LoggerPtr log_;

  std::mutex preKeyLock_;

  std::mutex contactCacheLock_;
  std::map<std::string, ContactInfo> contactCache_;  // keyed by contact JID text

  std::mutex migratedLock_;
  std::set<std::string> migratedPNSessionsCache_;
};

}  // namespace tessera::store::sqlstore
