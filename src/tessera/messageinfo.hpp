#pragma once
// Reading who sent a message or receipt, and the message's metadata, from
// the attributes and children of the incoming node.
#include <optional>

#include "tessera/binary/node.hpp"
#include "tessera/types/events/message_info.hpp"
#include "tessera/types/jid.hpp"
#include "tessera/util/log/log.hpp"

namespace tessera {

// The account's own addresses, as the store knows them.
struct OwnIdentity {
  std::optional<types::JID> ID;  // absent: not logged in
  types::JID LID;
};

// The record is filled as far as the attributes allow; a non-empty error
// lists every attribute problem (or is ErrNotLoggedIn).
struct ParsedSource {
  events::MessageSource source;
  Error err;
};
ParsedSource parseMessageSource(const binary::Node& node, bool requireParticipant, const OwnIdentity& own);

struct ParsedInfo {
  events::MessageInfo info;
  Error err;
};
// The source with the participant required, the message attributes and the
// metadata children. Problems in optional children are only logged.
ParsedInfo parseMessageInfo(const binary::Node& node, const OwnIdentity& own, log::Logger& log);

}  // namespace tessera
