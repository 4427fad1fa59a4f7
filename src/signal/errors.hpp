#pragma once
#include "tessera/util/error.hpp"

namespace tessera::libsignal {

// The peer's identity key differs from the one stored for its address.
extern const Error ErrUntrustedIdentity;  // "untrusted identity"
// No session with the peer (a normal message arrived before any prekey message).
extern const Error ErrNoSession;  // "no session"
// No sender key for the group sender (no distribution message processed yet).
extern const Error ErrNoSenderKey;  // "no sender key"
// A message counter that was already used.
extern const Error ErrDuplicateMessage;  // "duplicate message"
// Malformed or unauthenticated message.
extern const Error ErrInvalidMessage;  // "invalid message"
// Message of a protocol version other than 3.
extern const Error ErrInvalidVersion;  // "invalid message version"
// Unknown one-time prekey id or bad key.
extern const Error ErrInvalidKeyID;  // "invalid key id"
extern const Error ErrInvalidKey;    // "invalid key"
// Signature of a bundle's signed prekey does not verify.
extern const Error ErrInvalidSignature;  // "invalid signature"

}  // namespace tessera::libsignal
