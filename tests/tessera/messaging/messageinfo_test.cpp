/*
 * Checks how incoming message and receipt nodes become structs, and how acks and receipts are
 * built in return. The source of a message, meaning its chat, sender and direction, is worked out
 * from the addresses in the node and the client's own identity. The parsers return a struct with
 * an error beside the result, so the tests look at the error first where they go on to read the
 * values. The builders are compared by their full set of attributes, which makes an extra
 * attribute fail as surely as a missing one.
 */
#include "tessera/messageinfo.hpp"

#include <gtest/gtest.h>

#include "tessera/errors.hpp"
#include "tessera/receiptnodes.hpp"
#include "tessera/test_jid.hpp"

namespace tessera {
namespace {

using binary::Node;
using types::JID;

using testing::jid;

// The client's identity in both address forms: a phone number JID with device 4, and a lid without
// a device.
OwnIdentity own() { return OwnIdentity{jid("628000:4@s.whatsapp.net"), jid("900000@lid")}; }

// Checks one table of nodes against the own identity. The own user is recognised under either
// address form and whatever the device: 628000:7 and 900000:2 both count as from me, though the
// identity holds 628000:4 and 900000.
TEST(MessageSource, AddressingCases) {
  struct Case {
    const char* name;
    binary::Attrs attrs;
    // In a one-to-one chat this is the other side without its device: 628111:3 gives 628111. For a
    // message from the own account it is the recipient if one is named, otherwise the own user.
    const char* chat;
    // Keeps the device number. In a group it comes from participant, not from the group's address.
    const char* sender;
    bool fromMe;
    bool group;
    // The sender's other address form, with the device copied from the sender: from 777:2 and
    // sender_pn 628111 comes 628111:2. The addressing mode picks which attribute counts, so the
    // sender_lid 999 in that same case is ignored. An empty string means that none is expected.
    const char* senderAlt;
    // Filled in the one case where an own device names a recipient, from peer_recipient_lid.
    const char* recipientAlt;
  } cases[] = {
      {"one-to-one from a contact device", {{"from", jid("628111:3@s.whatsapp.net")}},
       "628111@s.whatsapp.net", "628111:3@s.whatsapp.net", false, false, "", ""},
      {"lid addressing takes sender_pn, device copied from sender",
       {{"from", jid("777:2@lid")}, {"addressing_mode", "lid"}, {"sender_pn", jid("628111@s.whatsapp.net")},
        {"sender_lid", jid("999@lid")}},
       "777@lid", "777:2@lid", false, false, "628111:2@s.whatsapp.net", ""},
      {"default addressing takes sender_lid",
       {{"from", jid("628111:1@s.whatsapp.net")}, {"sender_pn", jid("1@s.whatsapp.net")},
        {"sender_lid", jid("777@lid")}},
       "628111@s.whatsapp.net", "628111:1@s.whatsapp.net", false, false, "777:1@lid", ""},
      {"own other device with recipient",
       {{"from", jid("628000:0@s.whatsapp.net")}, {"recipient", jid("628111@s.whatsapp.net")},
        {"peer_recipient_lid", jid("777@lid")}},
       "628111@s.whatsapp.net", "628000@s.whatsapp.net", true, false, "", "777@lid"},
      {"own other device without recipient", {{"from", jid("628000:7@s.whatsapp.net")}},
       "628000@s.whatsapp.net", "628000:7@s.whatsapp.net", true, false, "", ""},
      {"own lid user", {{"from", jid("900000:2@lid")}}, "900000@lid", "900000:2@lid", true, false, "", ""},
      {"group with participant",
       {{"from", jid("123-456@g.us")}, {"participant", jid("628111:3@s.whatsapp.net")},
        {"participant_lid", jid("777@lid")}},
       "123-456@g.us", "628111:3@s.whatsapp.net", false, true, "777:3@lid", ""},
      {"group message from own user",
       {{"from", jid("123-456@g.us")}, {"participant", jid("628000:0@s.whatsapp.net")}},
       "123-456@g.us", "628000@s.whatsapp.net", true, true, "", ""},
      {"newsletter", {{"from", jid("123@newsletter")}}, "123@newsletter", "123@newsletter", false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node{"message", c.attrs, {}};
    // The flag true makes participant mandatory in a group, as it is for messages.
    auto p = parseMessageSource(node, true, own());
    ASSERT_FALSE(p.err) << p.err.Message();
    EXPECT_EQ(p.source.Chat, jid(c.chat));
    EXPECT_EQ(p.source.Sender, jid(c.sender));
    EXPECT_EQ(p.source.IsFromMe, c.fromMe);
    EXPECT_EQ(p.source.IsGroup, c.group);
    // An empty expectation is compared with a default JID and is not put through the parser.
    EXPECT_EQ(p.source.SenderAlt, *c.senderAlt ? jid(c.senderAlt) : JID{});
    EXPECT_EQ(p.source.RecipientAlt, *c.recipientAlt ? jid(c.recipientAlt) : JID{});
  }
}

TEST(MessageSource, Errors) {
  Node group{"message", {{"from", jid("123-456@g.us")}}, {}};
  EXPECT_TRUE(parseMessageSource(group, true, own()).err) << "participant required for messages";
  EXPECT_FALSE(parseMessageSource(group, false, own()).err) << "optional for receipts";

  Node noFrom{"message", {{"id", "X"}}, {}};
  EXPECT_TRUE(parseMessageSource(noFrom, true, own()).err);

  Node ok{"message", {{"from", jid("628111@s.whatsapp.net")}}, {}};
  // The node itself is valid, so the empty identity is what causes the error.
  auto notLogged = parseMessageSource(ok, true, OwnIdentity{});
  EXPECT_TRUE(notLogged.err.Is(ErrNotLoggedIn));
}

TEST(MessageInfo, AttributesAndChildren) {
  auto log = log::Noop();
  Node node{"message",
            {{"from", jid("628111:3@s.whatsapp.net")},
             {"id", "ABC"},
             {"t", "1700000000"},
             {"notify", "Budi"},
             {"type", "text"},
             {"server_id", "12"},
             {"category", "peer"},
             {"edit", "1"}},
            binary::Value::Nodes{
                Node{"meta", {{"target_id", "T1"}, {"deprecated_lid_session", "true"}}, {}},
                Node{"multicast", {}, {}},
                Node{"enc", {{"v", "2"}, {"type", "msg"}, {"mediatype", "image"}}, {}},
                Node{"bot", {{"edit", "inner"}}, {}},  // missing required fields: logged only
            }};
  // The incomplete bot child must not fail the message as a whole.
  auto p = parseMessageInfo(node, own(), *log);
  ASSERT_FALSE(p.err) << p.err.Message();
  const auto& info = p.info;
  EXPECT_EQ(info.ID, "ABC");
  EXPECT_EQ(std::chrono::system_clock::to_time_t(info.Timestamp), 1700000000);
  EXPECT_EQ(info.PushName, "Budi");
  EXPECT_EQ(info.Type, "text");
  EXPECT_EQ(info.ServerID, 12);
  EXPECT_EQ(info.Category, "peer");
  // Two elements carry an attribute called edit: this one is from the message itself, while the
  // bot child's "inner" ends up in MsgBotInfo.
  EXPECT_EQ(info.Edit, "1");
  EXPECT_EQ(info.MsgMetaInfo.TargetID, "T1");
  // Compared as an optional, so an absent value would fail as well as a false one.
  EXPECT_EQ(info.MsgMetaInfo.DeprecatedLIDSession, std::optional<bool>(true));
  // The multicast child has no content or attributes; its presence is enough.
  EXPECT_TRUE(info.Multicast);
  EXPECT_EQ(info.MediaType, "image");
  // The value is kept even though the rest of the bot element could not be read.
  EXPECT_EQ(info.MsgBotInfo.EditType, "inner");

  // Both attributes are required. Each round erases one from a fresh copy, so the other is still
  // there and cannot be the cause.
  for (const char* missing : {"id", "t"}) {
    Node bad = node;
    bad.Attrs.erase(missing);
    EXPECT_TRUE(parseMessageInfo(bad, own(), *log).err) << missing;
  }
  Node badT = node;
  // A time that is present but not a number is an error too, not a zero time.
  badT.Attrs["t"] = "soon";
  EXPECT_TRUE(parseMessageInfo(badT, own(), *log).err);
}

TEST(AckAndReceiptNodes, AckCopiesAttributes) {
  Node msg{"message",
           {{"from", jid("628111:3@s.whatsapp.net")}, {"id", "X1"}, {"type", "text"}, {"t", "5"}},
           {}};
  Node ack = buildAck(msg);
  EXPECT_EQ(ack.Tag, "ack");
  // The tag becomes class and from becomes to. The type is dropped for a message, and t is not
  // carried over.
  EXPECT_EQ(ack.Attrs, (binary::Attrs{{"class", "message"}, {"id", "X1"}, {"to", jid("628111:3@s.whatsapp.net")}}));

  Node receipt{"receipt",
               {{"from", jid("123-456@g.us")},
                {"id", "X2"},
                {"type", "read"},
                {"participant", jid("628111@s.whatsapp.net")},
                {"recipient", jid("628000@s.whatsapp.net")}},
               {}};
  // Unlike a message, a receipt has its type repeated in the ack, along with participant and
  // recipient.
  EXPECT_EQ(buildAck(receipt).Attrs, (binary::Attrs{{"class", "receipt"},
                                                     {"id", "X2"},
                                                     {"to", jid("123-456@g.us")},
                                                     {"type", "read"},
                                                     {"participant", jid("628111@s.whatsapp.net")},
                                                     {"recipient", jid("628000@s.whatsapp.net")}}));
  Node delivery{"receipt", {{"from", jid("628111@s.whatsapp.net")}, {"id", "X3"}}, {}};
  // A receipt without a type gives an ack without one, not an empty attribute.
  EXPECT_EQ(buildAck(delivery).Attrs.count("type"), 0u);
}

// Walks through the kinds of receipt, each starting from a copy of the same direct message. The
// flag decides whether a plain receipt is marked "inactive" (false) or has no type at all (true).
TEST(AckAndReceiptNodes, MessageReceiptByKind) {
  events::MessageInfo dm;
  dm.ID = "M1";
  dm.Chat = jid("628111@s.whatsapp.net");
  dm.Sender = jid("628111:3@s.whatsapp.net");
  EXPECT_EQ(buildMessageReceipt(dm, false).Attrs,
            (binary::Attrs{{"id", "M1"}, {"type", "inactive"}, {"to", jid("628111:3@s.whatsapp.net")}}));
  EXPECT_EQ(buildMessageReceipt(dm, true).Attrs,
            (binary::Attrs{{"id", "M1"}, {"to", jid("628111:3@s.whatsapp.net")}}));

  // For an own message the chat becomes the addressee, the sending device moves to recipient, and
  // the type is "sender".
  events::MessageInfo mine = dm;
  mine.IsFromMe = true;
  mine.Sender = jid("628000:0@s.whatsapp.net");
  EXPECT_EQ(buildMessageReceipt(mine, false).Attrs, (binary::Attrs{{"id", "M1"},
                                                                   {"type", "sender"},
                                                                   {"to", jid("628111@s.whatsapp.net")},
                                                                   {"recipient", jid("628000:0@s.whatsapp.net")}}));

  // Copied from dm and not from mine, so IsFromMe stays unset. The receipt goes to the group and
  // names the sending device as participant.
  events::MessageInfo group = dm;
  group.IsGroup = true;
  group.Chat = jid("123-456@g.us");
  EXPECT_EQ(buildMessageReceipt(group, false).Attrs, (binary::Attrs{{"id", "M1"},
                                                                    {"type", "inactive"},
                                                                    {"to", jid("123-456@g.us")},
                                                                    {"participant", jid("628111:3@s.whatsapp.net")}}));
}

// A parsed receipt comes back in one of three ways: as a single receipt, as a list of grouped
// receipts, or as an error. The cases cover each in turn.
TEST(ParseReceipt, ListGroupedAndErrors) {
  auto log = log::Noop();
  Node read{"receipt",
            {{"from", jid("628111:2@s.whatsapp.net")}, {"id", "A"}, {"t", "10"}, {"type", "read"}},
            binary::Value::Nodes{Node{"list", {},
                                      binary::Value::Nodes{Node{"item", {{"id", "B"}}, {}},
                                                           Node{"item", {{"id", "C"}}, {}}}}}};
  auto r = parseReceipt(read, own(), *log);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.receipt);
  // The receipt's own id comes first, then the ids of the list items in their order.
  EXPECT_EQ(r.receipt->MessageIDs, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(r.receipt->Type, "read");

  Node delivered{"receipt", {{"from", jid("628111@s.whatsapp.net")}, {"id", "D"}, {"t", "10"}}, {}};
  auto d = parseReceipt(delivered, own(), *log);
  ASSERT_TRUE(d.receipt);
  // A missing type is read as an empty string and is not an error.
  EXPECT_EQ(d.receipt->Type, "");
  EXPECT_EQ(d.receipt->MessageIDs, std::vector<std::string>{"D"});

  // A group receipt that names no participant has to list them in a participants child; without it
  // there is nobody to credit the receipt to.
  Node groupNoParticipants{"receipt", {{"from", jid("123-456@g.us")}, {"id", "E"}, {"t", "10"}}, {}};
  auto g = parseReceipt(groupNoParticipants, own(), *log);
  EXPECT_FALSE(g.receipt);
  ASSERT_TRUE(g.err);
  // The typed error is checked for null before its Tag is read.
  ASSERT_NE(g.err.As<ElementMissingError>(), nullptr);
  EXPECT_EQ(g.err.As<ElementMissingError>()->Tag, "participants");

  Node grouped{"receipt",
               {{"from", jid("123-456@g.us")}, {"id", "E"}, {"t", "10"}},
               binary::Value::Nodes{Node{"participants",
                                         {{"key", "K"}},
                                         binary::Value::Nodes{
                                             Node{"user", {{"jid", jid("628111@s.whatsapp.net")}, {"t", "11"}}, {}},
                                             Node{"user", {{"t", "12"}}, {}},  // no jid: skipped
                                             Node{"user", {{"jid", jid("628222@s.whatsapp.net")}, {"t", "13"}}, {}},
                                         }}}};
  auto gr = parseReceipt(grouped, own(), *log);
  EXPECT_FALSE(gr.err);
  EXPECT_FALSE(gr.receipt);
  // Three users are listed, but the one without a jid is dropped, so index 1 is the third of them.
  ASSERT_EQ(gr.grouped.size(), 2u);
  EXPECT_EQ(gr.grouped[1]->Sender, jid("628222@s.whatsapp.net"));
  // The message id is the key of the participants element, not the id "E" of the receipt around
  // it.
  EXPECT_EQ(gr.grouped[1]->MessageIDs, std::vector<std::string>{"K"});
  // The time is the user's own 13, not the receipt's 10.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(gr.grouped[1]->Timestamp), 13);

  Node noID{"receipt", {{"from", jid("628111@s.whatsapp.net")}, {"t", "10"}}, {}};
  auto n = parseReceipt(noID, own(), *log);
  ASSERT_TRUE(n.err);
  // The wording speaks of a read receipt although this node has no type. Only the prefix is
  // compared, which leaves the detail after it free to change.
  EXPECT_EQ(n.err.Message().rfind("failed to parse read receipt attrs: ", 0), 0u) << n.err.Message();
}

}  // namespace
}  // namespace tessera
