// Receiving, receipts and sending through a real Client whose outgoing nodes
// go to an in-process fake server with fake peer devices (real Signal
// parties). Each test destroys the client before its final checks, which
// joins every task the client started, so "nothing was sent" is exact.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "support/fakewa/message_server.hpp"
#include "support/fakewa/peer_device.hpp"
#include "tessera/client.hpp"
#include "tessera/devicelist.hpp"
#include "tessera/errors.hpp"
#include "tessera/store/memory_store.hpp"

namespace tessera {
namespace {

using binary::Node;
using types::JID;
using namespace std::chrono_literals;

JID jid(const std::string& s) {
  auto r = types::ParseJID(s);
  EXPECT_TRUE(r.ok()) << s;
  return r.ok() ? *r : JID{};
}

const JID kOwn = jid("628000:4@s.whatsapp.net");
const JID kOwnLID = jid("900000:4@lid");
const JID kContact = jid("628111@s.whatsapp.net");
const JID kGroup = jid("123-456@g.us");

class MessagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    container = store::MemoryContainer::New();
    device = container->NewDevice();
    device->ID = kOwn;
    proto::ADVSignedDeviceIdentity account;
    account.set_details("signed details");
    account.set_accountsignaturekey(std::string(32, 'k'));
    device->Account = account;
    ASSERT_FALSE(device->Save(Context::Background()));
    client = NewClient(device);
    server.client = client.get();
    client->sendNodeHook = [this](const Node& n) { return server.Handle(n); };
    client->AddEventHandler([this](const events::EventPtr& e) {
      std::lock_guard l(evMu);
      evts.push_back(e);
    });
  }

  // Joins every task of the client; afterwards the recorded nodes are final.
  void Finish() {
    client.reset();
  }

  template <typename T>
  std::vector<const T*> Events() {
    std::lock_guard l(evMu);
    std::vector<const T*> out;
    for (const auto& e : evts) {
      if (const auto* t = events::As<T>(e)) out.push_back(t);
    }
    return out;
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

  std::shared_ptr<store::MemoryContainer> container;
  std::shared_ptr<store::Device> device;
  fakewa::MessageServer server{kOwn};
  std::unique_ptr<Client> client;
  std::mutex evMu;
  std::vector<events::EventPtr> evts;
};

TEST_F(MessagingTest, PrekeyMessagesFromNewContact) {
  fakewa::PeerDevice peer(jid("628111:3@s.whatsapp.net"));
  auto bundle = fakewa::BundleOf(*device);
  ASSERT_TRUE(bundle.ok());
  auto first = peer.EncryptFor(kOwn, text("halo"), *bundle);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(*first->Attrs.at("type").AsString(), "pkmsg");
  client->handleEncryptedMessage(messageNode(peer.JID(), "M1", {*first}, {{"notify", "Budi"}}));

  // The peer has no answer yet, so it still sends prekey messages; the client
  // decrypts them on the session the first one built.
  auto second = peer.EncryptFor(kOwn, text("cek saldo"), std::nullopt);
  ASSERT_TRUE(second.ok());
  client->handleEncryptedMessage(messageNode(peer.JID(), "M2", {*second}));
  Finish();

  auto msgs = Events<events::Message>();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]->Message->conversation(), "halo");
  EXPECT_EQ(msgs[0]->Info.Sender, peer.JID());
  EXPECT_EQ(msgs[0]->Info.Chat, kContact);
  EXPECT_EQ(msgs[0]->Info.PushName, "Budi");
  EXPECT_FALSE(msgs[0]->Info.IsFromMe);
  EXPECT_EQ(msgs[1]->Message->conversation(), "cek saldo");

  auto acks = server.Sent("ack");
  ASSERT_EQ(acks.size(), 2u);
  for (const auto& a : acks) {
    EXPECT_EQ(a.Attrs.size(), 3u) << a.XMLString();
    EXPECT_EQ(*a.Attrs.at("class").AsString(), "message");
    EXPECT_EQ(*a.Attrs.at("to").AsJID(), peer.JID());
  }
  auto receipts = server.Sent("receipt");
  ASSERT_EQ(receipts.size(), 2u);
  std::set<std::string> ids;
  for (const auto& r : receipts) {
    EXPECT_EQ(*r.Attrs.at("type").AsString(), "inactive");
    EXPECT_EQ(*r.Attrs.at("to").AsJID(), peer.JID());
    ids.insert(*r.Attrs.at("id").AsString());
  }
  EXPECT_EQ(ids, (std::set<std::string>{"M1", "M2"}));
}

