#pragma once
// The device record and the interfaces of the stores behind it. A backend
// (the SQL store, or the in-memory store of memory_store.hpp) implements the
// interfaces; the device record serves the Signal library as its key store
// by forwarding to them.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "signal/protocol_store.hpp"
#include "signal/session_memo.hpp"
#include "tessera/proto/adv.pb.h"
#include "tessera/types/jid.hpp"
#include "tessera/util/context.hpp"
#include "tessera/util/keys/keys.hpp"
#include "tessera/util/log/log.hpp"
#include "tessera/util/result.hpp"

namespace tessera::store {

using Bytes = std::vector<uint8_t>;
using TimePoint = std::chrono::system_clock::time_point;

// "database returned byte array with illegal length"
extern const Error ErrInvalidLength;
// "device JID must be known before accessing database"
extern const Error ErrDeviceIDMustBeSet;
// "device store cannot write": matched (Is) by the errors of a store that
// cannot be written or reached at all (a full disk, an I/O error, a database
// server that is down or refuses a transaction), as opposed to an error of
// one statement or of the data.
extern const Error ErrStoreUnavailable;

// Address strings. A peer device is keyed by its Signal address user, ":"
// and the device number ("628:0", "987_1:2").
std::string SignalAddressString(const types::JID& jid);
std::string SignalAddressString(const libsignal::ProtocolAddress& addr);
libsignal::ProtocolAddress ProtocolAddressOf(const types::JID& jid);
// The LIKE pattern matching every device of a user: user followed by ":%".
std::string AllDevicesPattern(const std::string& addressUser);
// True when address (a peer device string) belongs to addressUser, i.e. it is
// addressUser followed by ":" and a device number. Backends without LIKE use it.
bool AddressBelongsTo(const std::string& address, const std::string& addressUser);

class IdentityStore {
 public:
  virtual ~IdentityStore() = default;
  // Insert or replace.
  virtual Error PutIdentity(const Context& ctx, const std::string& address, const keys::Key32& key) = 0;
  // Every device of user (a Signal address user).
  virtual Error DeleteAllIdentities(const Context& ctx, const std::string& user) = 0;
  virtual Error DeleteIdentity(const Context& ctx, const std::string& address) = 0;
  // No stored identity: trusted. Stored 32 bytes: trusted when equal to key.
  // Any other stored length: ErrInvalidLength.
  virtual Result<bool> IsTrustedIdentity(const Context& ctx, const std::string& address, const keys::Key32& key) = 0;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // nullopt when nothing is stored.
  virtual Result<std::optional<Bytes>> GetSession(const Context& ctx, const std::string& address) = 0;
  virtual Result<bool> HasSession(const Context& ctx, const std::string& address) = 0;
  // Insert or replace.
  virtual Error PutSession(const Context& ctx, const std::string& address, std::span<const uint8_t> session) = 0;
  virtual Error DeleteAllSessions(const Context& ctx, const std::string& user) = 0;
  virtual Error DeleteSession(const Context& ctx, const std::string& address) = 0;
  // Re-key the sessions, identities and sender keys of the phone-number user
  // pn to its "lid" user lid (once per process and user).
  virtual Error MigratePNToLID(const Context& ctx, const types::JID& pn, const types::JID& lid) = 0;
};

class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  // Exactly count keys: the not yet uploaded ones by id first, then new ones
  // with ids following the highest id ever stored (1 for an empty store).
  virtual Result<std::vector<keys::PreKey>> GetOrGenPreKeys(const Context& ctx, uint32_t count) = 0;
  // One new key with the next id, stored already marked uploaded.
  virtual Result<keys::PreKey> GenOnePreKey(const Context& ctx) = 0;
  // nullopt when there is no such key.
  virtual Result<std::optional<keys::PreKey>> GetPreKey(const Context& ctx, uint32_t id) = 0;
  virtual Error RemovePreKey(const Context& ctx, uint32_t id) = 0;
  // Marks every key with id <= upToID uploaded.
  virtual Error MarkPreKeysAsUploaded(const Context& ctx, uint32_t upToID) = 0;
  virtual Result<int> UploadedPreKeyCount(const Context& ctx) = 0;
};

