#pragma once
// The pieces of history sync that need no connection: inflating the
// downloaded blob, and storing what it carries (push names, message secrets,
// privacy tokens). The client runs them on its history-sync task
// (historysync.cpp).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tessera/proto/history.pb.h"
#include "tessera/store/store.hpp"
#include "tessera/util/log/log.hpp"
#include "tessera/util/result.hpp"

namespace tessera {

// Checks the two-byte zlib header: deflate, a valid check value, no preset
// dictionary.
Error CheckZlibHeader(std::span<const uint8_t> data);
// The zlib stream inflated. A damaged or truncated stream fails; so does one
// that inflates past maxSize bytes (ErrHistorySyncTooLarge).
Result<std::string> InflateHistorySync(std::span<const uint8_t> data, size_t maxSize);

// Message secrets and privacy tokens of the conversations; own is this
// device's JID (the sender of its own messages).
struct HistorySecrets {
  std::vector<store::MessageSecretInsert> Secrets;
  std::vector<store::PrivacyToken> Tokens;
};
HistorySecrets CollectHistorySecrets(const proto::HistorySync& hs, const types::JID& own);

// Store the secrets and tokens, each list in one batch; failures are logged.
void StoreHistoricalMessageSecrets(const Context& ctx, log::Logger& log, store::Device& device,
                                   const proto::HistorySync& hs);
// Store the push names one by one; failures are logged.
void StoreHistoricalPushNames(const Context& ctx, log::Logger& log, store::Device& device,
                              const proto::HistorySync& hs);

}  // namespace tessera
