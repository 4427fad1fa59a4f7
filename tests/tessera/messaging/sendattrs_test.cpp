/*
 * Checks the values derived for an outgoing message, its id and its type, media, edit and button
 * attributes, and the cache that finds a recent message again by recipient and id. The attribute
 * tests build protobuf messages in memory and compare the returned strings, so no client, server
 * or store takes part. Each test sets up its own data, and they can run in any order.
 */
#include "tessera/sendattrs.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "tessera/recentmessages.hpp"

namespace tessera {
namespace {

TEST(MessageID, ShapeAndUniqueness) {
  auto own = types::ParseJID("628000:4@s.whatsapp.net");
  ASSERT_TRUE(own.ok());
  const std::string a = GenerateMessageID(*own);
  const std::string b = GenerateMessageID(*own);
  // Without an own JID the id must still have the same shape: 4 characters of prefix and 18
  // uppercase hex digits, 22 in all.
  const std::string c = GenerateMessageID(std::nullopt);
  for (const auto& id : {a, b, c}) {
    ASSERT_EQ(id.size(), 22u);
    EXPECT_EQ(id.substr(0, 4), "3EB0");
    for (char ch : id.substr(4)) EXPECT_TRUE(std::isdigit(ch) || (ch >= 'A' && ch <= 'F')) << id;
  }
  EXPECT_NE(a, b);
}

TEST(MessageAttributes, TypeMediaEditTable) {
  struct Case {
    const char* name;
    // Fills an empty message. In protobuf a mutable_ call alone marks a submessage as present,
    // which is how the cases with empty wrappers and removed reactions work.
    std::function<void(proto::Message&)> fill;
    const char* type;
    const char* media;
    const char* edit;
  } cases[] = {
      {"plain text", [](auto& m) { m.set_conversation("hi"); }, "text", "", ""},
      {"extended text without title", [](auto& m) { m.mutable_extendedtextmessage()->set_text("x"); }, "text", "",
       ""},
      {"link preview", [](auto& m) { m.mutable_extendedtextmessage()->set_title("t"); }, "media", "url", ""},
      {"voice note", [](auto& m) { m.mutable_audiomessage()->set_ptt(true); }, "media", "ptt", ""},
      {"gif", [](auto& m) { m.mutable_videomessage()->set_gifplayback(true); }, "media", "gif", ""},
      {"image inside view-once", [](auto& m) { m.mutable_viewoncemessage()->mutable_message()->mutable_imagemessage(); },
       "media", "image", ""},
      {"empty wrapper reads as text", [](auto& m) { m.mutable_ephemeralmessage(); }, "text", "", ""},
      {"reaction with text", [](auto& m) { m.mutable_reactionmessage()->set_text("👍"); }, "reaction", "", ""},
      {"reaction removed", [](auto& m) { m.mutable_reactionmessage(); }, "reaction", "", "7"},
      {"poll vote", [](auto& m) { m.mutable_pollupdatemessage(); }, "poll", "", ""},
      {"revoke own", [](auto& m) {
         auto* pm = m.mutable_protocolmessage();
         pm->set_type(proto::ProtocolMessage::REVOKE);
         // The key's fromme decides the edit value of a revoke: true gives "7" here, false gives
         // "8" in the next case.
         pm->mutable_key()->set_fromme(true);
       }, "text", "", "7"},
      {"revoke other", [](auto& m) {
         auto* pm = m.mutable_protocolmessage();
         pm->set_type(proto::ProtocolMessage::REVOKE);
         pm->mutable_key()->set_fromme(false);
       }, "text", "", "8"},
      {"edit", [](auto& m) {
         auto* pm = m.mutable_protocolmessage();
         pm->set_type(proto::ProtocolMessage::MESSAGE_EDIT);
         // Makes the key present while leaving its fields unset.
         pm->mutable_key();
         pm->mutable_editedmessage()->set_conversation("new");
       }, "text", "", "1"},
      {"edited wrapper applies the rule inside", [](auto& m) {
         // The protocol message sits one level down, so "1" comes out only if the lookup descends
         // into the wrapper.
         auto* pm = m.mutable_editedmessage()->mutable_message()->mutable_protocolmessage();
         pm->set_type(proto::ProtocolMessage::MESSAGE_EDIT);
         pm->mutable_key();
         pm->mutable_editedmessage();
       }, "text", "", "1"},
      {"keep undone for all", [](auto& m) {
         auto* k = m.mutable_keepinchatmessage();
         k->mutable_key()->set_fromme(true);
         k->set_keeptype(proto::UNDO_KEEP_FOR_ALL);
       }, "text", "", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh message for each case, since a field left from the previous one could change the
    // result.
    proto::Message m;
    c.fill(m);
    EXPECT_EQ(getTypeFromMessage(m), c.type);
    EXPECT_EQ(getMediaTypeFromMessage(m), c.media);
    EXPECT_EQ(getEditAttribute(m), c.edit);
  }
}

TEST(MessageAttributes, Buttons) {
  proto::Message list;
  // The list is wrapped in a view-once message, so both button functions have to look inside it.
  list.mutable_viewoncemessage()->mutable_message()->mutable_listmessage()->set_listtype(
      proto::ListMessage::SINGLE_SELECT);
  EXPECT_EQ(getButtonTypeFromMessage(list), "list");
  EXPECT_EQ(getButtonAttributes(list), (std::map<std::string, std::string>{{"v", "2"}, {"type", "single_select"}}));

  proto::Message text;
  text.set_conversation("x");
  EXPECT_EQ(getButtonTypeFromMessage(text), "");
  EXPECT_TRUE(getButtonAttributes(text).empty());
}

TEST(RecentMessages, KeepsTheLast256) {
  RecentMessages ring;
  const auto to = types::NewJID("628111", types::DefaultUserServer);
  const auto other = types::NewJID("628222", types::DefaultUserServer);
  auto msg = [](int i) {
    auto m = std::make_shared<proto::Message>();
    m->set_conversation(std::to_string(i));
    return m;
  };
  // Fills the ring exactly, id0 to id255, so nothing may be evicted yet.
  for (int i = 0; i < 256; ++i) ring.Add(to, "id" + std::to_string(i), msg(i));
  ASSERT_NE(ring.Get(to, "id0"), nullptr);
  EXPECT_EQ(ring.Get(other, "id0"), nullptr) << "keyed by recipient too";
  ring.Add(to, "id256", msg(256));
  EXPECT_EQ(ring.Get(to, "id0"), nullptr) << "the 257th evicts the first";
  // One addition costs one entry: id0 is gone, id1 stays.
  ASSERT_NE(ring.Get(to, "id1"), nullptr);
  EXPECT_EQ(ring.Get(to, "id256")->conversation(), "256");
}

}  // namespace
}  // namespace tessera
