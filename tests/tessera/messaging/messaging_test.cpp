// Receiving, receipts and sending over the real connection: a Client talks
// WebSocket, Noise and the binary codec to the scripted fake server, behind
// which a message server answers device and prekey queries for fake peer
// devices (real Signal parties), decrypts what the client sends them and
// acks it. Nodes from the peers are pushed down the same connection.
//
// The client acks and receipts on tasks of its own. Where a test checks
// that something was NOT sent, it first sends a fence: a notification the
// client only acks, handled after every node before it, so whatever those
// handlers sent has reached the server by the time the fence's ack has.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/fakewa/message_server.hpp"
#include "support/fakewa/peer_device.hpp"
#include "tessera/client.hpp"
#include "tessera/client_fixture.hpp"
#include "tessera/devicelist.hpp"
#include "tessera/errors.hpp"
#include "tessera/store/memory_store.hpp"
#include "tessera/test_jid.hpp"

namespace tessera {
namespace {

using binary::Node;
using types::JID;
using namespace std::chrono_literals;

using testing::jid;

const JID kOwn = jid("628000:4@s.whatsapp.net");
const JID kContact = jid("628111@s.whatsapp.net");
const JID kGroup = jid("123-456@g.us");

std::string attr(const Node& n, const char* key) {
  auto it = n.Attrs.find(key);
  return it == n.Attrs.end() ? std::string() : it->second.DefaultText();
}

class MessagingTest : public testing::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    if (HasFatalFailure()) return;
    device->ID = kOwn;
    proto::ADVSignedDeviceIdentity account;
    account.set_details("signed details");
    account.set_accountsignaturekey(std::string(32, 'k'));
    device->Account = account;
    ASSERT_FALSE(device->Save(Context::Background()));
    // Enough prekeys on the server: no upload after the login.
    server->SetPreKeyCount(50);
    ms.Attach(*server);
    MakeClient();
    client->Timing.ReconnectBackoffStep = 10ms;
    ConnectAndWait();
  }
  void TearDown() override {
    ms.Stop();
    ClientFixture::TearDown();
  }

  void deliver(const Node& n) { ASSERT_FALSE(server->Send(n)) << n.XMLString(); }

  // Returns once the client has handled every node delivered before and
  // what those handlers sent has arrived.
  void fence() {
    const std::string id = "FENCE" + std::to_string(++fences_);
    deliver(Node{"notification", {{"from", types::ServerJID}, {"id", id}, {"type", "test-fence"}, {"t", "1"}}, {}});
    ASSERT_TRUE(waitSent("ack", id)) << "the client never acked the fence " << id;
  }

  // Waits until the client has sent n nodes of this tag and id.
  bool waitSent(const std::string& tag, const std::string& id, size_t n = 1) {
    return ms.WaitFor([&] {
      size_t c = 0;
      for (const auto& s : ms.sent) c += s.Tag == tag && attr(s, "id") == id;
      return c >= n;
    });
  }

  // Nodes of this tag the client sent, fences left out; with cls, only acks
  // of that class.
  std::vector<Node> sent(const std::string& tag, const std::string& cls = "") {
    std::vector<Node> out;
    for (auto& n : ms.Sent(tag)) {
      if (attr(n, "id").rfind("FENCE", 0) == 0) continue;
      if (!cls.empty() && attr(n, "class") != cls) continue;
      out.push_back(std::move(n));
    }
    return out;
  }
  // Delivery receipts only: undecryptable messages also get retry receipts.
  std::vector<Node> deliveryReceipts() {
    std::vector<Node> out;
    for (auto& n : sent("receipt")) {
      if (attr(n, "type") != "retry") out.push_back(std::move(n));
    }
    return out;
  }
  std::set<std::string> ids(const std::vector<Node>& nodes) {
    std::set<std::string> out;
    for (const auto& n : nodes) out.insert(attr(n, "id"));
    return out;
  }

  template <typename T>
  std::vector<const T*> Events() {
    return recorder.All<T>();
  }

  Node messageNode(const JID& from, const std::string& id, binary::Value::Nodes children, binary::Attrs extra = {}) {
    binary::Attrs attrs{{"from", from}, {"id", id}, {"t", "1700000000"}, {"type", "text"}};
    for (auto& [k, v] : extra) attrs[k] = v;
    return Node{"message", std::move(attrs), std::move(children)};
  }

  static proto::Message text(const std::string& s) {
    proto::Message m;
    m.set_conversation(s);
    return m;
  }

  fakewa::MessageServer ms{kOwn};

 private:
  int fences_ = 0;
};

TEST_F(MessagingTest, PrekeyMessagesFromNewContact) {
  fakewa::PeerDevice peer(jid("628111:3@s.whatsapp.net"));
  auto bundle = fakewa::BundleOf(*device);
  ASSERT_TRUE(bundle.ok());
  auto first = peer.EncryptFor(kOwn, text("halo"), *bundle);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(*first->Attrs.at("type").AsString(), "pkmsg");
  deliver(messageNode(peer.JID(), "M1", {*first}, {{"notify", "Budi"}}));

  // The peer has no answer yet, so it still sends prekey messages; the client
  // decrypts them on the session the first one built.
  auto second = peer.EncryptFor(kOwn, text("cek saldo"), std::nullopt);
  ASSERT_TRUE(second.ok());
  deliver(messageNode(peer.JID(), "M2", {*second}));
  ASSERT_TRUE(recorder.WaitFor<events::Message>(2));
  // Acks go out on tasks of their own, which may finish after the fence's.
  ASSERT_TRUE(waitSent("receipt", "M1") && waitSent("receipt", "M2"));
  ASSERT_TRUE(waitSent("ack", "M1") && waitSent("ack", "M2"));
  fence();

  auto msgs = Events<events::Message>();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]->Message->conversation(), "halo");
  EXPECT_EQ(msgs[0]->Info.Sender, peer.JID());
  EXPECT_EQ(msgs[0]->Info.Chat, kContact);
  EXPECT_EQ(msgs[0]->Info.PushName, "Budi");
  EXPECT_FALSE(msgs[0]->Info.IsFromMe);
  EXPECT_EQ(msgs[1]->Message->conversation(), "cek saldo");

  // The ack names class, id and the sender; the message's type is not echoed.
  auto acks = sent("ack");
  ASSERT_EQ(acks.size(), 2u);
  for (const auto& a : acks) {
    EXPECT_EQ(a.Attrs.size(), 3u) << a.XMLString();
    EXPECT_EQ(attr(a, "class"), "message");
    EXPECT_EQ(*a.Attrs.at("to").AsJID(), peer.JID());
  }
  EXPECT_EQ(ids(acks), (std::set<std::string>{"M1", "M2"}));
  auto receipts = sent("receipt");
  ASSERT_EQ(receipts.size(), 2u);
  for (const auto& r : receipts) {
    EXPECT_EQ(attr(r, "type"), "inactive");
    EXPECT_EQ(*r.Attrs.at("to").AsJID(), peer.JID());
  }
  EXPECT_EQ(ids(receipts), (std::set<std::string>{"M1", "M2"}));
}

