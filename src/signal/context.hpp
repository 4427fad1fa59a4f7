#pragma once
// The process-wide Signal library context: OpenSSL crypto provider and a
// recursive lock, created once on first use and never destroyed.
#include <signal_protocol.h>

#include <mutex>
#include <string>

#include "tessera/util/error.hpp"

namespace tessera::libsignal {

signal_context* GlobalContext();

// The library's global lock. Every session and group operation holds it, and
// store callbacks run under it. A store that holds its own lock or
// transaction across Signal operations (a decryption transaction) must take
// this lock first, so both are always taken in the same order.
std::unique_lock<std::recursive_mutex> LockLibrary();

// The library's result code as an error value; SG_SUCCESS gives no error.
// Untrusted identity, missing session and duplicate messages map to the
// sentinels of errors.hpp so callers can match them with Is.
Error CodeError(int code);

// Short name of a library result code ("invalid message", ...).
std::string CodeText(int code);

}  // namespace tessera::libsignal