TEST_F(MessagingTest, MessageFromOwnOtherDevice) {
  fakewa::PeerDevice phone(jid("628000:0@s.whatsapp.net"));
  proto::Message dsm;
  dsm.mutable_devicesentmessage()->set_destinationjid(kContact.String());
  dsm.mutable_devicesentmessage()->mutable_message()->set_conversation("sent from phone");
  auto enc = phone.EncryptFor(kOwn, dsm, *fakewa::BundleOf(*device));
  ASSERT_TRUE(enc.ok());
  client->handleEncryptedMessage(messageNode(phone.JID(), "P1", {*enc}, {{"recipient", kContact}}));
  Finish();

  auto msgs = Events<events::Message>();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0]->Info.IsFromMe);
  EXPECT_EQ(msgs[0]->Info.Chat, kContact);
  EXPECT_EQ(msgs[0]->Message->conversation(), "sent from phone");
  ASSERT_TRUE(msgs[0]->Info.DeviceSentMeta);
  auto receipts = server.Sent("receipt");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(*receipts[0].Attrs.at("type").AsString(), "sender");
  EXPECT_EQ(*receipts[0].Attrs.at("to").AsJID(), kContact);
  EXPECT_EQ(*receipts[0].Attrs.at("recipient").AsJID(), phone.JID());
}

TEST_F(MessagingTest, LIDAddressedSender) {
  fakewa::PeerDevice peer(jid("777:2@lid"));
  auto enc = peer.EncryptFor(kOwn, text("dari lid"), *fakewa::BundleOf(*device));
  ASSERT_TRUE(enc.ok());
  client->handleEncryptedMessage(messageNode(peer.JID(), "L1", {*enc},
                                             {{"addressing_mode", "lid"}, {"sender_pn", jid("628333@s.whatsapp.net")}}));
  Finish();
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
  client->handleEncryptedMessage(messageNode(kGroup, "G1", {*pk, *sk}, {{"participant", member.JID()}}));
  auto sk2 = member.GroupEncrypt(kGroup, text("kedua"));
  client->handleEncryptedMessage(messageNode(kGroup, "G2", {*sk2}, {{"participant", member.JID()}}));
  Finish();
  auto msgs = Events<events::Message>();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_TRUE(msgs[1]->Info.IsGroup);
  EXPECT_EQ(msgs[1]->Message->conversation(), "halo grup");
  EXPECT_EQ(msgs[2]->Message->conversation(), "kedua");
  EXPECT_TRUE(Events<events::UndecryptableMessage>().empty());
  auto receipts = server.Sent("receipt");
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(*receipts[0].Attrs.at("participant").AsJID(), member.JID());
}

TEST_F(MessagingTest, GroupMessageWithoutSenderKeyIsUnavailable) {
  fakewa::PeerDevice member(jid("628111:3@s.whatsapp.net"));
  ASSERT_TRUE(member.SenderKeyDistribution(kGroup).ok());
  auto sk = member.GroupEncrypt(kGroup, text("tanpa kunci"));
  ASSERT_TRUE(sk.ok());
  client->handleEncryptedMessage(messageNode(kGroup, "G3", {*sk}, {{"participant", member.JID()}}));
  Finish();
  auto undec = Events<events::UndecryptableMessage>();
  ASSERT_EQ(undec.size(), 1u);
  EXPECT_TRUE(undec[0]->IsUnavailable);
  EXPECT_TRUE(server.Sent("receipt").empty());
  EXPECT_EQ(server.Sent("ack").size(), 1u);
}