TEST_F(MessagingTest, MessageFromOwnOtherDevice) {
  fakewa::PeerDevice phone(jid("628000:0@s.whatsapp.net"));
  proto::Message dsm;
  dsm.mutable_devicesentmessage()->set_destinationjid(kContact.String());
  dsm.mutable_devicesentmessage()->mutable_message()->set_conversation("sent from phone");
  auto enc = phone.EncryptFor(kOwn, dsm, *fakewa::BundleOf(*device));
  ASSERT_TRUE(enc.ok());
  deliver(messageNode(phone.JID(), "P1", {*enc}, {{"recipient", kContact}}));
  ASSERT_TRUE(recorder.WaitFor<events::Message>());
  ASSERT_TRUE(waitSent("receipt", "P1"));
  fence();

  auto msgs = Events<events::Message>();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0]->Info.IsFromMe);
  EXPECT_EQ(msgs[0]->Info.Chat, kContact);
  EXPECT_EQ(msgs[0]->Message->conversation(), "sent from phone");
  ASSERT_TRUE(msgs[0]->Info.DeviceSentMeta);
  auto receipts = sent("receipt");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(attr(receipts[0], "type"), "sender");
  EXPECT_EQ(*receipts[0].Attrs.at("to").AsJID(), kContact);
  EXPECT_EQ(*receipts[0].Attrs.at("recipient").AsJID(), phone.JID());
}

TEST_F(MessagingTest, LIDAddressedSender) {
  fakewa::PeerDevice peer(jid("777:2@lid"));
  auto enc = peer.EncryptFor(kOwn, text("dari lid"), *fakewa::BundleOf(*device));
  ASSERT_TRUE(enc.ok());
  deliver(messageNode(peer.JID(), "L1", {*enc},
                      {{"addressing_mode", "lid"}, {"sender_pn", jid("628333@s.whatsapp.net")}}));
  ASSERT_TRUE(recorder.WaitFor<events::Message>());
  auto msgs = Events<events::Message>();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]->Info.Sender, peer.JID());
  EXPECT_EQ(msgs[0]->Info.SenderAlt, jid("628333:2@s.whatsapp.net"));
  // The session lives under the lid address user ("777_1:2").
  auto has = device->Sessions->HasSession(Context::Background(), "777_1:2");
  ASSERT_TRUE(has.ok());
  EXPECT_TRUE(*has);
  // The mapping from the node was recorded.
  auto pn = device->LIDs->GetPNForLID(Context::Background(), jid("777@lid"));
  ASSERT_TRUE(pn.ok());
  EXPECT_EQ(pn->User, "628333");
  ASSERT_TRUE(waitSent("receipt", "L1"));
  EXPECT_EQ(*sent("receipt").at(0).Attrs.at("to").AsJID(), peer.JID());
}

TEST_F(MessagingTest, GroupMessageAfterSenderKeyDistribution) {
  fakewa::PeerDevice member(jid("628111:3@s.whatsapp.net"));
  auto skdm = member.SenderKeyDistribution(kGroup);
  ASSERT_TRUE(skdm.ok());
  proto::Message carrier;
  carrier.mutable_senderkeydistributionmessage()->set_groupid(kGroup.String());
  carrier.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
      std::string(skdm->begin(), skdm->end()));
  auto pk = member.EncryptFor(kOwn, carrier, *fakewa::BundleOf(*device));
  auto sk = member.GroupEncrypt(kGroup, text("halo grup"));
  ASSERT_TRUE(pk.ok());
  ASSERT_TRUE(sk.ok());
  // The key hand-over and the group payload arrive in one node, in order.
  deliver(messageNode(kGroup, "G1", {*pk, *sk}, {{"participant", member.JID()}}));
  auto sk2 = member.GroupEncrypt(kGroup, text("kedua"));
  ASSERT_TRUE(sk2.ok());
  deliver(messageNode(kGroup, "G2", {*sk2}, {{"participant", member.JID()}}));
  ASSERT_TRUE(recorder.WaitFor<events::Message>(3));
  ASSERT_TRUE(waitSent("receipt", "G1") && waitSent("receipt", "G2"));
  fence();

  auto msgs = Events<events::Message>();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_TRUE(msgs[1]->Info.IsGroup);
  EXPECT_EQ(msgs[1]->Info.Chat, kGroup);
  EXPECT_EQ(msgs[1]->Message->conversation(), "halo grup");
  EXPECT_EQ(msgs[2]->Message->conversation(), "kedua");
  EXPECT_TRUE(Events<events::UndecryptableMessage>().empty());
  auto receipts = sent("receipt");
  ASSERT_EQ(receipts.size(), 2u);
  for (const auto& r : receipts) {
    EXPECT_EQ(*r.Attrs.at("to").AsJID(), kGroup);
    EXPECT_EQ(*r.Attrs.at("participant").AsJID(), member.JID());
  }
}

TEST_F(MessagingTest, GroupMessageWithoutSenderKeyIsUnavailable) {
  fakewa::PeerDevice member(jid("628111:3@s.whatsapp.net"));
  ASSERT_TRUE(member.SenderKeyDistribution(kGroup).ok());
  auto sk = member.GroupEncrypt(kGroup, text("tanpa kunci"));
  ASSERT_TRUE(sk.ok());
  deliver(messageNode(kGroup, "G3", {*sk}, {{"participant", member.JID()}}));
  ASSERT_TRUE(recorder.WaitFor<events::UndecryptableMessage>());
  ASSERT_TRUE(waitSent("ack", "G3"));
  fence();
  auto undec = Events<events::UndecryptableMessage>();
  ASSERT_EQ(undec.size(), 1u);
  EXPECT_TRUE(undec[0]->IsUnavailable);
  EXPECT_TRUE(deliveryReceipts().empty());
  // A missing sender key asks for the message again, keys included at once.
  ASSERT_TRUE(waitSent("receipt", "G3"));
  auto retry = sent("receipt");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(attr(retry[0], "type"), "retry");
  EXPECT_TRUE(retry[0].GetOptionalChildByTag("keys").second);
  EXPECT_EQ(sent("ack", "message").size(), 1u);
}