class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  // group: the group JID's text form; user: the sender's address string.
  virtual Error PutSenderKey(const Context& ctx, const std::string& group, const std::string& user,
                             std::span<const uint8_t> record) = 0;
  virtual Result<std::optional<Bytes>> GetSenderKey(const Context& ctx, const std::string& group,
                                                    const std::string& user) = 0;
};

struct AppStateSyncKey {
  Bytes Data;
  Bytes Fingerprint;  // encoded AppStateSyncKeyFingerprint
  int64_t Timestamp = 0;

  bool operator==(const AppStateSyncKey&) const = default;
};

class AppStateSyncKeyStore {
 public:
  virtual ~AppStateSyncKeyStore() = default;
  // Replaces a stored key of the same id only when key.Timestamp is newer.
  virtual Error PutAppStateSyncKey(const Context& ctx, std::span<const uint8_t> id, const AppStateSyncKey& key) = 0;
  // nullopt when the key is not stored.
  virtual Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Context& ctx,
                                                                    std::span<const uint8_t> id) = 0;
  // The id of the key with the newest timestamp, nullopt when there is none.
  virtual Result<std::optional<Bytes>> GetLatestAppStateSyncKeyID(const Context& ctx) = 0;
};

struct AppStateMutationMAC {
  Bytes IndexMAC;
  Bytes ValueMAC;

  bool operator==(const AppStateMutationMAC&) const = default;
};

// Version and 128-byte LT-hash of one app state collection.
struct AppStateVersion {
  uint64_t Version = 0;
  std::array<uint8_t, 128> Hash{};

  bool operator==(const AppStateVersion&) const = default;
};

class AppStateStore {
 public:
  virtual ~AppStateStore() = default;
  virtual Error PutAppStateVersion(const Context& ctx, const std::string& name, uint64_t version,
                                   const std::array<uint8_t, 128>& hash) = 0;
  // Version 0 and an all-zero hash when the collection was never stored.
  virtual Result<AppStateVersion> GetAppStateVersion(const Context& ctx, const std::string& name) = 0;
  // Removes the version and, with it, the collection's mutation MACs.
  virtual Error DeleteAppStateVersion(const Context& ctx, const std::string& name) = 0;
  virtual Error PutAppStateMutationMACs(const Context& ctx, const std::string& name, uint64_t version,
                                        const std::vector<AppStateMutationMAC>& mutations) = 0;
  virtual Error DeleteAppStateMutationMACs(const Context& ctx, const std::string& name,
                                           const std::vector<Bytes>& indexMACs) = 0;
  // The value MAC stored for indexMAC with the highest version; nullopt when none.
  virtual Result<std::optional<Bytes>> GetAppStateMutationMAC(const Context& ctx, const std::string& name,
                                                              std::span<const uint8_t> indexMAC) = 0;
};

struct ContactEntry {
  types::JID JID;
  std::string FirstName;
  std::string FullName;
};

struct ContactInfo {
  bool Found = false;
  std::string FirstName;
  std::string FullName;
  std::string PushName;
  std::string BusinessName;

  bool operator==(const ContactInfo&) const = default;
};

// Result of storing one name: whether it changed, and the value before.
struct NameChange {
  bool Changed = false;
  std::string Previous;
};

class ContactStore {
 public:
  virtual ~ContactStore() = default;
  virtual Result<NameChange> PutPushName(const Context& ctx, const types::JID& user, const std::string& pushName) = 0;
  virtual Result<NameChange> PutBusinessName(const Context& ctx, const types::JID& user,
                                             const std::string& businessName) = 0;
  virtual Error PutContactName(const Context& ctx, const types::JID& user, const std::string& fullName,
                               const std::string& firstName) = 0;
  // Upserts first and full names; empty and duplicate entries are skipped.
  virtual Error PutAllContactNames(const Context& ctx, const std::vector<ContactEntry>& contacts) = 0;
  // Found is false when nothing is stored.
  virtual Result<ContactInfo> GetContact(const Context& ctx, const types::JID& user) = 0;
  virtual Result<std::unordered_map<types::JID, ContactInfo>> GetAllContacts(const Context& ctx) = 0;
};

struct LocalChatSettings {
  bool Found = false;
  TimePoint MutedUntil{};  // the epoch (zero time) when not muted
  bool Pinned = false;
  bool Archived = false;