TEST_F(MessagingTest, BrokenPayloads) {
  fakewa::PeerDevice peer(jid("628111:3@s.whatsapp.net"));
  auto bundle = fakewa::BundleOf(*device);
  ASSERT_TRUE(bundle.ok());
  // Establish the session first.
  auto first = peer.EncryptFor(kOwn, text("satu"), *bundle);
  client->handleEncryptedMessage(messageNode(peer.JID(), "B0", {*first}));

  // Ciphertext that is no Signal message: undecryptable, acked, no receipt.
  Node garbage{"enc", {{"v", "2"}, {"type", "msg"}, {"decrypt-fail", "hide"}}, std::vector<uint8_t>{1, 2, 3, 4}};
  client->handleEncryptedMessage(messageNode(peer.JID(), "B1", {garbage}));

  // Unknown version: decrypts but produces nothing.
  auto v7 = peer.EncryptFor(kOwn, text("v7"), std::nullopt);
  v7->Attrs["v"] = "7";
  client->handleEncryptedMessage(messageNode(peer.JID(), "B2", {*v7}));

  // No attributes at all: not even acknowledged.
  client->handleEncryptedMessage(Node{"message", {}, {}});
  Finish();

  auto msgs = Events<events::Message>();
  ASSERT_EQ(msgs.size(), 1u);
  auto undec = Events<events::UndecryptableMessage>();
  ASSERT_EQ(undec.size(), 1u);
  EXPECT_EQ(undec[0]->Info.ID, "B1");
  EXPECT_EQ(undec[0]->DecryptFailMode, "hide");
  EXPECT_FALSE(undec[0]->IsUnavailable);

  std::set<std::string> acked, receipted;
  for (const auto& a : server.Sent("ack")) acked.insert(*a.Attrs.at("id").AsString());
  for (const auto& r : server.Sent("receipt")) receipted.insert(*r.Attrs.at("id").AsString());
  EXPECT_EQ(acked, (std::set<std::string>{"B0", "B1", "B2"}));
  EXPECT_EQ(receipted, std::set<std::string>{"B0"});
}

TEST_F(MessagingTest, MalformedProtobufPayloadIsSkipped) {
  fakewa::PeerDevice peer(jid("628111:3@s.whatsapp.net"));
  // A valid Signal message whose plaintext is not a Message (field 1 with a
  // length running past the end).
  proto::Message carrier;
  auto enc = peer.EncryptFor(kOwn, carrier, *fakewa::BundleOf(*device));
  ASSERT_TRUE(enc.ok());
  // Re-encrypt raw bytes through a normal message on the same session.
  std::string broken("\x0a\x7f\x01", 3);
  client->handleEncryptedMessage(messageNode(peer.JID(), "E0", {*enc}));
  auto raw = peer.EncryptRawFor(kOwn, std::vector<uint8_t>(broken.begin(), broken.end()));
  ASSERT_TRUE(raw.ok());
  client->handleEncryptedMessage(messageNode(peer.JID(), "E1", {*raw}));
  Finish();
  EXPECT_EQ(Events<events::Message>().size(), 1u);
  EXPECT_TRUE(Events<events::UndecryptableMessage>().empty());
  std::set<std::string> receipted;
  for (const auto& r : server.Sent("receipt")) receipted.insert(*r.Attrs.at("id").AsString());
  EXPECT_EQ(receipted, std::set<std::string>{"E0"});
}

TEST_F(MessagingTest, ChangedIdentityOnPrekeyMessageIsTrustedAgain) {
  // The contact reinstalled: same address, new identity key.
  {
    fakewa::PeerDevice before(jid("628111:3@s.whatsapp.net"));
    auto enc = before.EncryptFor(kOwn, text("lama"), *fakewa::BundleOf(*device));
    client->handleEncryptedMessage(messageNode(before.JID(), "I1", {*enc}));
  }
  fakewa::PeerDevice after(jid("628111:3@s.whatsapp.net"));
  auto enc = after.EncryptFor(kOwn, text("baru"), *fakewa::BundleOf(*device));
  client->handleEncryptedMessage(messageNode(after.JID(), "I2", {*enc}));

  client->AutoTrustIdentity = false;
  fakewa::PeerDevice third(jid("628111:3@s.whatsapp.net"));
  auto refused = third.EncryptFor(kOwn, text("ditolak"), *fakewa::BundleOf(*device));
  client->handleEncryptedMessage(messageNode(third.JID(), "I3", {*refused}));
  Finish();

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
}