TEST_F(MessagingTest, BrokenPayloads) {
  fakewa::PeerDevice peer(jid("628111:3@s.whatsapp.net"));
  auto bundle = fakewa::BundleOf(*device);
  ASSERT_TRUE(bundle.ok());
  // Establish the session first.
  auto first = peer.EncryptFor(kOwn, text("satu"), *bundle);
  ASSERT_TRUE(first.ok());
  deliver(messageNode(peer.JID(), "B0", {*first}));

  // Ciphertext that is no Signal message: undecryptable, acked, no receipt.
  Node garbage{"enc", {{"v", "2"}, {"type", "msg"}, {"decrypt-fail", "hide"}}, std::vector<uint8_t>{1, 2, 3, 4}};
  deliver(messageNode(peer.JID(), "B1", {garbage}));

  // Unknown version: decrypts but produces nothing.
  auto v7 = peer.EncryptFor(kOwn, text("v7"), std::nullopt);
  ASSERT_TRUE(v7.ok());
  v7->Attrs["v"] = "7";
  deliver(messageNode(peer.JID(), "B2", {*v7}));

  // No attributes at all: not even acknowledged.
  deliver(Node{"message", {}, {}});
  ASSERT_TRUE(waitSent("ack", "B0") && waitSent("ack", "B1") && waitSent("ack", "B2"));
  ASSERT_TRUE(recorder.WaitFor<events::UndecryptableMessage>());
  ASSERT_TRUE(waitSent("receipt", "B0"));
  fence();

  auto msgs = Events<events::Message>();
  ASSERT_EQ(msgs.size(), 1u);
  auto undec = Events<events::UndecryptableMessage>();
  ASSERT_EQ(undec.size(), 1u);
  EXPECT_EQ(undec[0]->Info.ID, "B1");
  EXPECT_EQ(undec[0]->DecryptFailMode, "hide");
  EXPECT_FALSE(undec[0]->IsUnavailable);

  auto acks = sent("ack");
  EXPECT_EQ(acks.size(), 3u) << "the attribute-less node is not acked";
  EXPECT_EQ(ids(acks), (std::set<std::string>{"B0", "B1", "B2"}));
  EXPECT_EQ(ids(deliveryReceipts()), std::set<std::string>{"B0"});
}

TEST_F(MessagingTest, MalformedProtobufPayloadIsSkipped) {
  fakewa::PeerDevice peer(jid("628111:3@s.whatsapp.net"));
  proto::Message carrier;
  auto enc = peer.EncryptFor(kOwn, carrier, *fakewa::BundleOf(*device));
  ASSERT_TRUE(enc.ok());
  deliver(messageNode(peer.JID(), "E0", {*enc}));
  // A valid Signal message whose plaintext is not a Message (field 1 with a
  // length running past the end), on the same session.
  std::string broken("\x0a\x7f\x01", 3);
  auto raw = peer.EncryptRawFor(kOwn, std::vector<uint8_t>(broken.begin(), broken.end()));
  ASSERT_TRUE(raw.ok());
  deliver(messageNode(peer.JID(), "E1", {*raw}));
  ASSERT_TRUE(waitSent("ack", "E1"));
  ASSERT_TRUE(waitSent("receipt", "E0"));
  fence();
  EXPECT_EQ(Events<events::Message>().size(), 1u);
  EXPECT_TRUE(Events<events::UndecryptableMessage>().empty());
  EXPECT_EQ(ids(sent("receipt")), std::set<std::string>{"E0"});
}

TEST_F(MessagingTest, ChangedIdentityOnPrekeyMessageIsTrustedAgain) {
  // The contact reinstalled: same address, new identity key.
  {
    fakewa::PeerDevice before(jid("628111:3@s.whatsapp.net"));
    auto enc = before.EncryptFor(kOwn, text("lama"), *fakewa::BundleOf(*device));
    ASSERT_TRUE(enc.ok());
    deliver(messageNode(before.JID(), "I1", {*enc}));
  }
  fakewa::PeerDevice after(jid("628111:3@s.whatsapp.net"));
  auto enc = after.EncryptFor(kOwn, text("baru"), *fakewa::BundleOf(*device));
  ASSERT_TRUE(enc.ok());
  deliver(messageNode(after.JID(), "I2", {*enc}));
  ASSERT_TRUE(recorder.WaitFor<events::Message>(2));

  client->AutoTrustIdentity = false;
  fakewa::PeerDevice third(jid("628111:3@s.whatsapp.net"));
  auto refused = third.EncryptFor(kOwn, text("ditolak"), *fakewa::BundleOf(*device));
  ASSERT_TRUE(refused.ok());
  deliver(messageNode(third.JID(), "I3", {*refused}));
  ASSERT_TRUE(recorder.WaitFor<events::UndecryptableMessage>());
  ASSERT_TRUE(waitSent("receipt", "I1") && waitSent("receipt", "I2"));
  fence();

  auto msgs = Events<events::Message>();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1]->Message->conversation(), "baru");
  auto changes = Events<events::IdentityChange>();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0]->Implicit);
  EXPECT_EQ(changes[0]->JID, jid("628111:3@s.whatsapp.net"));
  auto undec = Events<events::UndecryptableMessage>();
  ASSERT_EQ(undec.size(), 1u);
  EXPECT_EQ(undec[0]->Info.ID, "I3");
  EXPECT_EQ(ids(deliveryReceipts()), (std::set<std::string>{"I1", "I2"}));
}

TEST_F(MessagingTest, IdentityChangeNotificationClearsLIDUserRows) {
  const Context ctx = Context::Background();
  const keys::Key32 key{1};
  for (const char* addr : {"777_1:0", "777_1:2", "777:0", "628111:0"}) {
    ASSERT_FALSE(device->Identities->PutIdentity(ctx, addr, key));
    ASSERT_FALSE(device->Sessions->PutSession(ctx, addr, std::vector<uint8_t>{1, 2, 3}));
  }
  deliver(Node{"notification", {{"from", jid("777@lid")}, {"id", "N9"}, {"type", "encrypt"}, {"t", "1700000001"}},
               binary::Value::Nodes{Node{"identity", {}, {}}}});
  // The event is raised after the rows are gone.
  ASSERT_TRUE(recorder.WaitFor<events::IdentityChange>());
  for (auto [addr, gone] : std::vector<std::pair<const char*, bool>>{
           {"777_1:0", true}, {"777_1:2", true}, {"777:0", false}, {"628111:0", false}}) {
    auto has = device->Sessions->HasSession(ctx, addr);
    ASSERT_TRUE(has.ok());
    EXPECT_EQ(*has, !gone) << addr;
    auto trusted = device->Identities->IsTrustedIdentity(ctx, addr, keys::Key32{2});
    ASSERT_TRUE(trusted.ok());
    EXPECT_EQ(*trusted, gone) << addr << ": a cleared identity trusts any key";
  }
  auto changes = Events<events::IdentityChange>();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_FALSE(changes[0]->Implicit);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(changes[0]->Timestamp), 1700000001);
  ASSERT_TRUE(waitSent("ack", "N9"));
  EXPECT_EQ(attr(sent("ack").at(0), "class"), "notification");
}