  bool operator==(const LocalChatSettings&) const = default;
};

class ChatSettingsStore {
 public:
  virtual ~ChatSettingsStore() = default;
  // The zero time (the epoch) means not muted and is stored as 0.
  virtual Error PutMutedUntil(const Context& ctx, const types::JID& chat, TimePoint mutedUntil) = 0;
  virtual Error PutPinned(const Context& ctx, const types::JID& chat, bool pinned) = 0;
  virtual Error PutArchived(const Context& ctx, const types::JID& chat, bool archived) = 0;
  virtual Result<LocalChatSettings> GetChatSettings(const Context& ctx, const types::JID& chat) = 0;
};

struct MessageSecretInsert {
  types::JID Chat;
  types::JID Sender;
  std::string ID;
  Bytes Secret;
};

class MsgSecretStore {
 public:
  virtual ~MsgSecretStore() = default;
  // Chat and sender are stored without agent and device; an existing secret
  // for the same message is kept.
  virtual Error PutMessageSecrets(const Context& ctx, const std::vector<MessageSecretInsert>& inserts) = 0;
  virtual Error PutMessageSecret(const Context& ctx, const types::JID& chat, const types::JID& sender,
                                 const std::string& id, std::span<const uint8_t> secret) = 0;
  // nullopt when nothing is stored.
  virtual Result<std::optional<Bytes>> GetMessageSecret(const Context& ctx, const types::JID& chat,
                                                        const types::JID& sender, const std::string& id) = 0;
};

struct PrivacyToken {
  types::JID User;
  Bytes Token;
  TimePoint Timestamp{};

  bool operator==(const PrivacyToken&) const = default;
};

class PrivacyTokenStore {
 public:
  virtual ~PrivacyTokenStore() = default;
  // One upsert of all tokens; users are stored without agent and device.
  virtual Error PutPrivacyTokens(const Context& ctx, const std::vector<PrivacyToken>& tokens) = 0;
  virtual Result<std::optional<PrivacyToken>> GetPrivacyToken(const Context& ctx, const types::JID& user) = 0;
};

struct BufferedEvent {
  Bytes Plaintext;  // empty once cleared
  TimePoint InsertTime{};
  TimePoint ServerTime{};
};

using CiphertextHash = std::array<uint8_t, 32>;

class EventBuffer {
 public:
  virtual ~EventBuffer() = default;
  // nullopt when the hash was never buffered.
  virtual Result<std::optional<BufferedEvent>> GetBufferedEvent(const Context& ctx, const CiphertextHash& hash) = 0;
  // A second insert of the same hash fails.
  virtual Error PutBufferedEvent(const Context& ctx, const CiphertextHash& hash, std::span<const uint8_t> plaintext,
                                 TimePoint serverTimestamp) = 0;
  // Runs fn inside one transaction; store calls made with the context fn is
  // given join it. fn's error rolls everything back and is returned.
  virtual Error DoDecryptionTxn(const Context& ctx, const std::function<Error(const Context&)>& fn) = 0;
  // Drops the plaintext but keeps the hash, so a repeat is still recognised.
  virtual Error ClearBufferedEventPlaintext(const Context& ctx, const CiphertextHash& hash) = 0;
  // Removes rows inserted more than 14 days ago.
  virtual Error DeleteOldBufferedHashes(const Context& ctx) = 0;
  // A write that changes nothing but reaches the disk (or the server) like
  // any other: whether the store can write again.
  virtual Error ProbeWrite(const Context& ctx) { return {}; }
  // Reads ahead, in the transaction ctx carries, what GetBufferedEvent will
  // be asked there for these hashes: one query for a group of messages
  // instead of one each. Nothing outside a transaction.
  virtual Error PrefetchBufferedEvents(const Context& ctx, const std::vector<CiphertextHash>& hashes) { return {}; }
};

// What an application recorded about the messages it sends for numbered rows
// of its own (an outbox): the message id a row was given before it was sent,
// and whether the server acknowledged it. A row sent again after a restart
// reuses its id, so that the phone shows it once; a row acknowledged before
// the restart is not sent again.
//
// The row ids of the other database may start again (a reset counter, an
// emptied table, a restored backup), so a record belongs to a row only when
// its Key, what the application derives from the row's content, matches too.
struct OutboxRecord {
  std::string MessageID;
  bool Acked = false;
  // Empty on a record written before records held a key. For such a record,
  // where its text went and the text (from the sent texts; empty when no
  // longer kept), so that the application can still tell its row.
  std::string Key;
  std::string Chat;
  std::string Text;
};

