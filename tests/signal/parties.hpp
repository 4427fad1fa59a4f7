#pragma once
// Two or more in-process parties, each a paired device with an in-memory store.
#include <memory>
#include <string>
#include <vector>

#include "signal/session.hpp"
#include "tessera/store/memory_store.hpp"

namespace tessera::testing {

struct Party {
  std::shared_ptr<store::MemoryContainer> container;
  std::shared_ptr<store::Device> device;
  std::shared_ptr<store::MemoryStore> mem;
  libsignal::ProtocolAddress addr;  // how peers address this party

  // A bundle with a fresh one-time prekey (or none).
  libsignal::PreKeyBundle Bundle(bool withOneTimeKey = true);
};

Party NewParty(const std::string& user, uint16_t device = 0);

// Decrypts whatever kind of message m is, as the receiving client would.
Result<std::vector<uint8_t>> Receive(Party& to, const Party& from, const libsignal::EncryptedMessage& m);

inline std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
inline std::string Text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

}  // namespace tessera::testing