TEST_F(MessagingTest, ReceiptsBecomeEventsAndAreAcked) {
  deliver(Node{"receipt",
               {{"from", jid("628111:3@s.whatsapp.net")}, {"id", "S1"}, {"t", "1700000002"}, {"type", "read"}},
               binary::Value::Nodes{Node{"list", {}, binary::Value::Nodes{Node{"item", {{"id", "S2"}}, {}}}}}});
  // Unparseable (group receipt without participants): no event, still acked.
  deliver(Node{"receipt", {{"from", kGroup}, {"id", "S3"}, {"t", "1"}}, {}});
  ASSERT_TRUE(waitSent("ack", "S1") && waitSent("ack", "S3"));
  fence();
  auto receipts = Events<events::Receipt>();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]->MessageIDs, (std::vector<std::string>{"S1", "S2"}));
  EXPECT_EQ(receipts[0]->Type, "read");
  auto acks = sent("ack");
  ASSERT_EQ(acks.size(), 2u);
  for (const auto& a : acks) EXPECT_EQ(attr(a, "class"), "receipt");
  std::set<std::string> types;
  for (const auto& a : acks) {
    if (a.Attrs.count("type")) types.insert(attr(a, "type"));
  }
  EXPECT_EQ(types, std::set<std::string>{"read"}) << "a receipt's type is echoed, a missing one is not invented";
}

TEST_F(MessagingTest, PlaceholderResendResponseIsNotRaised) {
  fakewa::PeerDevice phone(jid("628000:0@s.whatsapp.net"));
  proto::Message m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(proto::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE);
  auto* resp = pm->mutable_peerdataoperationrequestresponsemessage();
  resp->set_peerdataoperationrequesttype(proto::PLACEHOLDER_MESSAGE_RESEND);
  auto enc = phone.EncryptFor(kOwn, m, *fakewa::BundleOf(*device));
  ASSERT_TRUE(enc.ok());
  deliver(messageNode(phone.JID(), "PH1", {*enc}, {{"category", "peer"}, {"recipient", kOwn.ToNonAD()}}));
  ASSERT_TRUE(recorder.WaitFor<events::Message>());
  // A peer message is answered with a "peer_msg" receipt to the own user.
  ASSERT_TRUE(ms.WaitFor([&] {
    for (const auto& r : ms.sent)
      if (r.Tag == "receipt" && attr(r, "type") == "peer_msg") return true;
    return false;
  }));
  fence();
  // Only the protocol message itself is raised; nothing is unpacked from it.
  auto msgs = Events<events::Message>();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0]->Message->has_protocolmessage());
  for (const auto& r : sent("receipt")) {
    if (attr(r, "type") == "peer_msg") {
      EXPECT_EQ(*r.Attrs.at("to").AsJID(), types::NewJID("628000", types::LegacyUserServer));
    }
  }
}

TEST_F(MessagingTest, EventBufferHandlesARepeatedCiphertextOnce) {
  fakewa::PeerDevice peer(jid("628111:3@s.whatsapp.net"));
  auto enc = peer.EncryptFor(kOwn, text("sekali"), *fakewa::BundleOf(*device));
  ASSERT_TRUE(enc.ok());
  client->EnableDecryptedEventBuffer = true;
  deliver(messageNode(peer.JID(), "EB1", {*enc}));
  // The server delivers the same node again (say, after a reconnect).
  deliver(messageNode(peer.JID(), "EB1", {*enc}));
  ASSERT_TRUE(waitSent("ack", "EB1", 2));
  ASSERT_TRUE(waitSent("receipt", "EB1"));
  fence();
  EXPECT_EQ(Events<events::Message>().size(), 1u);
  EXPECT_TRUE(Events<events::UndecryptableMessage>().empty()) << "a repeat is recognised, not a decryption failure";
  EXPECT_EQ(sent("ack").size(), 2u);
  EXPECT_EQ(sent("receipt").size(), 1u);
}

// With acknowledgements held back, a message is acked only when the handler
// lets go of it; a copy delivered meanwhile comes from the buffered
// plaintext (its message key is already used) and is acked with it; once let
// go, the plaintext is gone and a further copy is only acked.
TEST_F(MessagingTest, HeldAckWaitsForTheHandlerAndACopyReusesThePlaintext) {
  fakewa::PeerDevice peer(jid("628111:3@s.whatsapp.net"));
  client->EnableDecryptedEventBuffer = true;
  client->DeferMessageAck = true;
  // A plaintext is cleared without waiting for a later decryption to ride with.
  client->Timing.DeferredWriteDelay = std::chrono::milliseconds(0);
  std::mutex mu;
  std::vector<std::shared_ptr<events::MessageAck>> held;
  auto stop = StopClientAtExit();
  client->AddEventHandler([&](const events::EventPtr& evt) {
    auto* m = events::As<events::Message>(evt);
    if (m && m->Info.ID == "HA1") {
      std::lock_guard<std::mutex> l(mu);
      held.push_back(m->Ack);
    }
  });
  auto enc = peer.EncryptFor(kOwn, text("tahan"), *fakewa::BundleOf(*device));
  ASSERT_TRUE(enc.ok());
  auto other = peer.EncryptFor(kOwn, text("lepas"), std::nullopt);
  ASSERT_TRUE(other.ok());  // kept by no handler
  deliver(messageNode(peer.JID(), "HA1", {*enc}));
  deliver(messageNode(peer.JID(), "HA2", {*other}));
  deliver(messageNode(peer.JID(), "HA1", {*enc}));  // delivered again meanwhile
  fence();
  EXPECT_EQ(Events<events::Message>().size(), 3u);
  EXPECT_TRUE(Events<events::UndecryptableMessage>().empty());
  EXPECT_TRUE(sent("ack", "message").empty()) << "acked while the events were still held";
  // The recorder held every event: letting go of them acks HA2, whose
  // handler kept nothing; HA1 waits for the copies its handler kept.
  recorder.Clear();
  ASSERT_TRUE(waitSent("ack", "HA2"));
  fence();
  EXPECT_FALSE(ids(sent("ack")).count("HA1")) << "acked while the handler still held it";
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_NE(held[0], nullptr);
    held.clear();
  }
  ASSERT_TRUE(waitSent("ack", "HA1", 2));
  // The plaintext was cleared with the ack: one more copy is acked, not raised.
  ASSERT_TRUE(ms.WaitFor([&] {
    auto ev = device->EventBuffer->GetBufferedEvent(Context::Background(), [&] {
      store::CiphertextHash h{};
      const auto* b = enc->Content.AsBytes();
      SHA256(b->data(), b->size(), h.data());
      return h;
    }());
    return ev.ok() && *ev && (*ev)->Plaintext.empty();
  }));
  deliver(messageNode(peer.JID(), "HA1", {*enc}));
  ASSERT_TRUE(waitSent("ack", "HA1", 3));
  fence();
  EXPECT_TRUE(Events<events::Message>().empty());
}

