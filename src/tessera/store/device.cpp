// The device record and its Signal store adapters.
#include <fmt/format.h>

#include "tessera/store/store.hpp"

namespace tessera::store {

// Shared error values that callers can compare against; ErrDeviceIDMustBeSet is what the memory
// container returns when a device without an ID is saved or deleted.
const Error ErrInvalidLength = Error::New("database returned byte array with illegal length");
const Error ErrDeviceIDMustBeSet = Error::New("device JID must be known before accessing database");
const Error ErrStoreUnavailable = Error::New("device store cannot write");

namespace {
const Error ErrNoContainer = Error::New("device has no container");
// Returned, wrapped with the operation and address or key ID, by the adapters below when the store
// pointer they need is null, so a device that was never wired fails with an error and not a crash.
const Error ErrNotInitialized = Error::New("device stores are not set up");
}  // namespace

// Builds the "user:device" text used as a store key: user "100" on device 3 gives "100:3".
// AllDevicesPattern and AddressBelongsTo rely on this shape, so the three must change together.
std::string SignalAddressString(const types::JID& jid) {
  return fmt::format("{}:{}", jid.SignalAddressUser(), jid.Device);
}

std::string SignalAddressString(const libsignal::ProtocolAddress& addr) { return addr.String(); }

// Takes the same user and device parts as SignalAddressString, so both describe one address.
libsignal::ProtocolAddress ProtocolAddressOf(const types::JID& jid) {
  return libsignal::ProtocolAddress{jid.SignalAddressUser(), jid.Device};
}

// The colon in the pattern keeps users apart: "100:%" matches "100:0" and "100:12" but not
// "1001:0".
std::string AllDevicesPattern(const std::string& addressUser) { return addressUser + ":%"; }

// The strict size test comes first because it keeps the index of the colon in range. With user
// "100", "100:3" matches, "1001:3" fails since its fourth character is "1", and a bare "100" fails
// on size.
bool AddressBelongsTo(const std::string& address, const std::string& addressUser) {
  // The same match as LIKE 'user:%': the user, a colon, then anything.
  return address.size() > addressUser.size() && address.compare(0, addressUser.size(), addressUser) == 0 &&
         address[addressUser.size()] == ':';
}

// Must be called without idLock_ held: the memory container's PutDevice calls GetPushName, which
// takes that non-recursive mutex.
Error Device::Save(const Context& ctx) {
  if (!Container) return ErrNoContainer;
  return Container->PutDevice(ctx, *this);
}

Error Device::Delete(const Context& ctx) {
  if (!Container) return ErrNoContainer;
  // The container goes first because it finds the row by ID. If it fails, ID and LID stay set, so
  // the call can be repeated.
  TRY(Container->DeleteDevice(ctx, *this));
  // Taken only after the container call returns, so the container is free to use the locking
  // getters.
  std::lock_guard<std::mutex> l(idLock_.mu);
  ID.reset();
  LID = types::JID{};
  return {};
}

// Returns a copy made under the lock, so the caller can go on using it while another thread calls
// SetID or Delete.
std::optional<types::JID> Device::GetID() const {
  std::lock_guard<std::mutex> l(idLock_.mu);
  return ID;
}

types::JID Device::GetLID() const {
  std::lock_guard<std::mutex> l(idLock_.mu);
  return LID;
}

std::string Device::GetPushName() const {
  std::lock_guard<std::mutex> l(idLock_.mu);
  return PushName;
}

// The string is taken by value and moved in, so a copy of the caller's string, if one is needed,
// is made before the lock is taken.
void Device::SetPushName(std::string name) {
  std::lock_guard<std::mutex> l(idLock_.mu);
  PushName = std::move(name);
}

void Device::SetID(std::optional<types::JID> id) {
  std::lock_guard<std::mutex> l(idLock_.mu);
  ID = std::move(id);
}

void Device::SetLID(types::JID lid) {
  std::lock_guard<std::mutex> l(idLock_.mu);
  LID = std::move(lid);
}

libsignal::IdentityKeyPair Device::GetIdentityKeyPair() {
  return libsignal::IdentityKeyPair{IdentityKey.Pub, IdentityKey.Priv};
}

uint32_t Device::GetLocalRegistrationID() { return RegistrationID; }

// Writes the key under the address text, replacing the null store case with ErrNotInitialized so
// that both kinds of failure get the same wrapping.
Error Device::SaveIdentity(const Context& ctx, const libsignal::ProtocolAddress& addr, const keys::Key32& key) {
  std::string a = addr.String();
  Error err = Identities ? Identities->PutIdentity(ctx, a, key) : ErrNotInitialized;
  if (err) return Error::WrapF(err, "failed to save identity of {}", a);
  return {};
}

// A false result means the store answered that the key is not trusted; a failed lookup is an error
// instead, and callers must keep the two apart.
Result<bool> Device::IsTrustedIdentity(const Context& ctx, const libsignal::ProtocolAddress& addr,
                                       const keys::Key32& key) {
  std::string a = addr.String();
  if (!Identities) return Error::WrapF(ErrNotInitialized, "failed to check if {}'s identity is trusted", a);
  auto r = Identities->IsTrustedIdentity(ctx, a, key);
  if (!r) return Error::WrapF(r.error(), "failed to check if {}'s identity is trusted", a);
  return r;
}

// Has three outcomes: an error when the lookup fails, an empty optional when no such prekey
// exists, and otherwise a record built from the stored ID and key pair.
Result<std::optional<libsignal::PreKeyRecord>> Device::LoadPreKey(const Context& ctx, uint32_t id) {
  if (!PreKeys) return Error::WrapF(ErrNotInitialized, "failed to load prekey {}", id);
  auto r = PreKeys->GetPreKey(ctx, id);
  if (!r) return Error::WrapF(r.error(), "failed to load prekey {}", id);
  if (!r->has_value()) return std::optional<libsignal::PreKeyRecord>{};
  const keys::PreKey& pk = **r;
  return std::optional<libsignal::PreKeyRecord>(libsignal::PreKeyRecord{pk.KeyID, pk.Pub, pk.Priv});
}

Error Device::RemovePreKey(const Context& ctx, uint32_t id) {
  Error err = PreKeys ? PreKeys->RemovePreKey(ctx, id) : ErrNotInitialized;
  if (err) return Error::WrapF(err, "failed to remove prekey {}", id);
  return {};
}

// Answers from the single signed prekey held in the device record, without using a store or the
// context. Any other ID yields an empty optional, not an error.
Result<std::optional<libsignal::SignedPreKeyRecord>> Device::LoadSignedPreKey(const Context&, uint32_t id) {
  if (id != SignedPreKey.KeyID) return std::optional<libsignal::SignedPreKeyRecord>{};
  libsignal::SignedPreKeyRecord rec;
  rec.ID = id;
  // The device record supplies no creation time here, so zero is filled in.
  rec.Timestamp = 0;
  rec.Public = SignedPreKey.Pub;
  rec.Private = SignedPreKey.Priv;
  if (SignedPreKey.Signature) rec.Signature = *SignedPreKey.Signature;
  return std::optional<libsignal::SignedPreKeyRecord>(rec);
}

// An address without a stored session gives a new record, so a caller that must know whether one
// exists has to ask ContainsSession.
Result<libsignal::SessionRecordPtr> Device::LoadSession(const Context& ctx, const libsignal::ProtocolAddress& addr) {
  std::string a = addr.String();
  if (!Sessions) return Error::WrapF(ErrNotInitialized, "failed to load session with {}", a);
  auto raw = Sessions->GetSession(ctx, a);
  if (!raw) return Error::WrapF(raw.error(), "failed to load session with {}", a);
  if (!raw->has_value()) return libsignal::NewSessionRecord();
  // Decoding goes through the memo under the same address text that StoreSession encodes with.
  auto rec = sessionMemo_->Decode(a, **raw);
  if (!rec) return Error::WrapF(rec.error(), "failed to deserialize session with {}", a);
  return rec;
}

Error Device::StoreSession(const Context& ctx, const libsignal::ProtocolAddress& addr, const session_record* rec) {
  std::string a = addr.String();
  // Encoding comes before the write, so a record that cannot be encoded leaves the stored session
  // as it was.
  auto bytes = sessionMemo_->Encode(a, rec);
  if (!bytes) return Error::WrapF(bytes.error(), "failed to store session with {}", a);
  Error err = Sessions ? Sessions->PutSession(ctx, a, *bytes) : ErrNotInitialized;
  if (err) return Error::WrapF(err, "failed to store session with {}", a);
  return {};
}

Result<bool> Device::ContainsSession(const Context& ctx, const libsignal::ProtocolAddress& addr) {
  std::string a = addr.String();
  if (!Sessions) return Error::WrapF(ErrNotInitialized, "failed to check if store has session for {}", a);
  auto r = Sessions->HasSession(ctx, a);
  if (!r) return Error::WrapF(r.error(), "failed to check if store has session for {}", a);
  return r;
}

// Sender keys are looked up by group and sender address together, so one sender has a separate key
// in each group. As with sessions, a missing row gives a new record.
Result<libsignal::SenderKeyRecordPtr> Device::LoadSenderKey(const Context& ctx, const libsignal::SenderKeyName& name) {
  std::string sender = name.Sender.String();
  if (!SenderKeys)
    return Error::WrapF(ErrNotInitialized, "failed to load sender key from {} for {}", sender, name.GroupID);
  auto raw = SenderKeys->GetSenderKey(ctx, name.GroupID, sender);
  if (!raw) return Error::WrapF(raw.error(), "failed to load sender key from {} for {}", sender, name.GroupID);
  if (!raw->has_value()) return libsignal::NewSenderKeyRecord();
  auto rec = libsignal::DecodeSenderKeyRecord(**raw);
  if (!rec) return Error::WrapF(rec.error(), "failed to deserialize sender key from {} for {}", sender, name.GroupID);
  return rec;
}

Error Device::StoreSenderKey(const Context& ctx, const libsignal::SenderKeyName& name, sender_key_record* rec) {
  std::string sender = name.Sender.String();
  // Encoded before the store is touched, so a failure here leaves the old row in place.
  auto bytes = libsignal::EncodeSenderKeyRecord(rec);
  if (!bytes) return Error::WrapF(bytes.error(), "failed to store sender key from {} for {}", sender, name.GroupID);
  Error err = SenderKeys ? SenderKeys->PutSenderKey(ctx, name.GroupID, sender, *bytes) : ErrNotInitialized;
  if (err) return Error::WrapF(err, "failed to store sender key from {} for {}", sender, name.GroupID);
  return {};
}

}  // namespace tessera::store
