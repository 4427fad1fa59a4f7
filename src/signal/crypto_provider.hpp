#pragma once
#include <signal_protocol.h>

namespace tessera::libsignal {

// Random, HMAC-SHA256, SHA-512 and AES-CBC/CTR for the Signal library.
signal_crypto_provider OpenSSLCryptoProvider();

}  // namespace tessera::libsignal
