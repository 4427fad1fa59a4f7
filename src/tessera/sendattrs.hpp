#pragma once
// Message ids and the node attributes derived from a message's content.
#include <map>
#include <optional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "tessera/proto/message.pb.h"
#include "tessera/types/jid.hpp"

namespace tessera {

// "3EB0" and 18 upper-case hex digits of SHA-256 over the time, the own
// user (when logged in) and 16 random bytes.
std::string GenerateMessageID(const std::optional<types::JID>& ownID);
// An id of the same form, fixed by parts (SHA-256 over them, each followed
// by a zero byte): the same parts always give the same id.
std::string DeriveMessageID(std::initializer_list<std::string_view> parts);

std::string getTypeFromMessage(const proto::Message& msg);
std::string getMediaTypeFromMessage(const proto::Message& msg);
std::string getEditAttribute(const proto::Message& msg);
std::string getButtonTypeFromMessage(const proto::Message& msg);
std::map<std::string, std::string> getButtonAttributes(const proto::Message& msg);

}  // namespace tessera
