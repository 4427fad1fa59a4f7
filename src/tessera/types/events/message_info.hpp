#pragma once
// Where a message or receipt comes from, and the metadata of one received
// message.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessera/types/jid.hpp"

namespace tessera::events {

struct MessageSource {
  types::JID Chat;
  types::JID Sender;
  bool IsFromMe = false;
  bool IsGroup = false;
  // "lid" when the group addresses members by linked identity.
  std::string AddressingMode;
  types::JID SenderAlt;
  types::JID RecipientAlt;
  types::JID BroadcastListOwner;

  // The chat alone when the sender is the chat, else "sender in chat".
  std::string SourceString() const;
};

// The "edit" attribute of a message: empty for a normal one.
using EditAttribute = std::string;

struct MsgBotInfo {
  std::string EditType;
  std::string EditTargetID;
  std::chrono::system_clock::time_point EditSenderTimestampMS;
};

struct MsgMetaInfo {
  std::string TargetID;
  types::JID TargetSender;
  std::optional<bool> DeprecatedLIDSession;
  std::string ThreadMessageID;
  types::JID ThreadMessageSenderJID;
};

// A verified business sender: the certificate as received and the details
// read from it.
struct VerifiedName {
  std::vector<uint8_t> Certificate;
  std::string Name;
  uint64_t Serial = 0;
  std::string Issuer;
};

struct DeviceSentMeta {
  std::string DestinationJID;
  std::string Phash;
};

struct MessageInfo : MessageSource {
  std::string ID;
  int64_t ServerID = 0;
  std::string Type;
  std::string PushName;
  std::chrono::system_clock::time_point Timestamp;
  std::string Category;
  bool Multicast = false;
  std::string MediaType;
  EditAttribute Edit;
  struct MsgBotInfo MsgBotInfo;
  struct MsgMetaInfo MsgMetaInfo;
  std::optional<struct VerifiedName> VerifiedName;
  std::optional<struct DeviceSentMeta> DeviceSentMeta;
};

using ReceiptType = std::string;
inline const ReceiptType ReceiptTypeDelivered = "";
inline const ReceiptType ReceiptTypeRead = "read";
inline const ReceiptType ReceiptTypePlayed = "played";
inline const ReceiptType ReceiptTypeReadSelf = "read-self";

}  // namespace tessera::events