// ---- sending -------------------------------------------------------------

class SendTest : public MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    for (auto* p : {&c0, &c3, &phone, &self}) ms.Add(*p);
  }
  // Each device of the contact and the own phone answers once, so its
  // session is acknowledged and the next copy is a normal message.
  void replyFromEveryDevice() {
    int n = 0;
    for (auto* p : {&c0, &c3, &phone}) {
      auto r = p->EncryptFor(kOwn, text("ok"), std::nullopt);
      ASSERT_TRUE(r.ok());
      deliver(messageNode(p->JID(), "R" + std::to_string(n++), {*r}));
    }
    ASSERT_TRUE(recorder.WaitFor<events::Message>(n));
  }
  int usyncQueries() { return ms.Locked([&] { return ms.usyncQueries; }); }

  fakewa::PeerDevice c0{jid("628111:0@s.whatsapp.net")};
  fakewa::PeerDevice c3{jid("628111:3@s.whatsapp.net")};
  fakewa::PeerDevice phone{jid("628000:0@s.whatsapp.net")};
  // Stands in for this device in the own device list; the client skips it.
  fakewa::PeerDevice self{kOwn};
};

TEST_F(SendTest, EveryDeviceDecryptsItsCopyAndSessionsAreReused) {
  auto [resp, err] = client->SendMessage(Context::Background(), kContact, text("pulsa 10k"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(std::chrono::system_clock::to_time_t(resp.Timestamp), 1700000123);
  EXPECT_EQ(resp.Sender, kOwn);
  ASSERT_EQ(resp.ID.size(), 22u);

  {
    std::lock_guard l(ms.mu);
    EXPECT_TRUE(ms.decryptErrors.empty()) << ms.decryptErrors.front();
    const auto& got = ms.delivered[resp.ID];
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got.at(c0.JID().String()).conversation(), "pulsa 10k");
    EXPECT_EQ(got.at(c3.JID().String()).conversation(), "pulsa 10k");
    const auto& own = got.at(phone.JID().String());
    ASSERT_TRUE(own.has_devicesentmessage());
    EXPECT_EQ(own.devicesentmessage().destinationjid(), kContact.String());
    EXPECT_EQ(own.devicesentmessage().message().conversation(), "pulsa 10k");
    EXPECT_EQ(ms.encTypes[resp.ID], (std::vector<std::string>{"pkmsg", "pkmsg", "pkmsg"}));
    EXPECT_TRUE(ms.hadDeviceIdentity[resp.ID]);
    EXPECT_EQ(ms.prekeyFetches, 1);
    EXPECT_EQ(ms.fetchedDevices.size(), 3u);
    EXPECT_EQ(ms.usyncQueries, 1);
  }
  auto msgNode = ms.Sent("message").at(0);
  EXPECT_EQ(attr(msgNode, "type"), "text");
  EXPECT_EQ(attr(msgNode, "id"), resp.ID);
  EXPECT_EQ(*msgNode.Attrs.at("to").AsJID(), kContact);

  // The contact's device 3 answers: its session is now acknowledged.
  auto reply = c3.EncryptFor(kOwn, text("ok"), std::nullopt);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply->Attrs.at("type").AsString(), "msg");
  deliver(messageNode(c3.JID(), "R1", {*reply}));
  ASSERT_TRUE(recorder.WaitFor<events::Message>());

  auto [resp2, err2] = client->SendMessage(Context::Background(), kContact, text("kedua"));
  ASSERT_FALSE(err2) << err2.Message();
  auto msgs = Events<events::Message>();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]->Message->conversation(), "ok") << "a normal message on the session the client built";
  std::lock_guard l(ms.mu);
  EXPECT_EQ(ms.prekeyFetches, 1) << "existing sessions are reused";
  EXPECT_EQ(ms.usyncQueries, 1) << "device lists come from the cache";
  ASSERT_EQ(ms.delivered[resp2.ID].size(), 3u);
  EXPECT_EQ(ms.delivered[resp2.ID].at(c3.JID().String()).conversation(), "kedua");
  // Device 3 has answered, so it gets a normal message; the others have not.
  EXPECT_EQ(ms.encTypes[resp2.ID], (std::vector<std::string>{"pkmsg", "msg", "pkmsg"}));
}

TEST_F(SendTest, NormalMessagesOnlyCarryNoDeviceIdentity) {
  ASSERT_FALSE(client->SendMessage(Context::Background(), kContact, text("a")).second);
  replyFromEveryDevice();
  auto [resp, err] = client->SendMessage(Context::Background(), kContact, text("b"));
  ASSERT_FALSE(err) << err.Message();
  std::lock_guard l(ms.mu);
  EXPECT_EQ(ms.encTypes[resp.ID], (std::vector<std::string>{"msg", "msg", "msg"}));
  EXPECT_FALSE(ms.hadDeviceIdentity[resp.ID]);
}