struct OutboxRecordInput {
  int64_t RowID = 0;
  std::string MessageID;
  types::JID Chat;  // where the row's text goes
  std::string Text;
  std::string Key;  // see OutboxRecord
};

// A text message this device sent, kept by its message id so that a peer
// that asks for it again (a retry receipt) after a restart still gets it.
struct SentText {
  std::string MessageID;
  types::JID Chat;
  std::string Text;
};

// What an application recorded about an incoming message it handles. A
// message is recorded Pending before its effect (a row in another database)
// is written, and Stored or Failed after; a message delivered again is
// recognised by its record. Received is the application's own note (the
// receipt time it used), so a Pending one can be looked for.
struct InboundRecord {
  enum State : int { Pending = 0, Stored = 1, Failed = 2 };
  std::string Sender;  // the sender's user
  std::string MessageID;
  State Status = Pending;
  std::string Received;
  TimePoint MessageTime{};  // the message's own timestamp
};

class MessageRecordStore {
 public:
  virtual ~MessageRecordStore() = default;
  virtual Result<std::optional<InboundRecord>> GetInboundRecord(const Context& ctx, const std::string& sender,
                                                                const std::string& messageID) = 0;
  // Reads ahead, in the transaction ctx carries, what GetInboundRecord will
  // be asked there for these (sender, message id) pairs. Nothing outside a
  // transaction.
  virtual Error PrefetchInboundRecords(const Context& ctx,
                                       const std::vector<std::pair<std::string, std::string>>& keys) {
    return {};
  }
  // Inserts or replaces records, in one transaction. A record put again is
  // not acknowledged (see MarkInboundAcked) until it is marked again.
  virtual Error PutInboundRecords(const Context& ctx, const std::vector<InboundRecord>& records) = 0;
  // Notes now as the time the handled (Stored or Failed) message's
  // acknowledgement was sent: its record may be pruned some time after.
  virtual Error MarkInboundAcked(const Context& ctx, const std::string& sender, const std::string& messageID) {
    return {};
  }
  // Drops the records of messages sent before cutoff, and the oldest beyond
  // keep records.
  virtual Error PruneInboundRecords(const Context& ctx, TimePoint cutoff, size_t keep) = 0;
  // Inserts or replaces sent texts, in one transaction; texts recorded
  // longer than kSentTextMaxAge ago are dropped with them.
  virtual Error PutSentTexts(const Context& ctx, const std::vector<SentText>& texts) = 0;
  virtual Result<std::optional<SentText>> GetSentText(const Context& ctx, const std::string& messageID) = 0;
};

// How long a sent text is kept for retry requests: a peer device that was
// offline asks for it when it comes back, within hours.
inline constexpr std::chrono::hours kSentTextMaxAge{24};

// Bounds on what the records above hold, for a store that runs for months:
// each kind is dropped once it can no longer serve, and beyond a cap the
// oldest go first. Records still needed for a message in hand (a Pending
// inbound record, a buffered event whose plaintext is still held) are never
// dropped here.
class RecordPruning {
 public:
  virtual ~RecordPruning() = default;
  // Drops the sent texts recorded before cutoff and, beyond keep, the oldest.
  virtual Error PruneSentTexts(const Context& ctx, TimePoint cutoff, size_t keep) = 0;
  // Drops the records of handled messages (Stored or Failed) whose
  // acknowledgement was sent before cutoff and, beyond keep such records,
  // the oldest. A record whose message is not acknowledged stays.
  virtual Error PruneHandledInboundRecords(const Context& ctx, TimePoint cutoff, size_t keep) = 0;
  // Drops the buffered events whose plaintext was cleared before cutoff and,
  // beyond keep cleared ones, the oldest.
  virtual Error PruneClearedBufferedEvents(const Context& ctx, TimePoint cutoff, size_t keep) = 0;
};

