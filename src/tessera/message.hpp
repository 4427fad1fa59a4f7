#pragma once
// Helpers shared by the receiving and sending files.
#include <string>

#include "signal/address.hpp"
#include "tessera/types/jid.hpp"
#include "tessera/util/context.hpp"
#include "tessera/util/error.hpp"

namespace tessera {

class Client;

// The ciphertext was already decrypted and fully handled (event buffer on).
extern const Error EventAlreadyProcessed;  // "event was already processed"

// "<base's text> <suffix>", matching base ("can't send message to unknown
// server lid.example", "server returned error 479").
Error errorWithSuffix(const Error& base, const std::string& suffix);

// The Signal address of a device JID.
libsignal::ProtocolAddress signalAddressOf(const types::JID& jid);

// Deletes the stored identity and session of target so that its new
// identity is accepted; raises an implicit IdentityChange.
Error clearUntrustedIdentity(Client& cli, const Context& ctx, const types::JID& target);

// Moves a phone-number user's Signal state to its "lid" user; failures are
// only logged.
void migrateSessionStore(Client& cli, const Context& ctx, const types::JID& pn, const types::JID& lid);

}  // namespace tessera
