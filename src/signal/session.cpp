/*
 * Builds, encrypts and decrypts one-to-one sessions by driving libsignal's C session objects over
 * the caller's store. Each call returns the context's error before doing work, takes the library
 * lock, wraps the store in a StoreBridge and creates a builder or cipher that lives only for that
 * call. The library reads and writes sessions through the bridge, so no session is kept here
 * between calls. Locals are declared in the order lock, bridge, address, library object, because
 * destruction in reverse frees the library object while the things it points to still exist.
 */
#include "signal/session.hpp"

#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_record.h>
#include <signal/session_state.h>

#include <memory>

#include "signal/context.hpp"
#include "signal/keyconv.hpp"
#include "signal/store_bridge.hpp"
#include "signal/xeddsa.hpp"

namespace tessera::libsignal {
namespace {

const Error ErrNoStoreContext = Error::New("failed to create signal store context");

// These deleters let unique_ptr release the library's builder and cipher on each return path,
// early errors included.
struct BuilderFree {
  void operator()(session_builder* b) const { session_builder_free(b); }
};
struct CipherFree {
  void operator()(session_cipher* c) const { session_cipher_free(c); }
};
using BuilderPtr = std::unique_ptr<session_builder, BuilderFree>;
using CipherPtr = std::unique_ptr<session_cipher, CipherFree>;

// The cipher keeps the bridge's store context and the addr pointer itself, not a copy, so both
// must outlive the returned cipher.
Result<CipherPtr> NewCipher(StoreBridge& bridge, const signal_protocol_address* addr) {
  if (!bridge.get()) return ErrNoStoreContext;
  session_cipher* c = nullptr;
  if (int rc = session_cipher_create(&c, bridge.get(), addr, GlobalContext()); rc != SG_SUCCESS)
    return bridge.Fail(rc);
  return CipherPtr(c);
}

}  // namespace

Error ProcessBundle(const Context& ctx, ProtocolStore& store, const ProtocolAddress& addr,
                    const PreKeyBundle& bundle) {
  if (Error e = ctx.Err()) return e;
  // The signature covers the signed prekey in its 33-byte form.
  std::array<uint8_t, 33> signedKey;
  // 0x05 is libsignal's type byte for a Curve25519 public key; with the 32 raw key bytes it makes
  // the 33 that were signed.
  signedKey[0] = 0x05;
  std::copy(bundle.SignedPreKeyPublic.begin(), bundle.SignedPreKeyPublic.end(), signedKey.begin() + 1);
  // Checked before the store is touched, so a bad signature leaves the peer's stored session as it
  // was.
  if (!VerifySignature(bundle.IdentityKey, signedKey, bundle.SignedPreKeySignature)) return ErrInvalidSignature;

  // Stays null when the bundle has no one-time prekey; the ID is then passed as 0 next to the null
  // key.
  Ref<ec_public_key> preKey;
  if (bundle.PreKey) {
    preKey = DecodePublicKey(bundle.PreKey->Public);
    if (!preKey) return ErrInvalidKey;
  }
  Ref<ec_public_key> signedPreKey = DecodePublicKey(bundle.SignedPreKeyPublic);
  Ref<ec_public_key> identity = DecodePublicKey(bundle.IdentityKey);
  if (!signedPreKey || !identity) return ErrInvalidKey;
  Ref<session_pre_key_bundle> b;
  // No bridge exists yet, so this failure is mapped directly with CodeError; the later ones go
  // through bridge.Fail.
  if (int rc = session_pre_key_bundle_create(b.out(), bundle.RegistrationID, static_cast<int>(bundle.DeviceID),
                                             bundle.PreKey ? bundle.PreKey->ID : 0, preKey.get(),
                                             bundle.SignedPreKeyID, signedPreKey.get(),
                                             bundle.SignedPreKeySignature.data(),
                                             bundle.SignedPreKeySignature.size(), identity.get());
      rc != SG_SUCCESS)
    return CodeError(rc);

  auto lock = LockLibrary();
  StoreBridge bridge(store, ctx);
  if (!bridge.get()) return ErrNoStoreContext;
  signal_protocol_address a = LibraryAddress(addr);
  session_builder* raw = nullptr;
  if (int rc = session_builder_create(&raw, bridge.get(), &a, GlobalContext()); rc != SG_SUCCESS)
    return bridge.Fail(rc);
  BuilderPtr builder(raw);
  // This one call checks the peer's identity and saves the new session, both through the bridge's
  // store callbacks, so no separate save follows.
  if (int rc = session_builder_process_pre_key_bundle(builder.get(), b.get()); rc != SG_SUCCESS)
    return bridge.Fail(rc);
  return {};
}

Result<EncryptedMessage> Encrypt(const Context& ctx, ProtocolStore& store, const ProtocolAddress& addr,
                                 std::span<const uint8_t> plaintext) {
  if (Error e = ctx.Err()) return e;
  auto lock = LockLibrary();
  StoreBridge bridge(store, ctx);
  signal_protocol_address a = LibraryAddress(addr);
  TRY_ASSIGN(CipherPtr cipher, NewCipher(bridge, &a));
  // The library encrypts with whatever record it loads and would follow a
  // missing sending chain into a null pointer; check the record first so a
  // missing or unusable session is the plain "no session" error.
  {
    TRY_ASSIGN(SessionRecordPtr rec, store.LoadSession(ctx, addr));
    session_state* st = session_record_get_state(rec.get());
    // A state can exist without a sending chain, so having a record is not enough to encrypt.
    if (st == nullptr || !session_state_has_sender_chain(st)) return ErrNoSession;
    // The cipher's own load gets this record: read under the library lock,
    // nothing can change it before the cipher asks.
    bridge.PreloadSession(addr, std::move(rec));
  }
  // An empty span may have a null data pointer; the library gets the address of a real byte with
  // length 0 instead.
  static const uint8_t empty = 0;
  Ref<ciphertext_message> out;
  if (int rc = session_cipher_encrypt(cipher.get(), plaintext.empty() ? &empty : plaintext.data(), plaintext.size(),
                                      out.out());
      rc != SG_SUCCESS)
    return bridge.Fail(rc);
  EncryptedMessage m;
  m.Type = ciphertext_message_get_type(out.get()) == CIPHERTEXT_PREKEY_TYPE ? MessageType::PreKey
                                                                            : MessageType::Whisper;
  // The serialized buffer still belongs to the message in out, so its bytes are copied before out
  // is released.
  signal_buffer* ser = ciphertext_message_get_serialized(out.get());
  m.Serialized.assign(signal_buffer_const_data(ser), signal_buffer_const_data(ser) + signal_buffer_len(ser));
  return m;
}

// Does not look for a session first, since a prekey message may be the one that creates it.
Result<std::vector<uint8_t>> DecryptPreKey(const Context& ctx, ProtocolStore& store, const ProtocolAddress& addr,
                                           const PreKeySignalMessage& msg) {
  if (Error e = ctx.Err()) return e;
  auto lock = LockLibrary();
  StoreBridge bridge(store, ctx);
  signal_protocol_address a = LibraryAddress(addr);
  TRY_ASSIGN(CipherPtr cipher, NewCipher(bridge, &a));
  Buffer plain;
  // The null argument is the user pointer for an optional decrypt callback; none is set on this
  // cipher.
  if (int rc = session_cipher_decrypt_pre_key_signal_message(cipher.get(), msg.get(), nullptr, plain.out());
      rc != SG_SUCCESS)
    return bridge.Fail(rc);
  return plain.ToVector();
}

// Needs no record check like the one in Encrypt, because the library itself reports a missing
// session on this path.
Result<std::vector<uint8_t>> Decrypt(const Context& ctx, ProtocolStore& store, const ProtocolAddress& addr,
                                     const SignalMessage& msg) {
  if (Error e = ctx.Err()) return e;
  auto lock = LockLibrary();
  StoreBridge bridge(store, ctx);
  signal_protocol_address a = LibraryAddress(addr);
  TRY_ASSIGN(CipherPtr cipher, NewCipher(bridge, &a));
  Buffer plain;
  if (int rc = session_cipher_decrypt_signal_message(cipher.get(), msg.get(), nullptr, plain.out());
      rc != SG_SUCCESS)
    return bridge.Fail(rc);
  return plain.ToVector();
}

}  // namespace tessera::libsignal
