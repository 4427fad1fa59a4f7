/*
 * Turns the attributes and children of an incoming node into a message source (chat, sender,
 * alternate addresses) and the message's metadata. parseMessageInfo runs parseMessageSource first
 * and stops on its error, then reads the message attributes, then the children. The node's
 * attributes are read as a group before the error is checked, so one problem does not hide the
 * next. Errors there are returned, while errors in bot and meta children are logged and parsing
 * goes on.
 */
#include "tessera/messageinfo.hpp"

#include "tessera/errors.hpp"

namespace tessera {

namespace {

// Compares the user part only, so the account's other devices match too. An empty user never
// matches, which keeps a missing sender from equalling an unset LID.
bool isOwnUser(const types::JID& jid, const OwnIdentity& own) {
  if (jid.User.empty()) return false;
  if (own.ID && jid.User == own.ID->User) return true;
  return !own.LID.User.empty() && jid.User == own.LID.User;
}

}  // namespace

ParsedSource parseMessageSource(const binary::Node& node, bool requireParticipant, const OwnIdentity& own) {
  ParsedSource out;
  auto& src = out.source;
  if (!own.ID) {
    out.err = ErrNotLoggedIn;
    return out;
  }
  auto ag = node.AttrGetter();
  const types::JID from = ag.JID("from");
  src.AddressingMode = ag.OptionalString("addressing_mode");
  // The alternate address is of the other kind: "lid" mode reads the _pn attributes, while any
  // other mode, or none, reads the _lid ones.
  const bool lidMode = src.AddressingMode == "lid";
  const char* participantAlt = lidMode ? "participant_pn" : "participant_lid";
  const char* recipientAlt = lidMode ? "peer_recipient_pn" : "peer_recipient_lid";
  const char* senderAlt = lidMode ? "sender_pn" : "sender_lid";

  // Tested before the own-user case because from is the chat here; the sender is in participant,
  // so IsFromMe depends on that. Broadcasts count as groups too.
  if (from.Server == types::GroupServer || from.Server == types::BroadcastServer) {
    src.IsGroup = true;
    src.Chat = from;
    src.Sender = requireParticipant ? ag.JID("participant") : ag.OptionalJIDOrEmpty("participant");
    src.SenderAlt = ag.OptionalJIDOrEmpty(participantAlt);
    src.IsFromMe = isOwnUser(src.Sender, own);
    if (from.Server == types::BroadcastServer) src.BroadcastListOwner = ag.OptionalJIDOrEmpty("recipient");
  } else if (from.Server == types::NewsletterServer) {
    src.Chat = from;
    src.Sender = from;
  } else if (isOwnUser(from, own)) {
    src.IsFromMe = true;
    src.Sender = from;
    src.RecipientAlt = ag.OptionalJIDOrEmpty(recipientAlt);
    auto recipient = ag.OptionalJID("recipient");
    // Sent by the account itself, so from cannot name the chat unless no recipient is given.
    src.Chat = recipient ? *recipient : from.ToNonAD();
  } else if (from.IsBot()) {
    src.Sender = from;
    auto [meta, ok] = node.GetOptionalChildByTag("meta");
    std::optional<types::JID> target;
    if (ok) target = meta.AttrGetter().OptionalJID("target_chat_jid");
    src.Chat = target ? target->ToNonAD() : from;
  } else {
    src.Chat = from.ToNonAD();
    src.Sender = from;
    src.SenderAlt = ag.OptionalJIDOrEmpty(senderAlt);
  }
  // An alternate address without a device takes the sender's: with Sender on device 5, an
  // alternate on device 0 becomes device 5.
  if (!src.SenderAlt.IsEmpty() && src.SenderAlt.Device == 0) src.SenderAlt.Device = src.Sender.Device;
  out.err = ag.Error();
  return out;
}

ParsedInfo parseMessageInfo(const binary::Node& node, const OwnIdentity& own, log::Logger& log) {
  ParsedInfo out;
  auto parsed = parseMessageSource(node, true, own);
  // Moved before the error check, so a failed parse still hands back what was read.
  static_cast<events::MessageSource&>(out.info) = std::move(parsed.source);
  if (parsed.err) {
    out.err = parsed.err;
    return out;
  }
  auto& info = out.info;
  auto ag = node.AttrGetter();
  info.ID = ag.String("id");
  info.ServerID = ag.OptionalInt("server_id");
  info.Timestamp = ag.UnixTime("t");
  info.PushName = ag.OptionalString("notify");
  info.Category = ag.OptionalString("category");
  info.Type = ag.OptionalString("type");
  info.Edit = ag.OptionalString("edit");
  if (auto err = ag.Error()) {
    out.err = err;
    return out;
  }
  for (const auto& child : node.GetChildren()) {
    if (child.Tag == "bot") {
      auto bag = child.AttrGetter();
      info.MsgBotInfo.EditType = bag.String("edit");
      // Only these two edit types need a target; for others its absence is no error.
      if (info.MsgBotInfo.EditType == "inner" || info.MsgBotInfo.EditType == "last") {
        info.MsgBotInfo.EditTargetID = bag.String("edit_target_id");
        info.MsgBotInfo.EditSenderTimestampMS = bag.UnixMilli("sender_timestamp_ms");
      }
      if (auto err = bag.Error()) log.Warnf("Failed to parse <bot> node in {}: {}", info.ID, format_as(err));
    } else if (child.Tag == "meta") {
      auto mag = child.AttrGetter();
      info.MsgMetaInfo.TargetID = mag.OptionalString("target_id");
      info.MsgMetaInfo.TargetSender = mag.OptionalJIDOrEmpty("target_sender_jid");
      auto [lidSession, present] = mag.GetBool("deprecated_lid_session", false);
      if (present) info.MsgMetaInfo.DeprecatedLIDSession = lidSession;
      info.MsgMetaInfo.ThreadMessageID = mag.OptionalString("thread_msg_id");
      info.MsgMetaInfo.ThreadMessageSenderJID = mag.OptionalJIDOrEmpty("thread_msg_sender_jid");
      if (auto err = mag.Error()) log.Warnf("Failed to parse <meta> node in {}: {}", info.ID, format_as(err));
    } else if (child.Tag == "verified_name") {
      // The certificate is kept as received; reading its details needs the
      // business certificate schema, which this client does not carry.
      if (const auto* bytes = child.Content.AsBytes()) {
        events::VerifiedName vn;
        vn.Certificate.assign(bytes->begin(), bytes->end());
        info.VerifiedName = std::move(vn);
      } else {
        log.Warnf("Failed to parse verified_name node in {}: {}", info.ID, "content is not bytes");
      }
    } else if (child.Tag == "multicast") {
      info.Multicast = true;
    } else if (child.Tag == "trace" || child.Tag == "franking") {
      // nothing to read
    } else if (auto mt = child.AttrGetter().GetString("mediatype", false); mt.second) {
      info.MediaType = mt.first;
    }
  }
  return out;
}

}  // namespace tessera