TEST_F(SendTest, AckErrorsAndTimeout) {
  ms.Locked([&] { ms.ackError = 479; });
  auto [resp, err] = client->SendMessage(Context::Background(), kContact, text("x"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrServerReturnedError));
  EXPECT_EQ(err.Message(), "server returned error 479");
  EXPECT_EQ(std::chrono::system_clock::to_time_t(resp.Timestamp), 1700000123);

  ms.Locked([&] {
    ms.ackError = 0;
    ms.withholdAck = true;
  });
  SendRequestExtra extra;
  extra.Timeout = 50ms;
  auto [resp2, err2] = client->SendMessage(Context::Background(), kContact, text("y"), {extra});
  EXPECT_TRUE(err2.Is(ErrMessageTimedOut)) << err2.Message();
  EXPECT_EQ(resp2.ID.size(), 22u);
  ASSERT_TRUE(waitSent("message", resp2.ID)) << "the message went out; only its ack is missing";

  // The send lock was let go: the next send goes through.
  ms.Locked([&] { ms.withholdAck = false; });
  EXPECT_FALSE(client->SendMessage(Context::Background(), kContact, text("z")).second);

  // A participant hash in the ack of a one-to-one message: the server knows
  // other devices than those encrypted for. The send still succeeds, with a warning.
  const std::string warning = "Server returned different participant list hash when sending to " +
                              kContact.String() + ". Some devices may not have received the message.";
  EXPECT_EQ(logger->Count(warning), 0);
  ms.Locked([&] { ms.ackPhash = "2:abcd"; });
  EXPECT_FALSE(client->SendMessage(Context::Background(), kContact, text("p")).second);
  EXPECT_EQ(logger->Count(warning), 1);
}

TEST_F(SendTest, RecipientChecksSendNothing) {
  auto [r1, e1] = client->SendMessage(Context::Background(), jid("628111:3@s.whatsapp.net"), text("x"));
  EXPECT_TRUE(e1.Is(ErrRecipientADJID));
  auto [r2, e2] = client->SendMessage(Context::Background(), jid("628111@interop"), text("x"));
  EXPECT_TRUE(e2.Is(ErrUnknownServer));
  EXPECT_EQ(e2.Message(), "can't send message to unknown server interop");
  auto [r3, e3] =
      client->SendMessage(Context::Background(), kContact, text("x"), {SendRequestExtra{}, SendRequestExtra{}});
  EXPECT_EQ(e3.Message(), "only one extra parameter may be provided to SendMessage");
  fence();
  EXPECT_TRUE(sent("message").empty());
  EXPECT_EQ(usyncQueries(), 0);
}

TEST_F(SendTest, RecipientWithoutReachableDeviceFails) {
  // A user the server lists with no devices: nothing reaches them, so the
  // send must not succeed on the strength of the own phone's copy.
  auto [resp, err] = client->SendMessage(Context::Background(), jid("628999@s.whatsapp.net"), text("x"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("no device of 628999@s.whatsapp.net"), std::string::npos) << err.Message();
  EXPECT_TRUE(err.Is(ErrRecipientHasNoDevices));  // the number has no WhatsApp
  fence();
  EXPECT_TRUE(sent("message").empty());
}

// Results of asynchronous sends, by message id, in the order they came.
struct Outcomes {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::pair<SendResponse, Error>> byID;
  std::vector<std::string> order;
  SendCallback For() {
    return [this](SendResponse resp, Error err) {
      std::lock_guard l(mu);
      const std::string id = resp.ID;
      order.push_back(id);
      byID[id] = {std::move(resp), std::move(err)};
      cv.notify_all();
    };
  }
  bool Wait(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, testing::kWait, [&] { return byID.size() >= n; });
  }
  size_t Count() {
    std::lock_guard l(mu);
    return byID.size();
  }
};

SendRequestExtra withID(const std::string& id, Duration timeout = {}) {
  SendRequestExtra e;
  e.ID = id;
  e.Timeout = timeout;
  return e;
}

// Ids of the message nodes the server received, in order.
std::vector<std::string> messageIDs(fakewa::MessageServer& ms) {
  std::vector<std::string> out;
  for (const auto& n : ms.Sent("message")) out.push_back(attr(n, "id"));
  return out;
}

TEST_F(SendTest, SendsInFlightEndByTheirOwnAcks) {
  ASSERT_FALSE(client->SendMessage(Context::Background(), kContact, text("sessions")).second);
  ms.Locked([&] {
    ms.holdAcks = true;
    ms.ackErrorFor["P2"] = 479;
  });
  Outcomes out;
  auto stop = StopClientAtExit();  // the send callbacks write to out
  // Each call returns once its node is written, none waits for an ack.
  for (auto id : {"P1", "P2", "P3"}) client->SendMessageAsync(Context::Background(), kContact, text(id), out.For(), {withID(id)});
  client->SendMessageAsync(Context::Background(), kContact, text("P4"), out.For(), {withID("P4", 300ms)});
  ASSERT_TRUE(waitSent("message", "P4"));
  auto wire = messageIDs(ms);
  EXPECT_EQ(std::vector<std::string>(wire.end() - 4, wire.end()), (std::vector<std::string>{"P1", "P2", "P3", "P4"}))
      << "sends to one chat leave in the order they were made";
  EXPECT_EQ(out.Count(), 0u);
  EXPECT_EQ(client->SendsInFlight(), 4u);

  // Acks out of order; P4's never comes.
  for (auto id : {"P3", "P2", "P1"}) ASSERT_TRUE(ms.ReleaseAck(id)) << id;
  ASSERT_TRUE(out.Wait(4));
  std::lock_guard l(out.mu);
  EXPECT_EQ(out.order, (std::vector<std::string>{"P3", "P2", "P1", "P4"}));
  for (auto id : {"P1", "P3"}) {
    EXPECT_FALSE(out.byID[id].second) << id << ": " << out.byID[id].second.Message();
    EXPECT_EQ(std::chrono::system_clock::to_time_t(out.byID[id].first.Timestamp), 1700000123) << id;
  }
  EXPECT_EQ(out.byID["P2"].second.Message(), "server returned error 479");
  EXPECT_TRUE(out.byID["P4"].second.Is(ErrMessageTimedOut)) << out.byID["P4"].second.Message();
  EXPECT_EQ(client->SendsInFlight(), 0u);
  std::lock_guard m(ms.mu);
  EXPECT_TRUE(ms.decryptErrors.empty());
  for (auto id : {"P1", "P2", "P3", "P4"}) {
    EXPECT_EQ(ms.delivered[id].size(), 3u) << id;
    EXPECT_EQ(ms.delivered[id].at(c3.JID().String()).conversation(), id);
  }
}

