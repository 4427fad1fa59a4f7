/*
 * Holds the process-wide state of the Signal library: its context, the recursive lock and the
 * error sentinels. The first GlobalContext call builds the context and hooks Lock and Unlock into
 * it, so the library's own locking and LockLibrary meet on the same mutex. Result codes leave
 * through CodeError, which picks a sentinel where one fits, or through CodeText as plain wording.
 */
#include "signal/context.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "signal/crypto_provider.hpp"
#include "signal/errors.hpp"

namespace tessera::libsignal {

const Error ErrUntrustedIdentity = Error::New("untrusted identity");
const Error ErrNoSession = Error::New("no session");
const Error ErrNoSenderKey = Error::New("no sender key");
const Error ErrDuplicateMessage = Error::New("duplicate message");
const Error ErrInvalidMessage = Error::New("invalid message");
const Error ErrInvalidVersion = Error::New("invalid message version");
const Error ErrInvalidKeyID = Error::New("invalid key id");
const Error ErrInvalidKey = Error::New("invalid key");
const Error ErrInvalidSignature = Error::New("invalid signature");

namespace {

// Recursive because the library calls Lock again on a thread that already holds LockLibrary; a
// plain mutex would deadlock there.
std::recursive_mutex& LibraryLock() {
  static std::recursive_mutex m;
  return m;
}

void Lock(void*) { LibraryLock().lock(); }
void Unlock(void*) { LibraryLock().unlock(); }

signal_context* CreateContext() {
  signal_context* ctx = nullptr;
  static const signal_crypto_provider provider = OpenSSLCryptoProvider();
  // A failed step ends the process, so GlobalContext never returns null.
  if (signal_context_create(&ctx, nullptr) != 0 || signal_context_set_crypto_provider(ctx, &provider) != 0 ||
      signal_context_set_locking_functions(ctx, Lock, Unlock) != 0) {
    std::fputs("failed to set up the signal library context\n", stderr);
    std::abort();
  }
  return ctx;
}

}  // namespace

std::unique_lock<std::recursive_mutex> LockLibrary() { return std::unique_lock<std::recursive_mutex>(LibraryLock()); }

signal_context* GlobalContext() {
  // The language runs this initialiser once, even when several threads arrive together; the others
  // wait for it.
  static signal_context* ctx = CreateContext();
  return ctx;
}

std::string CodeText(int code) {
  switch (code) {
    case SG_SUCCESS: return "success";
    case SG_ERR_NOMEM: return "out of memory";
    case SG_ERR_INVAL: return "invalid argument";
    case SG_ERR_DUPLICATE_MESSAGE: return "duplicate message";
    case SG_ERR_INVALID_KEY: return "invalid key";
    case SG_ERR_INVALID_KEY_ID: return "invalid key id";
    case SG_ERR_INVALID_MAC: return "invalid MAC";
    case SG_ERR_INVALID_MESSAGE: return "invalid message";
    case SG_ERR_INVALID_VERSION: return "invalid message version";
    case SG_ERR_LEGACY_MESSAGE: return "legacy message";
    case SG_ERR_NO_SESSION: return "no session";
    case SG_ERR_STALE_KEY_EXCHANGE: return "stale key exchange";
    case SG_ERR_UNTRUSTED_IDENTITY: return "untrusted identity";
    case SG_ERR_VRF_SIG_VERIF_FAILED: return "signature verification failed";
    case SG_ERR_INVALID_PROTO_BUF: return "invalid protobuf";
    default: return "signal library error " + std::to_string(code);
  }
}

Error CodeError(int code) {
  switch (code) {
    case SG_SUCCESS: return {};
    case SG_ERR_UNTRUSTED_IDENTITY: return ErrUntrustedIdentity;
    case SG_ERR_NO_SESSION: return ErrNoSession;
    case SG_ERR_DUPLICATE_MESSAGE: return ErrDuplicateMessage;
    // These four all match ErrInvalidMessage, while the wrapping text, such as "invalid MAC",
    // still tells them apart in a log.
    case SG_ERR_INVALID_MESSAGE:
    case SG_ERR_INVALID_MAC:
    case SG_ERR_INVALID_PROTO_BUF:
    case SG_ERR_LEGACY_MESSAGE: return Error::Wrap(CodeText(code), ErrInvalidMessage);
    case SG_ERR_INVALID_VERSION: return ErrInvalidVersion;
    case SG_ERR_INVALID_KEY_ID: return ErrInvalidKeyID;
    case SG_ERR_INVALID_KEY: return ErrInvalidKey;
    // Codes without a sentinel, such as SG_ERR_NOMEM, carry only their text.
    default: return Error::New(CodeText(code));
  }
}

}  // namespace tessera::libsignal