TEST_F(MessagingTest, IdentityChangeNotificationClearsLIDUserRows) {
  const Context ctx = Context::Background();
  const keys::Key32 key{1};
  for (const char* addr : {"777_1:0", "777_1:2", "777:0", "628111:0"}) {
    ASSERT_FALSE(device->Identities->PutIdentity(ctx, addr, key));
    ASSERT_FALSE(device->Sessions->PutSession(ctx, addr, std::vector<uint8_t>{1, 2, 3}));
  }
  client->handleNotification(Node{"notification",
                                  {{"from", jid("777@lid")}, {"id", "N9"}, {"type", "encrypt"}, {"t", "1700000001"}},
                                  binary::Value::Nodes{Node{"identity", {}, {}}}});
  Finish();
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
  ASSERT_EQ(server.Sent("ack").size(), 1u);
}

TEST_F(MessagingTest, ReceiptsBecomeEventsAndAreAcked) {
  client->handleReceipt(Node{"receipt",
                             {{"from", jid("628111:3@s.whatsapp.net")}, {"id", "S1"}, {"t", "1700000002"},
                              {"type", "read"}},
                             binary::Value::Nodes{Node{"list", {}, binary::Value::Nodes{Node{"item", {{"id", "S2"}}, {}}}}}});
  // Unparseable (group receipt without participants): no event, still acked.
  client->handleReceipt(Node{"receipt", {{"from", kGroup}, {"id", "S3"}, {"t", "1"}}, {}});
  Finish();
  auto receipts = Events<events::Receipt>();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]->MessageIDs, (std::vector<std::string>{"S1", "S2"}));
  EXPECT_EQ(receipts[0]->Type, "read");
  auto acks = server.Sent("ack");
  ASSERT_EQ(acks.size(), 2u);
  for (const auto& a : acks) EXPECT_EQ(*a.Attrs.at("class").AsString(), "receipt");
  std::set<std::string> types;
  for (const auto& a : acks) {
    if (auto it = a.Attrs.find("type"); it != a.Attrs.end()) types.insert(*it->second.AsString());
  }
  EXPECT_EQ(types, std::set<std::string>{"read"});
}

TEST_F(MessagingTest, PlaceholderResendResponseIsNotRaised) {
  fakewa::PeerDevice phone(jid("628000:0@s.whatsapp.net"));
  proto::Message m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(proto::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE);
  pm->mutable_peerdataoperationrequestresponsemessage()->set_peerdataoperationrequesttype(
      proto::PLACEHOLDER_MESSAGE_RESEND);
  auto enc = phone.EncryptFor(kOwn, m, *fakewa::BundleOf(*device));
  client->handleEncryptedMessage(
      messageNode(phone.JID(), "PH1", {*enc}, {{"category", "peer"}, {"recipient", kOwn.ToNonAD()}}));
  Finish();
  // Only the protocol message itself is raised; nothing is unpacked from it.
  auto msgs = Events<events::Message>();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0]->Message->has_protocolmessage());
  // A peer message is answered with a "peer_msg" receipt to the own user.
  bool peerReceipt = false;
  for (const auto& r : server.Sent("receipt")) {
    if (auto it = r.Attrs.find("type"); it != r.Attrs.end() && *it->second.AsString() == "peer_msg") {
      peerReceipt = true;
      EXPECT_EQ(*r.Attrs.at("to").AsJID(), types::NewJID("628000", types::LegacyUserServer));
    }
  }
  EXPECT_TRUE(peerReceipt);
}

TEST_F(MessagingTest, EventBufferHandlesARepeatedCiphertextOnce) {
  fakewa::PeerDevice peer(jid("628111:3@s.whatsapp.net"));
  auto enc = peer.EncryptFor(kOwn, text("sekali"), *fakewa::BundleOf(*device));
  ASSERT_TRUE(enc.ok());
  client->EnableDecryptedEventBuffer = true;
  client->handleEncryptedMessage(messageNode(peer.JID(), "EB1", {*enc}));
  // The server delivers the same node again (say, after a reconnect).
  client->handleEncryptedMessage(messageNode(peer.JID(), "EB1", {*enc}));
  Finish();
  EXPECT_EQ(Events<events::Message>().size(), 1u);
  EXPECT_TRUE(Events<events::UndecryptableMessage>().empty()) << "a repeat is recognised, not a decryption failure";
  EXPECT_EQ(server.Sent("ack").size(), 2u);
  EXPECT_EQ(server.Sent("receipt").size(), 1u);
}