class OutboxRecordStore {
 public:
  virtual ~OutboxRecordStore() = default;
  // Every record of this device.
  virtual Result<std::map<int64_t, OutboxRecord>> GetOutboxRecords(const Context& ctx) = 0;
  // Inserts (or replaces) the records of many rows in one transaction, with
  // the text each row is sent as (kept for retry requests, see SentText).
  virtual Error PutOutboxRecords(const Context& ctx, const std::vector<OutboxRecordInput>& rows) = 0;
  // Marks rows acknowledged, in one transaction.
  virtual Error MarkOutboxAcked(const Context& ctx, const std::vector<int64_t>& rows) = 0;
  // Drops the records of rows, in one transaction.
  virtual Error DeleteOutboxRecords(const Context& ctx, const std::vector<int64_t>& rows) = 0;
};

// When the application's runs were up: the start of the current run and the
// last time it recorded that it still runs.
struct RunSpan {
  TimePoint Started{};
  TimePoint Alive{};
};

// The runs whose spans are kept.
inline constexpr size_t kRunsKept = 16;

class RunRecordStore {
 public:
  virtual ~RunRecordStore() = default;
  // Records that a run started at started (and is alive then); gives the
  // spans recorded by the runs before, newest first (at most kRunsKept).
  virtual Result<std::vector<RunSpan>> BeginRun(const Context& ctx, TimePoint started) = 0;
  // Records that the current run is still up at now.
  virtual Error MarkRunAlive(const Context& ctx, TimePoint now) = 0;
};

struct LIDMapping {
  types::JID LID;
  types::JID PN;

  bool operator==(const LIDMapping&) const = default;
};

class LIDStore {
 public:
  virtual ~LIDStore() = default;
  virtual Error PutManyLIDMappings(const Context& ctx, const std::vector<LIDMapping>& mappings) = 0;
  virtual Error PutLIDMapping(const Context& ctx, const types::JID& lid, const types::JID& pn) = 0;
  // The phone-number JID (with lid's device) or the empty JID when unknown.
  virtual Result<types::JID> GetPNForLID(const Context& ctx, const types::JID& lid) = 0;
  // The "lid" JID (with pn's device) or the empty JID when unknown.
  virtual Result<types::JID> GetLIDForPN(const Context& ctx, const types::JID& pn) = 0;
};

class Device;

class DeviceContainer {
 public:
  virtual ~DeviceContainer() = default;
  // Requires device.ID (else ErrDeviceIDMustBeSet). Saves the row and wires
  // the store handles of a device that is not yet Initialized.
  virtual Error PutDevice(const Context& ctx, Device& device) = 0;
  // Requires device.ID (else ErrDeviceIDMustBeSet).
  virtual Error DeleteDevice(const Context& ctx, const Device& device) = 0;
};

// The account's device: its own keys, the identity pairing gave it and the
// handles of the per-device stores. It is the Signal library's key store.
class Device final : public libsignal::ProtocolStore {
 public:
  log::LoggerPtr Log = log::Noop();

  keys::KeyPair NoiseKey;
  keys::KeyPair IdentityKey;
  keys::PreKey SignedPreKey;
  uint32_t RegistrationID = 0;
  std::array<uint8_t, 32> AdvSecretKey{};

  // The account's device JID; absent until pairing succeeded (not logged in).
  std::optional<types::JID> ID;
  // The account on the "lid" server; empty until known.
  types::JID LID;
  // The signed device identity received at pairing.
  std::optional<proto::ADVSignedDeviceIdentity> Account;
  std::string Platform;
  std::string BusinessName;
  std::string PushName;
  std::array<uint8_t, 16> FacebookUUID{};

  bool Initialized = false;
  std::shared_ptr<IdentityStore> Identities;
  std::shared_ptr<SessionStore> Sessions;
  std::shared_ptr<PreKeyStore> PreKeys;
  std::shared_ptr<SenderKeyStore> SenderKeys;
  std::shared_ptr<AppStateSyncKeyStore> AppStateKeys;
  std::shared_ptr<AppStateStore> AppState;
  std::shared_ptr<ContactStore> Contacts;
  std::shared_ptr<ChatSettingsStore> ChatSettings;
  std::shared_ptr<MsgSecretStore> MsgSecrets;
  std::shared_ptr<PrivacyTokenStore> PrivacyTokens;
  std::shared_ptr<store::EventBuffer> EventBuffer;
  // Absent on stores that keep no such records (the memory store).
  std::shared_ptr<OutboxRecordStore> OutboxRecords;
  std::shared_ptr<RunRecordStore> RunRecords;
  std::shared_ptr<MessageRecordStore> MessageRecords;
  std::shared_ptr<RecordPruning> Pruning;
  std::shared_ptr<LIDStore> LIDs;
  std::shared_ptr<DeviceContainer> Container;

