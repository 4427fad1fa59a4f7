#pragma once
// The acknowledgement and receipt nodes the client sends, and the reading of
// receipts that peers send.
#include <memory>
#include <optional>
#include <vector>

#include "tessera/binary/node.hpp"
#include "tessera/messageinfo.hpp"
#include "tessera/types/events/events.hpp"
#include "tessera/util/log/log.hpp"

namespace tessera {

// "ack" for a received node: class = its tag; id, from, participant and
// recipient copied; type echoed except for messages.
binary::Node buildAck(const binary::Node& node);
// The delivery receipt for a handled message.
binary::Node buildMessageReceipt(const events::MessageInfo& info, bool sendActiveReceipts);

struct ParsedReceipt {
  // The receipt, unless the node was a grouped receipt or unreadable.
  std::shared_ptr<events::Receipt> receipt;
  // One receipt per readable "user" of a grouped receipt.
  std::vector<std::shared_ptr<events::Receipt>> grouped;
  Error err;
};
ParsedReceipt parseReceipt(const binary::Node& node, const OwnIdentity& own, log::Logger& log);

}  // namespace tessera
