/*
 * Builds message ids and reads, from a message's protobuf content, the strings that describe it on
 * the outgoing node. Both id functions hash their input with SHA-256 and keep the first 9 bytes,
 * so an id is 22 characters long; only one of them mixes in random bytes. The content functions go
 * through has_ checks in a fixed order where the first match wins, and look inside wrapper
 * messages by calling themselves on the inner one. No state is shared, but the type is partly
 * derived from the media type, so a new media kind changes both.
 */
#include "tessera/sendattrs.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace tessera {

std::string GenerateMessageID(const std::optional<types::JID>& ownID) {
  std::vector<uint8_t> buf;
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Highest byte first, so the hashed bytes do not depend on the host's byte order.
  for (int i = 7; i >= 0; --i) buf.push_back(static_cast<uint8_t>(now >> (8 * i)));
  if (ownID) {
    buf.insert(buf.end(), ownID->User.begin(), ownID->User.end());
    buf.push_back('@');
    buf.insert(buf.end(), types::LegacyUserServer.begin(), types::LegacyUserServer.end());
  }
  uint8_t rnd[16];
  // Two ids made in the same second differ only through these bytes, so a failing generator ends
  // the process instead of letting ids repeat.
  if (RAND_bytes(rnd, sizeof rnd) != 1) std::abort();
  buf.insert(buf.end(), rnd, rnd + sizeof rnd);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(buf.data(), buf.size(), digest);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id = "3EB0";
  // Nine digest bytes at two digits each give the 18 digits, high half first: 0x3E becomes "3E".
  for (int i = 0; i < 9; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 15];
  }
  return id;
}

std::string DeriveMessageID(std::initializer_list<std::string_view> parts) {
  std::string buf;
  for (std::string_view p : parts) {
    buf.append(p);
    // The closing zero byte keeps the borders between parts in the hash: {"ab", "c"} and {"a",
    // "bc"} give different input. This holds as long as no part contains a zero byte itself.
    buf.push_back('\0');
  }
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(buf.data()), buf.size(), digest);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id = "3EB0";
  for (int i = 0; i < 9; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 15];
  }
  return id;
}

namespace {

// The inner message of the first wrapper set, for the type and media rules.
const proto::Message* unwrapForType(const proto::Message& msg) {
  // Array order decides when several wrappers are set. The result points into msg and must not be
  // used after msg is gone.
  const proto::FutureProofMessage* wrappers[] = {
      msg.has_viewoncemessage() ? &msg.viewoncemessage() : nullptr,
      msg.has_viewoncemessagev2() ? &msg.viewoncemessagev2() : nullptr,
      msg.has_viewoncemessagev2extension() ? &msg.viewoncemessagev2extension() : nullptr,
      msg.has_lottiestickermessage() ? &msg.lottiestickermessage() : nullptr,
      msg.has_ephemeralmessage() ? &msg.ephemeralmessage() : nullptr,
      msg.has_documentwithcaptionmessage() ? &msg.documentwithcaptionmessage() : nullptr,
  };
  for (const auto* w : wrappers) {
    if (w) return &w->message();  // a missing inner message reads as empty
  }
  return nullptr;
}

// Knows fewer wrappers than unwrapForType: a list inside a documentwithcaptionmessage is seen by
// the media rules but not by the button rules. Null means that msg itself is to be read.
const proto::Message* unwrapForButtons(const proto::Message& msg) {
  if (msg.has_viewoncemessage()) return &msg.viewoncemessage().message();
  if (msg.has_viewoncemessagev2()) return &msg.viewoncemessagev2().message();
  if (msg.has_ephemeralmessage()) return &msg.ephemeralmessage().message();
  return nullptr;
}

}  // namespace