TEST_F(SendTest, SendsWaitForRoomBeyondTheInFlightBound) {
  client->MaxSendsInFlight = 2;  // read at the first send
  ms.Locked([&] { ms.holdAcks = true; });
  Outcomes out;
  auto stop = StopClientAtExit();  // the send callbacks write to out
  std::atomic<int> returned{0};
  std::thread sender([&] {
    for (auto id : {"Q1", "Q2", "Q3"}) {
      client->SendMessageAsync(Context::Background(), kContact, text(id), out.For(), {withID(id)});
      ++returned;
    }
  });
  ASSERT_TRUE(waitSent("message", "Q2"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(returned.load(), 2) << "the third send did not wait for room";
  EXPECT_EQ(ms.Locked([&] { return ms.CountLocked("message"); }), 2u);
  EXPECT_LE(client->SendsInFlight(), 2u);
  ASSERT_TRUE(ms.ReleaseAck("Q2"));
  ASSERT_TRUE(waitSent("message", "Q3"));
  sender.join();
  for (auto id : {"Q1", "Q3"}) ASSERT_TRUE(ms.ReleaseAck(id));
  ASSERT_TRUE(out.Wait(3));
  std::lock_guard l(out.mu);
  for (auto& [id, r] : out.byID) EXPECT_FALSE(r.second) << id << ": " << r.second.Message();
}

// The connection breaks with three sends waiting for their acks: after the
// reconnect each is written once more, in its first order and before a send
// made after the reconnect; the server delivers each id once.
TEST_F(SendTest, SendsCutOffByABrokenConnectionAreResentOnceEach) {
  ASSERT_FALSE(client->SendMessage(Context::Background(), kContact, text("sessions")).second);
  ms.Locked([&] { ms.holdAcks = true; });
  Outcomes out;
  auto stop = StopClientAtExit();  // the send callbacks write to out
  for (auto id : {"D1", "D2", "D3"}) client->SendMessageAsync(Context::Background(), kContact, text(id), out.For(), {withID(id)});
  ASSERT_TRUE(waitSent("message", "D3"));
  ms.DropHeldAcks();
  const size_t connects = Events<events::Connected>().size();
  server->Drop();
  ASSERT_TRUE(recorder.WaitFor<events::Connected>(static_cast<int>(connects) + 1));
  client->SendMessageAsync(Context::Background(), kContact, text("D4"), out.For(), {withID("D4")});
  ASSERT_TRUE(waitSent("message", "D4"));
  auto wire = messageIDs(ms);
  EXPECT_EQ(std::vector<std::string>(wire.begin() + 1, wire.end()),
            (std::vector<std::string>{"D1", "D2", "D3", "D1", "D2", "D3", "D4"}));
  EXPECT_EQ(out.Count(), 0u);
  for (auto id : {"D1", "D2", "D3", "D4"}) ASSERT_TRUE(ms.ReleaseAck(id)) << id;
  ASSERT_TRUE(out.Wait(4));
  {
    std::lock_guard l(out.mu);
    for (auto& [id, r] : out.byID) EXPECT_FALSE(r.second) << id << ": " << r.second.Message();
  }
  fence();
  std::lock_guard m(ms.mu);
  EXPECT_TRUE(ms.decryptErrors.empty()) << ms.decryptErrors.front();
  for (auto id : {"D1", "D2", "D3"}) {
    EXPECT_EQ(ms.received[id], 2) << id << " written once per connection";
    EXPECT_EQ(ms.delivered[id].size(), 3u) << id;
  }
  EXPECT_EQ(ms.received["D4"], 1);
}

// The server ends the stream (503) and closes while a handler holds up the
// node queue: the stream error is handled only after the reconnect. It must
// end nothing of the new connection: a send written on it is written once
// and ends with its own acknowledgement.
TEST_F(SendTest, StreamErrorHandledAfterTheReconnectLeavesTheNewConnectionAlone) {
  ASSERT_FALSE(client->SendMessage(Context::Background(), kContact, text("sessions")).second);
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  Outcomes out;
  testing::AtExit stop([&] {
    {
      std::lock_guard<std::mutex> l(mu);
      release = true;
    }
    cv.notify_all();
    client.reset();
  });
  client->AddEventHandler([&](const events::EventPtr& e) {
    if (!events::As<events::OfflineSyncCompleted>(e)) return;
    std::unique_lock<std::mutex> l(mu);
    holding = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  deliver(Node{"ib", {}, binary::Value::Nodes{Node{"offline", {{"count", "1"}}, {}}}});
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, testing::kWait, [&] { return holding; }));
  }
  const int connected = static_cast<int>(Events<events::Connected>().size());
  const int logins = server->Logins();
  ASSERT_FALSE(server->SendStreamError("503"));
  server->Close();
  ASSERT_TRUE(testing::Eventually([&] { return server->Logins() > logins; })) << "no reconnect";

  // Written on the new connection while the stream error still waits.
  ms.Locked([&] { ms.holdAcks = true; });
  client->SendMessageAsync(Context::Background(), kContact, text("E1"), out.For(), {withID("E1")});
  ASSERT_TRUE(waitSent("message", "E1"));
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  // The stream error and then the new login are handled...
  ASSERT_TRUE(recorder.WaitFor<events::Connected>(connected + 1));
  EXPECT_TRUE(client->IsLoggedIn());
  // ...and a later send writes any send cut off before its own node.
  client->SendMessageAsync(Context::Background(), kContact, text("E2"), out.For(), {withID("E2")});
  ASSERT_TRUE(waitSent("message", "E2"));
  for (auto id : {"E1", "E2"}) ASSERT_TRUE(ms.ReleaseAck(id)) << id;
  ASSERT_TRUE(out.Wait(2));
  {
    std::lock_guard l(out.mu);
    for (auto& [id, r] : out.byID) EXPECT_FALSE(r.second) << id << ": " << r.second.Message();
  }
  auto wire = messageIDs(ms);
  EXPECT_EQ(std::vector<std::string>(wire.begin() + 1, wire.end()), (std::vector<std::string>{"E1", "E2"}))
      << "E1 was written twice on one connection";
}

TEST_F(SendTest, DeviceNotificationsKeepTheCacheRight) {
  ASSERT_FALSE(client->SendMessage(Context::Background(), kContact, text("a")).second);
  EXPECT_EQ(usyncQueries(), 1);
  // A removal whose hash the client cannot reproduce drops the entry.
  deliver(Node{"notification",
               {{"from", kContact}, {"id", "N1"}, {"type", "devices"}, {"t", "1"}},
               binary::Value::Nodes{Node{"remove", {{"device_hash", "2:AAAAAAAA"}},
                                         binary::Value::Nodes{Node{"device", {{"jid", c3.JID()}}, {}}}}}});
  fence();
  ASSERT_FALSE(client->SendMessage(Context::Background(), kContact, text("b")).second);
  EXPECT_EQ(usyncQueries(), 2);

  // A removal with the right hash updates the list without a query.
  const std::string hash = participantListHashV2({c0.JID()});
  deliver(Node{"notification",
               {{"from", kContact}, {"id", "N2"}, {"type", "devices"}, {"t", "1"}},
               binary::Value::Nodes{Node{"remove", {{"device_hash", hash}},
                                         binary::Value::Nodes{Node{"device", {{"jid", c3.JID()}}, {}}}}}});
  fence();
  auto [resp, err] = client->SendMessage(Context::Background(), kContact, text("c"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(usyncQueries(), 2);
  ms.Locked([&] {
    EXPECT_EQ(ms.delivered[resp.ID].size(), 2u) << "device 3 is gone";
    EXPECT_EQ(ms.delivered[resp.ID].count(c3.JID().String()), 0u);
  });
  std::set<std::string> acked;
  for (const auto& a : sent("ack", "notification")) acked.insert(attr(a, "id"));
  EXPECT_EQ(acked, (std::set<std::string>{"N1", "N2"}));
}

TEST_F(SendTest, AccountSyncUpdatesTheOwnDeviceList) {
  ASSERT_FALSE(client->SendMessage(Context::Background(), kContact, text("a")).second);
  ASSERT_EQ(usyncQueries(), 1);
  // The account links a new device 9; the server sends the own list with
  // its hash.
  fakewa::PeerDevice laptop(jid("628000:9@s.whatsapp.net"));
  ms.Add(laptop);
  const JID ownUser = kOwn.ToNonAD();
  const std::vector<JID> own = {phone.JID(), kOwn, laptop.JID()};
  auto devices = [&](const std::string& hash) {
    binary::Value::Nodes list;
    for (const auto& d : own) list.push_back(Node{"device", {{"jid", d}}, {}});
    return Node{"notification", {{"from", ownUser}, {"id", "AS1"}, {"type", "account_sync"}, {"t", "1"}},
                binary::Value::Nodes{Node{"devices", {{"dhash", hash}}, std::move(list)}}};
  };
  deliver(devices(participantListHashV2(own)));
  // Handled on a task of its own: wait until the cached list has it.
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard l(client->userDevicesCacheLock);
    const auto* entry = client->userDevicesCache.Get(ownUser);
    return entry && entry->devices.size() == 3;
  }));
  auto [resp, err] = client->SendMessage(Context::Background(), kContact, text("b"));
  ASSERT_FALSE(err) << err.Message();
  ms.Locked([&] {
    EXPECT_EQ(ms.usyncQueries, 1) << "the own list came from the notification";
    const auto& got = ms.delivered[resp.ID];
    ASSERT_EQ(got.count(laptop.JID().String()), 1u) << "the new own device gets its copy";
    EXPECT_EQ(got.at(laptop.JID().String()).devicesentmessage().message().conversation(), "b");
    EXPECT_EQ(got.size(), 4u);
  });
  ASSERT_TRUE(waitSent("ack", "AS1"));

  // A list whose hash does not match drops the cached one: the next send
  // asks the server again.
  auto wrong = devices("2:wrongone");
  wrong.Attrs["id"] = "AS2";
  deliver(wrong);
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard l(client->userDevicesCacheLock);
    return client->userDevicesCache.Get(ownUser) == nullptr;
  }));
  ASSERT_FALSE(client->SendMessage(Context::Background(), kContact, text("c")).second);
  EXPECT_EQ(usyncQueries(), 2);
}

