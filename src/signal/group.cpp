/*
 * Runs Signal's group messaging: it creates and processes sender key distributions, and encrypts
 * and decrypts with the sender keys they set up. Each operation checks the context, takes the
 * library lock, puts a StoreBridge over the caller's store, names the sender and then calls the
 * library. A sender key must be in the store before a message can be handled:
 * CreateSenderKeyDistribution sees to that on the sending side, ProcessSenderKeyDistribution on
 * the receiving side.
 */
#include "signal/group.hpp"

#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>

#include <memory>

#include "signal/context.hpp"
#include "signal/store_bridge.hpp"

namespace tessera::libsignal {
namespace {

const Error ErrNoStoreContext = Error::New("failed to create signal store context");

struct GroupBuilderFree {
  void operator()(group_session_builder* b) const { group_session_builder_free(b); }
};
struct GroupCipherFree {
  void operator()(group_cipher* c) const { group_cipher_free(c); }
};

// The library's name for a group sender; points into name.
struct LibraryName {
  // The group ID is not copied, so the SenderKeyName must outlive this object.
  explicit LibraryName(const SenderKeyName& name)
      : n{name.GroupID.c_str(), name.GroupID.size(), LibraryAddress(name.Sender)} {}
  signal_protocol_sender_key_name n;
};

// The library says "no session" when the sender key is missing.
Error GroupError(const StoreBridge& bridge, int rc) {
  // Caught before bridge.Fail, so callers can tell a missing sender key from a missing session
  // with a peer.
  if (rc == SG_ERR_NO_SESSION) return ErrNoSenderKey;
  return bridge.Fail(rc);
}

// The cipher keeps pointers to the store context and to ln.n, so both must outlive it. Callers
// declare them first, and reverse destruction then frees the cipher before them.
Result<std::unique_ptr<group_cipher, GroupCipherFree>> NewCipher(StoreBridge& bridge, const LibraryName& ln) {
  if (!bridge.get()) return ErrNoStoreContext;
  group_cipher* c = nullptr;
  if (int rc = group_cipher_create(&c, bridge.get(), &ln.n, GlobalContext()); rc != SG_SUCCESS)
    return bridge.Fail(rc);
  return std::unique_ptr<group_cipher, GroupCipherFree>(c);
}

}  // namespace

Result<SenderKeyDistributionMessage> CreateSenderKeyDistribution(const Context& ctx, ProtocolStore& store,
                                                                 const SenderKeyName& name) {
  if (Error e = ctx.Err()) return e;
  // Declared before the bridge, so the lock is released only after the bridge is gone.
  auto lock = LockLibrary();
  StoreBridge bridge(store, ctx);
  if (!bridge.get()) return ErrNoStoreContext;
  LibraryName ln(name);
  group_session_builder* raw = nullptr;
  if (int rc = group_session_builder_create(&raw, bridge.get(), GlobalContext()); rc != SG_SUCCESS)
    return bridge.Fail(rc);
  std::unique_ptr<group_session_builder, GroupBuilderFree> builder(raw);
  Ref<sender_key_distribution_message> msg;
  // Creates a sender key if the store has none for this name; otherwise the message describes the
  // existing one, so repeated calls do not change the key.
  if (int rc = group_session_builder_create_session(builder.get(), msg.out(), &ln.n); rc != SG_SUCCESS)
    return bridge.Fail(rc);
  return SenderKeyDistributionMessage(std::move(msg));
}

Error ProcessSenderKeyDistribution(const Context& ctx, ProtocolStore& store, const SenderKeyName& name,
                                   const SenderKeyDistributionMessage& msg) {
  if (Error e = ctx.Err()) return e;
  auto lock = LockLibrary();
  StoreBridge bridge(store, ctx);
  if (!bridge.get()) return ErrNoStoreContext;
  LibraryName ln(name);
  group_session_builder* raw = nullptr;
  if (int rc = group_session_builder_create(&raw, bridge.get(), GlobalContext()); rc != SG_SUCCESS)
    return bridge.Fail(rc);
  std::unique_ptr<group_session_builder, GroupBuilderFree> builder(raw);
  if (int rc = group_session_builder_process_session(builder.get(), &ln.n, msg.get()); rc != SG_SUCCESS)
    return bridge.Fail(rc);
  return {};
}

Result<std::vector<uint8_t>> GroupEncrypt(const Context& ctx, ProtocolStore& store, const SenderKeyName& name,
                                          std::span<const uint8_t> plaintext) {
  if (Error e = ctx.Err()) return e;
  auto lock = LockLibrary();
  StoreBridge bridge(store, ctx);
  LibraryName ln(name);
  TRY_ASSIGN(auto cipher, NewCipher(bridge, ln));
  // An empty span may have a null data pointer; the library gets a valid address with length 0
  // instead.
  static const uint8_t empty = 0;
  Ref<ciphertext_message> out;
  if (int rc = group_cipher_encrypt(cipher.get(), plaintext.empty() ? &empty : plaintext.data(), plaintext.size(),
                                    out.out());
      rc != SG_SUCCESS)
    return GroupError(bridge, rc);
  // The serialized buffer still belongs to out, so its bytes are copied before out is destroyed.
  signal_buffer* ser = ciphertext_message_get_serialized(out.get());
  return std::vector<uint8_t>(signal_buffer_const_data(ser), signal_buffer_const_data(ser) + signal_buffer_len(ser));
}

Result<std::vector<uint8_t>> GroupDecrypt(const Context& ctx, ProtocolStore& store, const SenderKeyName& name,
                                          const SenderKeyMessage& msg) {
  if (Error e = ctx.Err()) return e;
  auto lock = LockLibrary();
  StoreBridge bridge(store, ctx);
  LibraryName ln(name);
  TRY_ASSIGN(auto cipher, NewCipher(bridge, ln));
  Buffer plain;
  // Decrypting moves the stored sender chain forward, so the same message given again fails as a
  // duplicate. The null argument is the context for a decryption callback, and none is set.
  if (int rc = group_cipher_decrypt(cipher.get(), msg.get(), nullptr, plain.out()); rc != SG_SUCCESS)
    return GroupError(bridge, rc);
  return plain.ToVector();
}

}  // namespace tessera::libsignal