  // Points every per-device handle at one backend object that implements all
  // of them, and marks the device wired.
  template <typename AllStores>
  void WireStores(const std::shared_ptr<AllStores>& s, std::shared_ptr<LIDStore> lids,
                  std::shared_ptr<DeviceContainer> container) {
    Identities = s;
    Sessions = s;
    PreKeys = s;
    SenderKeys = s;
    AppStateKeys = s;
    AppState = s;
    Contacts = s;
    ChatSettings = s;
    MsgSecrets = s;
    PrivacyTokens = s;
    EventBuffer = s;
    if constexpr (std::is_base_of_v<OutboxRecordStore, AllStores>) OutboxRecords = s;
    if constexpr (std::is_base_of_v<RunRecordStore, AllStores>) RunRecords = s;
    if constexpr (std::is_base_of_v<MessageRecordStore, AllStores>) MessageRecords = s;
    if constexpr (std::is_base_of_v<RecordPruning, AllStores>) Pruning = s;
    LIDs = std::move(lids);
    Container = std::move(container);
    Initialized = true;
  }

  // ID and LID change at pairing, at the first login (LID) and at logout
  // while other tasks (senders, the reconnect task) read them: code that
  // runs beside the client's tasks uses these, which take a lock.
  std::optional<types::JID> GetID() const;
  types::JID GetLID() const;
  void SetID(std::optional<types::JID> id);
  void SetLID(types::JID lid);
  // The push name changes when the phone's setting arrives (app state), on
  // the client's task, while Save may run elsewhere.
  std::string GetPushName() const;
  void SetPushName(std::string name);

  // PutDevice of Container.
  Error Save(const Context& ctx);
  // DeleteDevice of Container; on success ID is cleared and LID emptied.
  Error Delete(const Context& ctx);

  // Signal adapters: the library's addresses become address strings and the
  // calls go to the store handles.
  libsignal::IdentityKeyPair GetIdentityKeyPair() override;
  uint32_t GetLocalRegistrationID() override;
  Error SaveIdentity(const Context& ctx, const libsignal::ProtocolAddress& addr, const keys::Key32& key) override;
  Result<bool> IsTrustedIdentity(const Context& ctx, const libsignal::ProtocolAddress& addr,
                                 const keys::Key32& key) override;
  Result<std::optional<libsignal::PreKeyRecord>> LoadPreKey(const Context& ctx, uint32_t id) override;
  Error RemovePreKey(const Context& ctx, uint32_t id) override;
  Result<std::optional<libsignal::SignedPreKeyRecord>> LoadSignedPreKey(const Context& ctx, uint32_t id) override;
  Result<libsignal::SessionRecordPtr> LoadSession(const Context& ctx, const libsignal::ProtocolAddress& addr) override;
  Error StoreSession(const Context& ctx, const libsignal::ProtocolAddress& addr, const session_record* rec) override;
  Result<bool> ContainsSession(const Context& ctx, const libsignal::ProtocolAddress& addr) override;
  Result<libsignal::SenderKeyRecordPtr> LoadSenderKey(const Context& ctx, const libsignal::SenderKeyName& name) override;
  Error StoreSenderKey(const Context& ctx, const libsignal::SenderKeyName& name, sender_key_record* rec) override;

 private:
  // Guards ID and LID for the accessors above; a copied record gets a lock
  // of its own.
  struct IDLock {
    std::mutex mu;
    IDLock() = default;
    IDLock(const IDLock&) {}
    IDLock& operator=(const IDLock&) { return *this; }
  };
  mutable IDLock idLock_;
  // Sessions just stored or read, to skip reading their stored form again
  // (a copied record shares it: what it serves is checked against the bytes
  // the store gives).
  std::shared_ptr<libsignal::SessionMemo> sessionMemo_ = std::make_shared<libsignal::SessionMemo>();
};

}  // namespace tessera::store