// Far above a 300 ms send time-out plus a reconnect on loopback; a re-send
// that waits for ever never gets there.
constexpr auto kResendBound = 10s;

TEST_F(SendTest, ResendAfterABrokenConnectionIsBoundedByTheSendTimeout) {
  // Establish sessions and device lists first, so the timed send is only
  // the write and the wait for the ack.
  ASSERT_FALSE(client->SendMessage(Context::Background(), kContact, text("a")).second);
  ms.Locked([&] { ms.withholdAck = true; });
  SendRequestExtra extra;
  extra.Timeout = 300ms;
  auto pending = std::async(std::launch::async, [&] {
    return client->SendMessage(Context::Background(), kContact, text("b"), {extra});
  });
  // The connection breaks while the client waits for the ack; it reconnects
  // and writes the same frame again, which the server does not ack either.
  auto first = ms.WaitFor([&] { return ms.CountLocked("message") >= 2; });
  ASSERT_TRUE(first);
  server->Drop();
  ASSERT_TRUE(ms.WaitFor([&] { return ms.CountLocked("message") >= 3; })) << "no re-send after the reconnect";
  ASSERT_EQ(pending.wait_for(kResendBound), std::future_status::ready) << "the re-send waited past its time-out";
  auto [resp, err] = pending.get();
  EXPECT_TRUE(err.Is(ErrMessageTimedOut)) << err.Message();
  auto msgs = ms.Sent("message");
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(attr(msgs[1], "id"), resp.ID);
  EXPECT_EQ(attr(msgs[2], "id"), resp.ID) << "the same message is sent again";

  // The send lock is free again.
  ms.Locked([&] { ms.withholdAck = false; });
  ASSERT_TRUE(client->WaitForConnection(testing::kWait));
  auto [next, nextErr] = client->SendMessage(Context::Background(), kContact, text("c"));
  EXPECT_FALSE(nextErr) << nextErr.Message();
}

TEST_F(SendTest, SendsDuringARemoteLogout) {
  ASSERT_FALSE(client->SendMessage(Context::Background(), kContact, text("a")).second);
  // An outbox worker keeps sending while the server ends the session; the
  // logout clears the device's ID under the sender's feet (the thread
  // sanitizer build checks that this is done under a lock).
  SendRequestExtra extra;
  extra.Timeout = 200ms;
  std::atomic<int> sends{0};
  auto sender = std::async(std::launch::async, [&] {
    Error last;
    const auto end = std::chrono::steady_clock::now() + testing::kWait;
    while (!last.Is(ErrNotLoggedIn) && std::chrono::steady_clock::now() < end) {
      last = client->SendMessage(Context::Background(), kContact, text("x"), {extra}).second;
      ++sends;
    }
    return last;
  });
  ASSERT_TRUE(testing::Eventually([&] { return sends.load() >= 2; }));
  ASSERT_FALSE(server->SendStreamError("401", "device_removed"));
  ASSERT_TRUE(recorder.WaitFor<events::LoggedOut>());
  ASSERT_EQ(sender.wait_for(2 * testing::kWait), std::future_status::ready);
  EXPECT_TRUE(sender.get().Is(ErrNotLoggedIn)) << "sends after the logout are refused";
  EXPECT_FALSE(device->GetID());
  EXPECT_TRUE(device->GetLID().IsEmpty());
}

}  // namespace
}  // namespace tessera