// ---- sending -------------------------------------------------------------

class SendTest : public MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    for (auto* p : {&c0, &c3, &phone, &self}) server.Add(*p);
  }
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
    std::lock_guard l(server.mu);
    EXPECT_TRUE(server.decryptErrors.empty()) << server.decryptErrors.front();
    const auto& got = server.delivered[resp.ID];
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got.at(c0.JID().String()).conversation(), "pulsa 10k");
    EXPECT_EQ(got.at(c3.JID().String()).conversation(), "pulsa 10k");
    const auto& own = got.at(phone.JID().String());
    ASSERT_TRUE(own.has_devicesentmessage());
    EXPECT_EQ(own.devicesentmessage().destinationjid(), kContact.String());
    EXPECT_EQ(own.devicesentmessage().message().conversation(), "pulsa 10k");
    EXPECT_EQ(server.encTypes[resp.ID], (std::vector<std::string>{"pkmsg", "pkmsg", "pkmsg"}));
    EXPECT_TRUE(server.hadDeviceIdentity[resp.ID]);
    EXPECT_EQ(server.prekeyFetches, 1);
    EXPECT_EQ(server.fetchedDevices.size(), 3u);
    EXPECT_EQ(server.usyncQueries, 1);
  }
  auto msgNode = server.Sent("message").at(0);
  EXPECT_EQ(*msgNode.Attrs.at("type").AsString(), "text");
  EXPECT_EQ(*msgNode.Attrs.at("to").AsJID(), kContact);

  // The contact's device 3 answers: its session is now acknowledged.
  auto reply = c3.EncryptFor(kOwn, text("ok"), std::nullopt);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply->Attrs.at("type").AsString(), "msg");
  client->handleEncryptedMessage(messageNode(c3.JID(), "R1", {*reply}));

  auto [resp2, err2] = client->SendMessage(Context::Background(), kContact, text("kedua"));
  ASSERT_FALSE(err2) << err2.Message();
  auto msgs = Events<events::Message>();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]->Message->conversation(), "ok") << "a normal message on the session the client built";
  std::lock_guard l(server.mu);
  EXPECT_EQ(server.prekeyFetches, 1) << "existing sessions are reused";
  EXPECT_EQ(server.usyncQueries, 1) << "device lists come from the cache";
  ASSERT_EQ(server.delivered[resp2.ID].size(), 3u);
  EXPECT_EQ(server.delivered[resp2.ID].at(c3.JID().String()).conversation(), "kedua");
  // Device 3 has answered, so it gets a normal message; the others have not.
  EXPECT_EQ(server.encTypes[resp2.ID], (std::vector<std::string>{"pkmsg", "msg", "pkmsg"}));
}

TEST_F(SendTest, NormalMessagesOnlyCarryNoDeviceIdentity) {
  // Every device replies once, then the next send is all "msg".
  ASSERT_FALSE(client->SendMessage(Context::Background(), kContact, text("a")).second);
  int n = 0;
  for (auto* p : {&c0, &c3, &phone}) {
    auto r = p->EncryptFor(kOwn, text("ok"), std::nullopt);
    ASSERT_TRUE(r.ok());
    client->handleEncryptedMessage(messageNode(p->JID(), "R" + std::to_string(n++), {*r}));
  }
  auto [resp, err] = client->SendMessage(Context::Background(), kContact, text("b"));
  ASSERT_FALSE(err);
  std::lock_guard l(server.mu);
  EXPECT_EQ(server.encTypes[resp.ID], (std::vector<std::string>{"msg", "msg", "msg"}));
  EXPECT_FALSE(server.hadDeviceIdentity[resp.ID]);
}

TEST_F(SendTest, AckErrorsAndTimeout) {
  server.ackError = 479;
  auto [resp, err] = client->SendMessage(Context::Background(), kContact, text("x"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrServerReturnedError));
  EXPECT_EQ(err.Message(), "server returned error 479");
  EXPECT_EQ(std::chrono::system_clock::to_time_t(resp.Timestamp), 1700000123);

  server.ackError = 0;
  server.withholdAck = true;
  SendRequestExtra extra;
  extra.Timeout = 50ms;
  auto [resp2, err2] = client->SendMessage(Context::Background(), kContact, text("y"), {extra});
  EXPECT_TRUE(err2.Is(ErrMessageTimedOut)) << err2.Message();
  EXPECT_EQ(resp2.ID.size(), 22u);
}

