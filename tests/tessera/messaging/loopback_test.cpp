// Messaging over the real connection: WebSocket, Noise and the binary codec
// to the scripted fake server, with fake peer devices behind it.
#include <gtest/gtest.h>

#include <thread>

#include "support/fakewa/peer_device.hpp"
#include "support/fakewa/script.hpp"
#include "tessera/client_fixture.hpp"
#include "tessera/test_jid.hpp"

namespace tessera {
namespace {

using binary::Node;
using binary::Value;
using types::JID;
using namespace std::chrono_literals;

using testing::jid;

class MessagingLoopbackTest : public testing::ClientFixture {};

// Takes one message in and one out through the same connected client. The incoming one must lead
// to an event, an ack and a receipt; the outgoing one must reach both devices of the contact in a
// form each can decrypt.
TEST_F(MessagingLoopbackTest, ReceiveThenSendOverTheConnection) {
  Pair();
  // Pair has to come first, as the device's ID is read here.
  const JID own = *device->ID;
  const JID contact = jid("628111@s.whatsapp.net");
  fakewa::PeerDevice c0(jid("628111:0@s.whatsapp.net"));
  fakewa::PeerDevice c3(jid("628111:3@s.whatsapp.net"));
  // Declared after the peers, so on leaving the test, also through a failed ASSERT, it is
  // destroyed before them.
  auto stop = StopClientAtExit();  // the server's answers below read these locals
  server->SetPreKeyCount(50);
  // Answers for each user asked about; one that is neither the contact nor the own account gets an
  // empty device list.
  server->AnswerIQ("usync", [&](const Node& req) -> std::optional<Node> {
    Value::Nodes users;
    for (const auto& user : req.GetChildByTag("usync", "list").GetChildren()) {
      JID u = *user.Attrs.at("jid").AsJID();
      Value::Nodes devs;
      if (u == contact) {
        devs = {Node{"device", {{"id", "0"}}, {}}, Node{"device", {{"id", "3"}}, {}}};
      } else if (u == own.ToNonAD()) {
        // The own account lists just this client's device, so no other own device should get a
        // copy of the reply.
        devs = {Node{"device", {{"id", std::to_string(own.Device)}}, {}}};
      }
      Node devices{"devices", {}, Value::Nodes{Node{"device-list", {}, std::move(devs)}}};
      users.push_back(Node{"user", {{"jid", u}}, Value::Nodes{std::move(devices)}});
    }
    return fakewa::ResultFor(req, Value::Nodes{Node{"usync", {}, Value::Nodes{Node{"list", {}, std::move(users)}}}});
  });
  // Serves three kinds of request in one namespace: a fetch of key bundles, a count of prekeys,
  // and anything else, which gets an empty result.
  server->AnswerIQ("encrypt", [&](const Node& req) -> std::optional<Node> {
    if (auto [key, isFetch] = req.GetOptionalChildByTag("key"); isFetch) {
      Value::Nodes bundles;
      for (const auto& u : key.GetChildren()) {
        JID d = *u.Attrs.at("jid").AsJID();
        if (d == c0.JID()) bundles.push_back(c0.BundleNode());
        if (d == c3.JID()) bundles.push_back(c3.BundleNode());
      }
      return fakewa::ResultFor(req, Value::Nodes{Node{"list", {}, std::move(bundles)}});
    }
    if (req.GetOptionalChildByTag("count").second) {
      return fakewa::ResultFor(req, Value::Nodes{Node{"count", {{"value", "50"}}, {}}});
    }
    return fakewa::ResultFor(req);
  });
  MakeClient();
  ConnectAndWait();

  // Receiving: a prekey message from device 3 of a new contact.
  proto::Message hello;
  hello.set_conversation("cek harga");
  auto bundle = fakewa::BundleOf(*device);
  ASSERT_TRUE(bundle.ok());
  auto enc = c3.EncryptFor(own, hello, *bundle);
  ASSERT_TRUE(enc.ok());
  // Send returns an error, so false means that the node went out.
  ASSERT_FALSE(server->Send(Node{"message",
                                 {{"from", c3.JID()}, {"id", "IN1"}, {"t", "1700000000"}, {"type", "text"}},
                                 Value::Nodes{*enc}}));
  ASSERT_TRUE(recorder.WaitFor<events::Message>());
  auto msgs = recorder.All<events::Message>();
  EXPECT_EQ(msgs[0]->Message->conversation(), "cek harga");
  // The inner lambda copies tag and id, because it outlives the call that made it. The id is
  // looked up before it is read, as nodes without one pass through here too.
  auto isFor = [](const std::string& tag, const std::string& id) {
    return [tag, id](const Node& n) {
      auto it = n.Attrs.find("id");
      return n.Tag == tag && it != n.Attrs.end() && it->second.DefaultText() == id;
    };
  };
  auto ack = server->WaitFor(isFor("ack", "IN1"), testing::kWait);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Attrs.at("class").DefaultText(), "message");
  // The incoming message had type "text", but the ack of a message does not repeat it.
  EXPECT_EQ(ack->Attrs.count("type"), 0u);
  auto receipt = server->WaitFor(isFor("receipt", "IN1"), testing::kWait);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->Attrs.at("type").DefaultText(), "inactive");
  // The receipt goes to the sending device, not to the contact's bare address.
  EXPECT_EQ(*receipt->Attrs.at("to").AsJID(), c3.JID());

  // Sending: both devices of the contact get their copy; the call returns
  // with the timestamp of the server's ack.
  proto::Message reply;
  reply.set_conversation("harga 10k: 10.500");
  std::pair<SendResponse, Error> result;
  // SendMessage waits for the server's ack, which this thread has to send, so the call needs a
  // thread of its own.
  std::thread sender([&] { result = client->SendMessage(Context::Background(), contact, reply); });
  auto sent = server->WaitFor([](const Node& n) { return n.Tag == "message"; }, testing::kWait);
  ASSERT_TRUE(sent);
  std::map<std::string, std::string> got;
  for (const auto& to : sent->GetChildByTag("participants").GetChildren()) {
    JID d = *to.Attrs.at("jid").AsJID();
    fakewa::PeerDevice* peer = d == c0.JID() ? &c0 : d == c3.JID() ? &c3 : nullptr;
    // A copy addressed to any device but these two fails the test here.
    ASSERT_NE(peer, nullptr) << d.String();
    auto m = peer->Decrypt(own, to.GetChildByTag("enc"));
    ASSERT_TRUE(m.ok()) << m.error().Message();
    got[d.String()] = m->conversation();
  }
  // Comparing the whole map also catches a device that got no copy.
  EXPECT_EQ(got, (std::map<std::string, std::string>{{c0.JID().String(), "harga 10k: 10.500"},
                                                      {c3.JID().String(), "harga 10k: 10.500"}}));
  const std::string id = sent->Attrs.at("id").DefaultText();
  // The ack must repeat the id the client chose. Its time is 500 seconds after that of the
  // incoming message, so the two cannot be confused in the result.
  ASSERT_FALSE(server->Send(Node{"ack", {{"id", id}, {"class", "message"}, {"t", "1700000500"}, {"from", contact}}, {}}));
  // The thread writes result, so it may be read only after the join.
  sender.join();
  ASSERT_FALSE(result.second) << result.second.Message();
  EXPECT_EQ(result.first.ID, id);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(result.first.Timestamp), 1700000500);
}

}  // namespace
}  // namespace tessera