// An empty result means that no media kind matched, which getTypeFromMessage relies on. An
// extended text without a title is not a "url" and goes on to the later checks.
std::string getMediaTypeFromMessage(const proto::Message& msg) {
  if (const auto* inner = unwrapForType(msg)) return getMediaTypeFromMessage(*inner);
  if (msg.has_extendedtextmessage() && msg.extendedtextmessage().has_title()) return "url";
  if (msg.has_imagemessage()) return "image";
  if (msg.has_stickermessage()) return "sticker";
  if (msg.has_documentmessage()) return "document";
  if (msg.has_audiomessage()) return msg.audiomessage().ptt() ? "ptt" : "audio";
  if (msg.has_videomessage()) return msg.videomessage().gifplayback() ? "gif" : "video";
  if (msg.has_contactmessage()) return "vcard";
  if (msg.has_contactsarraymessage()) return "contact_array";
  if (msg.has_listmessage()) return "list";
  if (msg.has_listresponsemessage()) return "list_response";
  if (msg.has_buttonsresponsemessage()) return "buttons_response";
  if (msg.has_ordermessage()) return "order";
  if (msg.has_productmessage()) return "product";
  if (msg.has_interactiveresponsemessage()) return "native_flow_response";
  return "";
}

// Reactions and polls are tested before media, so they win when both are set. An image inside an
// ephemeralmessage is unwrapped first, is "image" to the media rules and so becomes "media" here.
std::string getTypeFromMessage(const proto::Message& msg) {
  if (const auto* inner = unwrapForType(msg)) return getTypeFromMessage(*inner);
  if (msg.has_reactionmessage() || msg.has_encreactionmessage()) return "reaction";
  if (msg.has_pollcreationmessage() || msg.has_pollupdatemessage()) return "poll";
  if (!getMediaTypeFromMessage(msg).empty()) return "media";
  return "text";
}

std::string getEditAttribute(const proto::Message& msg) {
  if (msg.has_editedmessage() && msg.editedmessage().has_message()) {
    return getEditAttribute(msg.editedmessage().message());
  }
  // A protocol message with a key is decided in this block alone, even when the answer is empty;
  // without a key the checks below still run.
  if (msg.has_protocolmessage() && msg.protocolmessage().has_key()) {
    const auto& pm = msg.protocolmessage();
    if (pm.type() == proto::ProtocolMessage::REVOKE) return pm.key().fromme() ? "7" : "8";
    if (pm.type() == proto::ProtocolMessage::MESSAGE_EDIT && pm.has_editedmessage()) return "1";
    return "";
  }
  // An unset text reads as empty in protobuf, so it gives "7" as well.
  if (msg.has_reactionmessage() && msg.reactionmessage().text().empty()) return "7";
  if (msg.has_keepinchatmessage() && msg.keepinchatmessage().key().fromme() &&
      msg.keepinchatmessage().keeptype() == proto::UNDO_KEEP_FOR_ALL) {
    return "7";
  }
  return "";
}

std::string getButtonTypeFromMessage(const proto::Message& msg) {
  if (const auto* inner = unwrapForButtons(msg)) return getButtonTypeFromMessage(*inner);
  if (msg.has_buttonsmessage()) return "buttons";
  if (msg.has_buttonsresponsemessage()) return "buttons_response";
  if (msg.has_listmessage()) return "list";
  if (msg.has_listresponsemessage()) return "list_response";
  if (msg.has_interactiveresponsemessage()) return "interactive_response";
  return "";
}

std::map<std::string, std::string> getButtonAttributes(const proto::Message& msg) {
  if (const auto* inner = unwrapForButtons(msg)) return getButtonAttributes(*inner);
  // A template message yields no attributes even if a list is set beside it.
  if (msg.has_templatemessage() || !msg.has_listmessage()) return {};
  std::string type = proto::ListMessage::ListType_Name(msg.listmessage().listtype());
  // The unsigned char parameter matters: std::tolower is undefined for negative char values.
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return {{"v", "2"}, {"type", type}};
}

}  // namespace tessera
