/*
 * Builds the nodes that answer a received node or message, and turns a received receipt node into
 * event objects. The functions share no state and send nothing; the caller passes in what they
 * need and sends or dispatches what they return. parseReceipt ends with an error, a list of
 * receipts for separate users or a single receipt. Unreadable parts of a grouped receipt are only
 * logged, so an empty err does not mean that each user was read.
 */
#include "tessera/receiptnodes.hpp"

#include "tessera/errors.hpp"

namespace tessera {

binary::Node buildAck(const binary::Node& node) {
  binary::Attrs attrs;
  attrs["class"] = node.Tag;
  // An attribute the node lacks is left out of the ack, not sent empty. A receipt with id A, from
  // X and type "read" gives class "receipt", id A, to X and type "read".
  auto copy = [&](std::string_view key, std::string_view as) {
    if (auto it = node.Attrs.find(key); it != node.Attrs.end()) attrs[std::string(as)] = it->second;
  };
  copy("id", "id");
  copy("from", "to");
  copy("participant", "participant");
  if (auto it = node.Attrs.find("recipient"); it != node.Attrs.end()) {
    binary::Value recipient = it->second;
    if (node.Tag == "message") {
      // For a message, a recipient on the bot server is replaced by its counterpart in the bot
      // map; one without an entry there is echoed unchanged.
      if (const auto* jid = recipient.AsJID(); jid && jid->Server == types::BotServer) {
        const auto& bots = types::BotJIDMap();
        if (auto b = bots.find(*jid); b != bots.end()) recipient = b->second;
      }
    }
    attrs["recipient"] = std::move(recipient);
  }
  if (node.Tag != "message") copy("type", "type");
  return binary::Node{"ack", std::move(attrs), {}};
}

binary::Node buildMessageReceipt(const events::MessageInfo& info, bool sendActiveReceipts) {
  binary::Attrs attrs;
  attrs["id"] = info.ID;
  // Tested before sendActiveReceipts, so our own messages get "sender" whatever that setting is.
  // With active receipts on, a message from somebody else carries no type.
  if (info.IsFromMe) {
    attrs["type"] = "sender";
  } else if (!sendActiveReceipts) {
    attrs["type"] = "inactive";
  }
  attrs["to"] = info.Chat;
  // The group test comes first, so our own message in a group names its sender as participant and
  // not as recipient: chat G and sender S give to G, participant S and type "sender".
  if (info.IsGroup) {
    attrs["participant"] = info.Sender;
  } else if (info.IsFromMe) {
    attrs["recipient"] = info.Sender;
  } else {
    // One-to-one from somebody else: to the sending device itself.
    attrs["to"] = info.Sender;
  }
  return binary::Node{"receipt", std::move(attrs), {}};
}

ParsedReceipt parseReceipt(const binary::Node& node, const OwnIdentity& own, log::Logger& log) {
  ParsedReceipt out;
  auto src = parseMessageSource(node, false, own);
  if (src.err) {
    out.err = src.err;
    return out;
  }
  auto receipt = std::make_shared<events::Receipt>();
  static_cast<events::MessageSource&>(*receipt) = src.source;
  auto ag = node.AttrGetter();
  receipt->Timestamp = ag.UnixTime("t");
  receipt->Type = ag.OptionalString("type");
  receipt->MessageSender = ag.OptionalJIDOrEmpty("recipient");

  // A group receipt without a sender is the grouped form, where each "user" node names its own. It
  // returns before "id" is read, so it needs none. Two "participants" nodes with three and two
  // readable users give five receipts, each with its node's key as the only message ID.
  if (receipt->IsGroup && receipt->Sender.IsEmpty()) {
    auto participants = node.GetChildrenByTag("participants");
    if (participants.empty()) {
      out.err = NewElementMissingError("participants", "grouped receipt");
      return out;
    }
    for (const auto& p : participants) {
      auto pag = p.AttrGetter();
      const std::string key = pag.String("key");
      if (!pag.OK()) {
        log.Warnf("Failed to parse participants node in grouped receipt: {}", format_as(pag.Error()));
        continue;
      }
      for (const auto& child : p.GetChildren()) {
        if (child.Tag != "user") {
          log.Warnf("Unexpected node in grouped receipt participants: {}", child.XMLString());
          continue;
        }
        auto uag = child.AttrGetter();
        // Starts from the outer receipt to keep its chat and type, then takes the user's own time
        // and sender. If those cannot be read, only this copy is dropped.
        auto copy = std::make_shared<events::Receipt>(*receipt);
        copy->MessageIDs = {key};
        copy->Timestamp = uag.UnixTime("t");
        copy->Sender = uag.JID("jid");
        if (!uag.OK()) {
          log.Warnf("Failed to parse user node {} in grouped receipt: {}", child.XMLString(), format_as(uag.Error()));
          continue;
        }
        out.grouped.push_back(std::move(copy));
      }
    }
    return out;
  }

  const std::string id = ag.String("id");
  // The first look at ag on this path, so an error recorded while reading the earlier attributes
  // ends here too.
  if (!ag.OK()) {
    out.err = Error::WrapF(ag.Error(), "failed to parse read receipt attrs");
    return out;
  }
  receipt->MessageIDs.push_back(id);
  const auto& children = node.GetChildren();
  // The node's own id stays first and the listed ones follow: id A with items B and C gives A, B,
  // C. Repeated IDs are kept, and items without a string id are skipped silently. A list beside
  // other children is not read.
  if (children.size() == 1 && children[0].Tag == "list") {
    for (const auto& item : children[0].GetChildren()) {
      if (item.Tag != "item") continue;
      auto it = item.Attrs.find("id");
      if (it == item.Attrs.end()) continue;
      if (const auto* s = it->second.AsString()) receipt->MessageIDs.push_back(*s);
    }
  }
  out.receipt = std::move(receipt);
  return out;
}

}  // namespace tessera
