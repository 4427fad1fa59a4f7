/*
 * Lets the Signal protocol library run on a ProtocolStore. The constructor registers the free
 * functions below as callbacks with the bridge as their user_data; each one converts addresses,
 * keys and records, calls the store and answers with a result code. Records cross in serialised
 * form: a load serialises the store's object, a store parses the library's bytes. Store errors
 * pass through Keep, which holds on to the first one, and Fail later prefers it to the library's
 * code. The store and the context are held by reference, so both must outlive the bridge.
 */
#include "signal/store_bridge.hpp"

#include <signal/session_state.h>

#include <cstring>

#include "signal/context.hpp"
#include "signal/keyconv.hpp"

namespace tessera::libsignal {
namespace {

// Shared by the callbacks that have no counterpart here. They are registered all the same, so a
// call to one ends in a named error instead of a call through a null pointer.
const Error ErrUnsupported = Error::New("store operation not supported");

// The cast is valid because the constructor sets user_data to this in every callback table.
StoreBridge& B(void* user_data) { return *static_cast<StoreBridge*>(user_data); }

SenderKeyName FromLibraryName(const signal_protocol_sender_key_name* n) {
  return SenderKeyName{std::string(n->group_id, n->group_id_len), FromLibraryAddress(&n->sender)};
}

// ---- sessions ----

// An empty record (no current state version, no archived states) counts as
// nothing stored, so the library starts a fresh record of its own.
bool IsEmptySession(session_record* rec) {
  // The null check must come first, as the version is read from st. A record whose current version
  // is 0 but which has one archived state is not empty and is still handed to the library.
  session_state* st = session_record_get_state(rec);
  return (st == nullptr || session_state_get_session_version(st) == 0) &&
         session_record_get_previous_states_head(rec) == nullptr;
}

// Answers 1 with a record, 0 for nothing stored, or a negative code. A preloaded record is used up
// by the first load of its address; a later load reads the store.
int LoadSession(signal_buffer** record, signal_buffer** user_record, const signal_protocol_address* address,
                void* ud) {
  auto& b = B(ud);
  const ProtocolAddress addr = FromLibraryAddress(address);
  SessionRecordPtr rec = b.TakePreloaded(addr);
  if (!rec) {
    auto loaded = b.store().LoadSession(b.ctx(), addr);
    if (!loaded) return b.Keep(loaded.error());
    rec = std::move(loaded).value();
  }
  if (IsEmptySession(rec.get())) return 0;
  Buffer buf;
  // Serialised into an owning Buffer and released only on success, so an early return frees it.
  // After the release the library owns the bytes and frees them.
  if (int rc = session_record_serialize(buf.out(), rec.get()); rc != SG_SUCCESS) return rc;
  *record = buf.release();
  // No separate user record is kept: StoreSession ignores the one it is given, so none is handed
  // back here.
  if (user_record) *user_record = nullptr;
  return 1;
}

int GetSubDeviceSessions(signal_int_list**, const char*, size_t, void* ud) { return B(ud).Keep(ErrUnsupported); }

int StoreSession(const signal_protocol_address* address, uint8_t* record, size_t record_len, uint8_t*, size_t,
                 void* ud) {
  auto& b = B(ud);
  Ref<session_record> rec;
  // The store takes a record object, not bytes, so they are parsed first; bytes that do not parse
  // never reach the store. The Ref frees the object on return.
  if (int rc = session_record_deserialize(rec.out(), record, record_len, GlobalContext()); rc != SG_SUCCESS)
    return rc;
  return b.Keep(b.store().StoreSession(b.ctx(), FromLibraryAddress(address), rec.get()));
}

int ContainsSession(const signal_protocol_address* address, void* ud) {
  auto& b = B(ud);
  // Asks the store itself; a preloaded record is neither consulted nor used up.
  auto r = b.store().ContainsSession(b.ctx(), FromLibraryAddress(address));
  if (!r) return b.Keep(r.error());
  return *r ? 1 : 0;
}

int DeleteSession(const signal_protocol_address*, void* ud) { return B(ud).Keep(ErrUnsupported); }
int DeleteAllSessions(const char*, size_t, void* ud) { return B(ud).Keep(ErrUnsupported); }

// ---- prekeys ----

int LoadPreKey(signal_buffer** record, uint32_t id, void* ud) {
  auto& b = B(ud);
  auto r = b.store().LoadPreKey(b.ctx(), id);
  if (!r) return b.Keep(r.error());
  // A missing prekey is not a store failure, so it bypasses Keep, and Fail reports the error of
  // this code unless an earlier one was kept. Sessions differ: there a missing record is the
  // normal answer 0.
  if (!r->has_value()) return SG_ERR_INVALID_KEY_ID;
  Ref<ec_key_pair> pair = MakeKeyPair((*r)->Public, (*r)->Private);
  if (!pair) return SG_ERR_NOMEM;
  Ref<session_pre_key> pk;
  if (int rc = session_pre_key_create(pk.out(), (*r)->ID, pair.get()); rc != SG_SUCCESS) return rc;
  Buffer buf;
  if (int rc = session_pre_key_serialize(buf.out(), pk.get()); rc != SG_SUCCESS) return rc;
  *record = buf.release();
  return SG_SUCCESS;
}

int StorePreKey(uint32_t, uint8_t*, size_t, void* ud) { return B(ud).Keep(ErrUnsupported); }

int ContainsPreKey(uint32_t id, void* ud) {
  auto& b = B(ud);
  // Loads the whole prekey just to see whether it exists, so a failing load is reported as an
  // error and not as absent.
  auto r = b.store().LoadPreKey(b.ctx(), id);
  if (!r) return b.Keep(r.error());
  return r->has_value() ? 1 : 0;
}

int RemovePreKey(uint32_t id, void* ud) {
  auto& b = B(ud);
  return b.Keep(b.store().RemovePreKey(b.ctx(), id));
}

// ---- signed prekey ----

int LoadSignedPreKey(signal_buffer** record, uint32_t id, void* ud) {
  auto& b = B(ud);
  auto r = b.store().LoadSignedPreKey(b.ctx(), id);
  if (!r) return b.Keep(r.error());
  if (!r->has_value()) return SG_ERR_INVALID_KEY_ID;
  // Refers into r, which has to stay alive until the record below is built.
  const SignedPreKeyRecord& s = **r;
  Ref<ec_key_pair> pair = MakeKeyPair(s.Public, s.Private);
  if (!pair) return SG_ERR_NOMEM;
  Ref<session_signed_pre_key> spk;
  if (int rc = session_signed_pre_key_create(spk.out(), s.ID, s.Timestamp, pair.get(), s.Signature.data(),
                                             s.Signature.size());
      rc != SG_SUCCESS)
    return rc;
  Buffer buf;
  if (int rc = session_signed_pre_key_serialize(buf.out(), spk.get()); rc != SG_SUCCESS) return rc;
  *record = buf.release();
  return SG_SUCCESS;
}

int StoreSignedPreKey(uint32_t, uint8_t*, size_t, void* ud) { return B(ud).Keep(ErrUnsupported); }

int ContainsSignedPreKey(uint32_t id, void* ud) {
  auto& b = B(ud);
  auto r = b.store().LoadSignedPreKey(b.ctx(), id);
  if (!r) return b.Keep(r.error());
  return r->has_value() ? 1 : 0;
}

int RemoveSignedPreKey(uint32_t, void* ud) { return B(ud).Keep(ErrUnsupported); }

// ---- identity ----

int GetIdentityKeyPair(signal_buffer** public_data, signal_buffer** private_data, void* ud) {
  IdentityKeyPair kp = B(ud).store().GetIdentityKeyPair();
  // The library expects a public key as a type byte, 0x05, followed by the 32 key bytes, 33 in
  // all. The private key goes over as it is, without a prefix.
  uint8_t pub[33];
  pub[0] = 0x05;
  std::memcpy(pub + 1, kp.Public.data(), 32);
  Buffer p(signal_buffer_create(pub, sizeof pub));
  Buffer s(signal_buffer_create(kp.Private.data(), kp.Private.size()));
  // Both buffers are checked before either output is set, so a failed allocation hands over
  // nothing and the Buffer that did succeed frees itself.
  if (!p || !s) return SG_ERR_NOMEM;
  *public_data = p.release();
  *private_data = s.release();
  return SG_SUCCESS;
}

int GetLocalRegistrationID(void* ud, uint32_t* registration_id) {
  *registration_id = B(ud).store().GetLocalRegistrationID();
  return SG_SUCCESS;
}

int SaveIdentity(const signal_protocol_address* address, uint8_t* key_data, size_t key_len, void* ud) {
  auto& b = B(ud);
  // A null key_data becomes an empty span, so key_len is never applied to a null pointer. A key
  // that does not parse is refused before the store sees it.
  auto key = ParsePublicKey({key_data, key_data ? key_len : 0});
  if (!key) return SG_ERR_INVALID_KEY;
  return b.Keep(b.store().SaveIdentity(b.ctx(), FromLibraryAddress(address), *key));
}

int IsTrustedIdentity(const signal_protocol_address* address, uint8_t* key_data, size_t key_len, void* ud) {
  auto& b = B(ud);
  auto key = ParsePublicKey({key_data, key_data ? key_len : 0});
  if (!key) return SG_ERR_INVALID_KEY;
  // Three outcomes: 1 for trusted, 0 for not trusted, and a negative code when the store could not
  // tell, so a store failure is not taken for a changed identity.
  auto r = b.store().IsTrustedIdentity(b.ctx(), FromLibraryAddress(address), *key);
  if (!r) return b.Keep(r.error());
  return *r ? 1 : 0;
}

// ---- sender keys ----

int StoreSenderKey(const signal_protocol_sender_key_name* name, uint8_t* record, size_t record_len, uint8_t*, size_t,
                   void* ud) {
  auto& b = B(ud);
  Ref<sender_key_record> rec;
  // Same path as StoreSession: parsed into an object the store accepts, with the user record
  // ignored.
  if (int rc = sender_key_record_deserialize(rec.out(), record, record_len, GlobalContext()); rc != SG_SUCCESS)
    return rc;
  return b.Keep(b.store().StoreSenderKey(b.ctx(), FromLibraryName(name), rec.get()));
}

int LoadSenderKey(signal_buffer** record, signal_buffer** user_record, const signal_protocol_sender_key_name* name,
                  void* ud) {
  auto& b = B(ud);
  auto rec = b.store().LoadSenderKey(b.ctx(), FromLibraryName(name));
  if (!rec) return b.Keep(rec.error());
  // An empty record is reported as not found, as with sessions, and the library then begins with a
  // new one.
  if (sender_key_record_is_empty(rec->get())) return 0;
  Buffer buf;
  if (int rc = sender_key_record_serialize(buf.out(), rec->get()); rc != SG_SUCCESS) return rc;
  *record = buf.release();
  if (user_record) *user_record = nullptr;
  return 1;
}

}  // namespace

signal_protocol_address LibraryAddress(const ProtocolAddress& addr) {
  // The device number changes sign type here and back in FromLibraryAddress without loss:
  // 4294967295 becomes -1 and returns as 4294967295.
  return signal_protocol_address{addr.Name.c_str(), addr.Name.size(), static_cast<int32_t>(addr.DeviceID)};
}

ProtocolAddress FromLibraryAddress(const signal_protocol_address* addr) {
  // Copies the name by its length, so the result does not depend on the library's memory or on a
  // terminating zero.
  return ProtocolAddress{std::string(addr->name, addr->name_len), static_cast<uint32_t>(addr->device_id)};
}

StoreBridge::StoreBridge(ProtocolStore& store, const Context& ctx) : store_(store), ctx_(ctx) {
  if (signal_protocol_store_context_create(&sc_, GlobalContext()) != SG_SUCCESS) {
    // Null marks the failed construction for get() and keeps the destructor from destroying
    // anything.
    sc_ = nullptr;
    return;
  }
  // The tables are locals because the setters below copy them. Zero initialisation leaves their
  // destroy hooks null, so tearing down the context does not call back into the bridge.
  signal_protocol_session_store sessions{};
  sessions.load_session_func = LoadSession;
  sessions.get_sub_device_sessions_func = GetSubDeviceSessions;
  sessions.store_session_func = StoreSession;
  sessions.contains_session_func = ContainsSession;
  sessions.delete_session_func = DeleteSession;
  sessions.delete_all_sessions_func = DeleteAllSessions;
  sessions.user_data = this;
  signal_protocol_pre_key_store preKeys{};
  preKeys.load_pre_key = LoadPreKey;
  preKeys.store_pre_key = StorePreKey;
  preKeys.contains_pre_key = ContainsPreKey;
  preKeys.remove_pre_key = RemovePreKey;
  preKeys.user_data = this;
  signal_protocol_signed_pre_key_store signedPreKeys{};
  signedPreKeys.load_signed_pre_key = LoadSignedPreKey;
  signedPreKeys.store_signed_pre_key = StoreSignedPreKey;
  signedPreKeys.contains_signed_pre_key = ContainsSignedPreKey;
  signedPreKeys.remove_signed_pre_key = RemoveSignedPreKey;
  signedPreKeys.user_data = this;
  signal_protocol_identity_key_store identities{};
  identities.get_identity_key_pair = GetIdentityKeyPair;
  identities.get_local_registration_id = GetLocalRegistrationID;
  identities.save_identity = SaveIdentity;
  identities.is_trusted_identity = IsTrustedIdentity;
  identities.user_data = this;
  signal_protocol_sender_key_store senderKeys{};
  senderKeys.store_sender_key = StoreSenderKey;
  senderKeys.load_sender_key = LoadSenderKey;
  senderKeys.user_data = this;
  signal_protocol_store_context_set_session_store(sc_, &sessions);
  signal_protocol_store_context_set_pre_key_store(sc_, &preKeys);
  signal_protocol_store_context_set_signed_pre_key_store(sc_, &signedPreKeys);
  signal_protocol_store_context_set_identity_key_store(sc_, &identities);
  signal_protocol_store_context_set_sender_key_store(sc_, &senderKeys);
}

StoreBridge::~StoreBridge() {
  if (sc_) signal_protocol_store_context_destroy(sc_);
}

int StoreBridge::Keep(Error err) {
  if (!err) return SG_SUCCESS;
  // Only the first error is kept, since later ones may just follow from it. The code returned
  // merely tells the library to stop; the detail waits in err_ for Fail.
  if (!err_) err_ = std::move(err);
  return SG_ERR_UNKNOWN;
}

void StoreBridge::PreloadSession(const ProtocolAddress& addr, SessionRecordPtr rec) {
  preloadedAddr_ = addr;
  preloaded_ = std::move(rec);
}

SessionRecordPtr StoreBridge::TakePreloaded(const ProtocolAddress& addr) {
  // Name and device must both match. On a mismatch the record stays, waiting for a load of its own
  // address.
  if (!preloaded_ || !(preloadedAddr_.Name == addr.Name && preloadedAddr_.DeviceID == addr.DeviceID)) return {};
  return std::move(preloaded_);
}

Error StoreBridge::Fail(int code) const {
  // Nothing clears err_, so a bridge reused after a failure would report the old error; use one
  // per operation.
  if (err_) return err_;
  return CodeError(code);
}

}  // namespace tessera::libsignal
