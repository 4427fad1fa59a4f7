#pragma once
// An in-memory backend of every store interface, for tests and tools. It
// follows the SQL store's rules: the trust rule, prekey id allocation, upsert
// semantics, the once-per-process phone-number to LID migration, and
// transactions that commit or roll back as a whole.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>

#include "tessera/store/store.hpp"

namespace tessera::store {

// Highest prekey id plus one: ids are three bytes on the wire.
inline constexpr uint32_t kPreKeyIDLimit = 16777216;

class MemoryStore final : public IdentityStore,
                          public SessionStore,
                          public PreKeyStore,
                          public SenderKeyStore,
                          public AppStateSyncKeyStore,
                          public AppStateStore,
                          public ContactStore,
                          public ChatSettingsStore,
                          public MsgSecretStore,
                          public PrivacyTokenStore,
                          public store::EventBuffer {
 public:
  MemoryStore() = default;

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

  // Drops every row (what deleting the device row cascades to; privacy
  // tokens stay, as they do in the SQL store).
  void Clear();
  // Test hook: the next store operation of any kind fails with err.
  void FailNext(Error err);

 private:
  struct PreKeyRow {
    keys::KeyPair Key;
    bool Uploaded = false;
  };
  struct MessageSecretKey {
    std::string Chat, Sender, ID;
    auto operator<=>(const MessageSecretKey&) const = default;
  };
  struct State {
    std::map<std::string, keys::Key32> identities;
    std::map<std::string, Bytes> sessions;
    std::map<uint32_t, PreKeyRow> preKeys;
    std::map<std::pair<std::string, std::string>, Bytes> senderKeys;
    std::map<Bytes, AppStateSyncKey> syncKeys;
    std::map<std::string, AppStateVersion> versions;
    // collection -> (version, index MAC) -> value MAC
    std::map<std::string, std::map<std::pair<uint64_t, Bytes>, Bytes>> macs;
    std::map<std::string, ContactInfo> contacts;  // keyed by JID text
    std::map<std::string, LocalChatSettings> chats;
    std::map<MessageSecretKey, Bytes> secrets;
    std::map<std::string, PrivacyToken> tokens;
    std::map<CiphertextHash, BufferedEvent> events;
  };

  Error TakeInjected();
  Result<keys::PreKey> NewPreKeyLocked(bool uploaded);

  std::recursive_mutex mu_;
  State s_;
  std::set<std::string> migratedPN_;
  Error injected_;
};

// The LID map shared by every device of a container.
class MemoryLIDMap final : public LIDStore {
 public:
  explicit MemoryLIDMap(log::LoggerPtr log = log::Noop()) : log_(std::move(log)) {}
  Error PutManyLIDMappings(const Context& ctx, const std::vector<LIDMapping>& mappings) override;
  Error PutLIDMapping(const Context& ctx, const types::JID& lid, const types::JID& pn) override;
  Result<types::JID> GetPNForLID(const Context& ctx, const types::JID& lid) override;
  Result<types::JID> GetLIDForPN(const Context& ctx, const types::JID& pn) override;

 private:
  void PutLocked(const std::string& lid, const std::string& pn);

  log::LoggerPtr log_;
  std::mutex mu_;
  std::map<std::string, std::string> pnToLID_;
  std::map<std::string, std::string> lidToPN_;
};

// Device rows kept in memory; saving a device wires it to its own MemoryStore.
class MemoryContainer final : public DeviceContainer, public std::enable_shared_from_this<MemoryContainer> {
 public:
  static std::shared_ptr<MemoryContainer> New(log::LoggerPtr log = log::Noop());

  // A new unsaved device: fresh Noise and identity keys, signed prekey 1, a
  // random registration id and pairing secret, no ID and no store handles.
  std::shared_ptr<Device> NewDevice();
  // The first saved device, or a new one when none is saved.
  std::shared_ptr<Device> GetFirstDevice();
  // Copies of the saved device rows, in JID order.
  std::vector<std::shared_ptr<Device>> GetAllDevices();

  Error PutDevice(const Context& ctx, Device& device) override;
  Error DeleteDevice(const Context& ctx, const Device& device) override;

  // The per-device store of a saved device (null when unknown).
  std::shared_ptr<MemoryStore> StoreFor(const types::JID& id);
  const std::shared_ptr<MemoryLIDMap>& LIDMap() const { return lidMap_; }

 private:
  explicit MemoryContainer(log::LoggerPtr log);

  log::LoggerPtr log_;
  std::shared_ptr<MemoryLIDMap> lidMap_;
  std::mutex mu_;
  void WireLocked(Device& device);
  std::shared_ptr<Device> LoadLocked(const Device& row);

  std::map<std::string, Device> rows_;
  std::map<std::string, std::shared_ptr<MemoryStore>> stores_;
};

}  // namespace tessera::store