TEST_F(SendTest, RecipientChecksSendNothing) {
  auto [r1, e1] = client->SendMessage(Context::Background(), jid("628111:3@s.whatsapp.net"), text("x"));
  EXPECT_TRUE(e1.Is(ErrRecipientADJID));
  auto [r2, e2] = client->SendMessage(Context::Background(), jid("628111@interop"), text("x"));
  EXPECT_TRUE(e2.Is(ErrUnknownServer));
  EXPECT_EQ(e2.Message(), "can't send message to unknown server interop");
  auto [r3, e3] = client->SendMessage(Context::Background(), kContact, text("x"), {SendRequestExtra{}, SendRequestExtra{}});
  EXPECT_EQ(e3.Message(), "only one extra parameter may be provided to SendMessage");
  Finish();
  EXPECT_TRUE(server.sent.empty());
}

TEST_F(SendTest, RecipientWithoutReachableDeviceFails) {
  // A user the server lists with no devices: nothing reaches them, so the
  // send must not succeed on the strength of the own phone's copy.
  auto [resp, err] = client->SendMessage(Context::Background(), jid("628999@s.whatsapp.net"), text("x"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("no device of 628999@s.whatsapp.net"), std::string::npos) << err.Message();
  EXPECT_TRUE(server.Sent("message").empty());
}

TEST_F(SendTest, ConcurrentSendsAreSerialised) {
  server.ackDelay = 30ms;
  std::thread t1([&] { EXPECT_FALSE(client->SendMessage(Context::Background(), kContact, text("1")).second); });
  std::thread t2([&] { EXPECT_FALSE(client->SendMessage(Context::Background(), kContact, text("2")).second); });
  t1.join();
  t2.join();
  // Each message node is written only after the previous one's ack came.
  std::lock_guard l(server.mu);
  std::vector<std::string> seq;
  for (const auto& n : server.sent) {
    if (n.Tag == "message") seq.push_back("message");
    if (n.Tag == "server-ack-delivered") seq.push_back("ack");
  }
  EXPECT_EQ(seq, (std::vector<std::string>{"message", "ack", "message", "ack"}));
}

TEST_F(SendTest, DeviceNotificationsKeepTheCacheRight) {
  ASSERT_FALSE(client->SendMessage(Context::Background(), kContact, text("a")).second);
  EXPECT_EQ(server.usyncQueries, 1);
  // A removal whose hash the client cannot reproduce drops the entry.
  Node bad{"notification",
           {{"from", kContact}, {"id", "N1"}, {"type", "devices"}, {"t", "1"}},
           binary::Value::Nodes{Node{"remove", {{"device_hash", "2:AAAAAAAA"}},
                                     binary::Value::Nodes{Node{"device", {{"jid", c3.JID()}}, {}}}}}};
  client->handleNotification(bad);
  ASSERT_FALSE(client->SendMessage(Context::Background(), kContact, text("b")).second);
  EXPECT_EQ(server.usyncQueries, 2);

  // A removal with the right hash updates the list without a query.
  const std::string hash = participantListHashV2({c0.JID()});
  Node good{"notification",
            {{"from", kContact}, {"id", "N2"}, {"type", "devices"}, {"t", "1"}},
            binary::Value::Nodes{Node{"remove", {{"device_hash", hash}},
                                      binary::Value::Nodes{Node{"device", {{"jid", c3.JID()}}, {}}}}}};
  client->handleNotification(good);
  auto [resp, err] = client->SendMessage(Context::Background(), kContact, text("c"));
  ASSERT_FALSE(err);
  Finish();
  EXPECT_EQ(server.usyncQueries, 2);
  EXPECT_EQ(server.delivered[resp.ID].size(), 2u) << "device 3 is gone";
  std::set<std::string> acked;
  for (const auto& a : server.Sent("ack")) {
    if (*a.Attrs.at("class").AsString() == "notification") acked.insert(*a.Attrs.at("id").AsString());
  }
  EXPECT_EQ(acked, (std::set<std::string>{"N1", "N2"}));
}

}  // namespace
}  // namespace tessera
