/*
 * Checks the event types that carry incoming messages and connection changes. The UnwrapRaw tests
 * build a raw protobuf message inside one or more wrappers, call UnwrapRaw on an event holding it,
 * and look at the inner message and at the flags that record which wrappers were removed. The rest
 * pin down the wire form of a text message, the readable texts of message sources, failures and
 * bans, and the typed cast from a general event pointer.
 */
#include "tessera/types/events/events.hpp"

#include <gtest/gtest.h>

namespace tessera::events {
namespace {

using types::JID;

std::shared_ptr<proto::Message> textMessage(const std::string& text) {
  auto m = std::make_shared<proto::Message>();
  m->set_conversation(text);
  return m;
}

TEST(UnwrapRaw, PeelsNestedWrappersAndSetsTheirFlags) {
  // ephemeral( edited( "new text" ) )
  auto raw = std::make_shared<proto::Message>();
  // Each mutable_ call creates the level it names, so this one chain builds both wrappers around
  // the text.
  raw->mutable_ephemeralmessage()->mutable_message()->mutable_editedmessage()->mutable_message()->set_conversation(
      "new text");
  Message evt;
  evt.RawMessage = raw;
  evt.UnwrapRaw();
  ASSERT_TRUE(evt.Message);
  EXPECT_EQ(evt.Message->conversation(), "new text");
  EXPECT_TRUE(evt.IsEphemeral);
  EXPECT_TRUE(evt.IsEdit);
  EXPECT_FALSE(evt.IsViewOnce);
  EXPECT_FALSE(evt.IsDocumentWithCaption);
  // Compares pointers: unwrapping sets Message but must not replace or change what RawMessage
  // points to.
  EXPECT_EQ(evt.RawMessage, raw) << "the raw message stays as decrypted";
}

TEST(UnwrapRaw, DeviceSentAndViewOnceForms) {
  struct Case {
    const char* name;
    std::function<proto::Message*(proto::Message&)> wrap;  // gives the inner message to fill
    // The view once flags build on each other: v2 also sets the plain flag, and the v2 extension
    // sets all three. Code that only asks whether a message is view once can therefore test
    // IsViewOnce alone.
    bool viewOnce, v2, v2ext, lottie, doc;
  };
  std::vector<Case> cases = {
      {"view once", [](proto::Message& m) { return m.mutable_viewoncemessage()->mutable_message(); }, true, false,
       false, false, false},
      {"view once v2", [](proto::Message& m) { return m.mutable_viewoncemessagev2()->mutable_message(); }, true, true,
       false, false, false},
      {"view once v2 ext",
       [](proto::Message& m) { return m.mutable_viewoncemessagev2extension()->mutable_message(); }, true, true, true,
       false, false},
      {"lottie", [](proto::Message& m) { return m.mutable_lottiestickermessage()->mutable_message(); }, false, false,
       false, true, false},
      {"document", [](proto::Message& m) { return m.mutable_documentwithcaptionmessage()->mutable_message(); }, false,
       false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new message and event for each case, so that no flag carries over from the one before.
    auto raw = std::make_shared<proto::Message>();
    c.wrap(*raw)->set_conversation("inner");
    Message evt;
    evt.RawMessage = raw;
    evt.UnwrapRaw();
    EXPECT_EQ(evt.Message->conversation(), "inner");
    EXPECT_EQ(evt.IsViewOnce, c.viewOnce);
    EXPECT_EQ(evt.IsViewOnceV2, c.v2);
    EXPECT_EQ(evt.IsViewOnceV2Extension, c.v2ext);
    EXPECT_EQ(evt.IsLottieSticker, c.lottie);
    EXPECT_EQ(evt.IsDocumentWithCaption, c.doc);
    EXPECT_FALSE(evt.IsEphemeral);
  }

  // This wrapper sets no flag of its own in these checks; its destination is kept in
  // Info.DeviceSentMeta, which would otherwise be lost with the wrapper. Phash was not set and
  // reads as empty.
  auto raw = std::make_shared<proto::Message>();
  auto* dsm = raw->mutable_devicesentmessage();
  dsm->set_destinationjid("628123@s.whatsapp.net");
  dsm->mutable_message()->set_conversation("sent from my phone");
  Message evt;
  evt.RawMessage = raw;
  evt.UnwrapRaw();
  EXPECT_EQ(evt.Message->conversation(), "sent from my phone");
  ASSERT_TRUE(evt.Info.DeviceSentMeta);
  EXPECT_EQ(evt.Info.DeviceSentMeta->DestinationJID, "628123@s.whatsapp.net");
  EXPECT_EQ(evt.Info.DeviceSentMeta->Phash, "");
}

TEST(UnwrapRaw, WrapperWithoutInnerMessageStaysInPlace) {
  auto raw = std::make_shared<proto::Message>();
  // Calling mutable_ is enough to mark the field as present. With no message inside there is
  // nothing to step into, so Message stays the raw message itself and the flag stays unset: a flag
  // means a wrapper was removed, not merely seen.
  raw->mutable_ephemeralmessage();  // present, but empty
  raw->set_conversation("outer");
  Message evt;
  evt.RawMessage = raw;
  evt.UnwrapRaw();
  EXPECT_EQ(evt.Message.get(), raw.get());
  EXPECT_FALSE(evt.IsEphemeral);
  EXPECT_EQ(evt.Message->conversation(), "outer");
}

TEST(UnwrapRaw, UnwrappedContentOutlivesTheEvent) {
  // After the block this is the only pointer left. The text was a part of raw, so the pointer that
  // UnwrapRaw hands out has to keep it alive without the event or raw.
  std::shared_ptr<const proto::Message> inner;
  {
    Message evt;
    auto raw = std::make_shared<proto::Message>();
    raw->mutable_ephemeralmessage()->mutable_message()->set_conversation("kept");
    evt.RawMessage = raw;
    evt.UnwrapRaw();
    inner = evt.Message;
  }
  EXPECT_EQ(inner->conversation(), "kept");
}

TEST(MessageSchema, TextOnlyEncodingAndUnknownFields) {
  auto m = textMessage("hi");
  std::string wire = m->SerializeAsString();
  // 0x0A is field 1 with wire type 2 (1 * 8 + 2), followed by the length 2 and the text.
  EXPECT_EQ(wire, std::string("\x0A\x02hi", 4));

  // Field 97 (length-delimited) is not declared here and must be skipped.
  std::string withUnknown = wire + std::string("\x8A\x06\x03xyz", 6);
  // The two tag bytes form the varint 0x0A + (0x06 << 7) = 778 = 97 * 8 + 2, followed by the
  // length 3 and its bytes.
  proto::Message decoded;
  ASSERT_TRUE(decoded.ParseFromString(withUnknown));
  EXPECT_EQ(decoded.conversation(), "hi");

  proto::Message empty;
  EXPECT_EQ(empty.extendedtextmessage().text(), "") << "absent sub-message reads as empty";
  proto::ProtocolMessage pm;
  // An unset type reads as REVOKE, so type() alone cannot tell a missing type from a real revoke.
  EXPECT_EQ(pm.type(), proto::ProtocolMessage::REVOKE);
}

TEST(MessageSource, SourceString) {
  JID chat{"628111", 0, 0, 0, "s.whatsapp.net"};
  MessageSource same;
  same.Chat = chat;
  same.Sender = chat;
  // When sender and chat are equal, the address is printed once; a differing device number, as
  // below, is enough to print both.
  EXPECT_EQ(same.SourceString(), "628111@s.whatsapp.net");

  MessageSource otherDevice = same;
  otherDevice.Sender.Device = 3;
  EXPECT_EQ(otherDevice.SourceString(), "628111:3@s.whatsapp.net in 628111@s.whatsapp.net");
}

TEST(ReasonTexts, FailureAndBanForms) {
  EXPECT_EQ(String(ConnectFailureReason::LoggedOut), "401: logged out from another device");
  // A reason with a name but no text of its own gets the same fallback as a number outside the
  // enum, such as 499 below.
  EXPECT_EQ(String(ConnectFailureReason::ServiceUnavailable), "503: unknown error");
  EXPECT_EQ(String(static_cast<ConnectFailureReason>(499)), "499: unknown error");
  EXPECT_TRUE(IsLoggedOut(ConnectFailureReason::LoggedOut));
  EXPECT_TRUE(IsLoggedOut(ConnectFailureReason::MainDeviceGone));
  EXPECT_TRUE(IsLoggedOut(ConnectFailureReason::UnknownLogout));
  EXPECT_FALSE(IsLoggedOut(ConnectFailureReason::TempBanned));

  EXPECT_EQ(String(TempBanReason::BlockedByUsers), "102: too many people blocked you");
  // Ban codes have their own fallback wording, different from the one for connect failures.
  EXPECT_EQ(String(static_cast<TempBanReason>(105)),
            "105: you may have violated the terms of service (unknown error)");
  TemporaryBan ban;
  ban.Code = TempBanReason::BroadcastList;
  EXPECT_EQ(ban.String(), "You've been temporarily banned: 106: you sent too many messages to a broadcast list");
  // Without an expiry the closing sentence is left out, as above. 3723 seconds are 1 * 3600 + 2 *
  // 60 + 3, hence 1h2m3s.
  ban.Expire = std::chrono::seconds(3723);
  EXPECT_EQ(ban.String(),
            "You've been temporarily banned: 106: you sent too many messages to a broadcast list. The ban expires in "
            "1h2m3s");
}

TEST(EventKinds, AsTellsKindsApart) {
  EventPtr e = std::make_shared<Connected>();
  EXPECT_NE(As<Connected>(e), nullptr);
  EXPECT_EQ(As<Disconnected>(e), nullptr);
  EXPECT_STREQ(e->Kind(), "events.Connected");
  // An empty pointer gives null just like a wrong kind, so a caller needs only the one check.
  EXPECT_EQ(As<Connected>(EventPtr{}), nullptr);
}

}  // namespace
}  // namespace tessera::events
