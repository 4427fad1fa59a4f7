// Retry receipts over the real connection: WebSocket, Noise and the binary
// codec to the scripted fake server, with fake peer devices (real Signal
// parties) behind it. Peers ask the client to re-send what they could not
// decrypt; the client asks peers to re-send what it could not decrypt.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "support/fakewa/peer_device.hpp"
#include "support/fakewa/script.hpp"
#include "tessera/client_fixture.hpp"
#include "signal/messages.hpp"
#include "tessera/send.hpp"
#include "tessera/prekeys.hpp"
#include "tessera/test_jid.hpp"

namespace tessera {
namespace {

using binary::Node;
using binary::Value;
using types::JID;
using namespace std::chrono_literals;

using testing::jid;

// A missing attribute reads as "", just like an empty one, so a comparison with a real value fails
// cleanly where Attrs.at would throw.
std::string attr(const Node& n, const char* key) {
  auto it = n.Attrs.find(key);
  return it == n.Attrs.end() ? std::string() : it->second.DefaultText();
}

// Content that is not bytes, such as child nodes or nothing, gives an empty vector, so a wrong
// kind of content shows up as a failed comparison and no null pointer is followed.
std::vector<uint8_t> bytesOf(const Node& n) {
  const auto* b = n.Content.AsBytes();
  return b ? std::vector<uint8_t>(b->begin(), b->end()) : std::vector<uint8_t>{};
}

proto::Message text(const std::string& s) {
  proto::Message m;
  m.set_conversation(s);
  return m;
}

const JID kContact = jid("628111@s.whatsapp.net");
// Goes into the <retry> child, while the receipt around it carries 1700000500. The two differ so
// that a test can tell which one the client copies into the re-sent message.
constexpr const char* kRetryTime = "1700000400";

// Each test calls Start, then either SendText followed by RetryReceipt (the client is asked to
// re-send) or UndecryptableFromC3 followed by MessageNode (the client has to ask). Deliver pushes
// a node to the client, and WaitResend and WaitRetryReceipt poll what the server has recorded.
// Both directions run on real Signal sessions, so the order of encrypting, decrypting and deleting
// sessions matters.
class RetryTest : public testing::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so it has to be checked
    // here before its results are used.
    if (HasFatalFailure()) return;
    // Pairing comes first because the next line dereferences device->ID.
    Pair();
    own = *device->ID;
    // The tests compare the serialized form of this account byte for byte with the device-identity
    // nodes the client sends, so it must be saved to the device before the client starts.
    account.set_details("signed details");
    account.set_accountsignaturekey(std::string(32, 'k'));
    device->Account = account;
    ASSERT_FALSE(device->Save(Context::Background()));
    server->SetPreKeyCount(50);
    // Keyed by full device JID. The key fetch below can hand out a bundle only for a device in
    // this map.
    for (auto* p : {&c0, &c3, &ownDevice2, &phone}) peers[p->JID()] = p;

    // The contact is listed with device 0 alone and the own account with this device alone, so an
    // ordinary send reaches c0 but never c3, ownDevice2 or phone. Those come into play only
    // through the nodes the tests deliver. A user who is neither gets an empty device list.
    server->AnswerIQ("usync", [this](const Node& req) -> std::optional<Node> {
      Value::Nodes users;
      for (const auto& user : req.GetChildByTag("usync", "list").GetChildren()) {
        JID u = *user.Attrs.at("jid").AsJID();
        Value::Nodes devs;
        if (u == kContact) devs = {Node{"device", {{"id", "0"}}, {}}};
        if (u == own.ToNonAD()) devs = {Node{"device", {{"id", std::to_string(own.Device)}}, {}}};
        Node devices{"devices", {}, Value::Nodes{Node{"device-list", {}, std::move(devs)}}};
        users.push_back(Node{"user", {{"jid", u}}, Value::Nodes{std::move(devices)}});
      }
      return fakewa::ResultFor(req, Value::Nodes{Node{"usync", {}, Value::Nodes{Node{"list", {}, std::move(users)}}}});
    });
    // One handler covers the namespace: a <key> child asks for bundles, a <count> child asks how
    // many prekeys are left, and anything else gets an empty result.
    server->AnswerIQ("encrypt", [this](const Node& req) -> std::optional<Node> {
      if (auto [key, isFetch] = req.GetOptionalChildByTag("key"); isFetch) {
        // Counts requests, not devices: one request naming several devices adds 1.
        ++prekeyFetches;
        Value::Nodes bundles;
        for (const auto& u : key.GetChildren()) {
          auto it = peers.find(*u.Attrs.at("jid").AsJID());
          // A device that is not in the map is left out of the list; the request as a whole still
          // succeeds.
          if (it != peers.end()) bundles.push_back(it->second->BundleNode());
        }
        return fakewa::ResultFor(req, Value::Nodes{Node{"list", {}, std::move(bundles)}});
      }
      if (req.GetOptionalChildByTag("count").second) {
        return fakewa::ResultFor(req, Value::Nodes{Node{"count", {{"value", "50"}}, {}}});
      }
      return fakewa::ResultFor(req);
    });
  }

  // Kept out of SetUp so that a test decides when to connect. The clock is replaced before
  // connecting and adds clockShift on each call, so a test moves the client's time by storing a
  // new shift, without sleeping.
  void Start() {
    MakeClient();
    client->Timing.Now = [this] { return std::chrono::system_clock::now() + clockShift.load(); };
    ConnectAndWait();
  }

  // Sends a text to the contact, checks that device 0 decrypts it, acks it.
  std::string SendText(const std::string& body) {
    // The wait below matches on shape and not on id, so messages recorded earlier have to go first
    // or an old one would be taken for this send.
    server->Clear();
    std::pair<SendResponse, Error> result;
    // The send runs on its own thread because this one plays the server meanwhile: it finds the
    // message node, decrypts it and returns the ack. The thread writes result, which may be read
    // only after the join.
    std::thread sender([&] { result = client->SendMessage(Context::Background(), kContact, text(body)); });
    auto sent = server->WaitFor(
        [](const Node& n) { return n.Tag == "message" && n.GetOptionalChildByTag("participants").second; },
        testing::kWait);
    std::string id;
    if (sent) {
      id = attr(*sent, "id");
      for (const auto& to : sent->GetChildByTag("participants").GetChildren()) {
        // Decrypting does more than check the text: it gives c0 its session with the client, which
        // later re-sends without new keys depend on.
        if (*to.Attrs.at("jid").AsJID() != c0.JID()) continue;
        auto m = c0.Decrypt(own, to.GetChildByTag("enc"));
        EXPECT_TRUE(m.ok()) << m.error().Message();
        if (m.ok()) {
          EXPECT_EQ(m->conversation(), body);
        }
      }
      EXPECT_FALSE(server->Send(Node{"ack", {{"id", id}, {"class", "message"}, {"t", "1700000300"}, {"from", kContact}}, {}}));
    }
    // Joined even when no message node was seen, since destroying a joinable thread would
    // terminate the program.
    sender.join();
    EXPECT_TRUE(sent) << "no message node for " << body;
    EXPECT_FALSE(result.second) << result.second.Message();
    // The first send fetched the contact's bundle; tests count the fetches
    // that retries make.
    prekeyFetches = 0;
    // Empty when no message node arrived; the failed expectation above has then already marked the
    // test.
    return id;
  }

  // A retry receipt from a peer device about message id; with keys, its
  // fresh bundle goes along as a device that lost its session would send.
  Node RetryReceipt(fakewa::PeerDevice& from, const std::string& id, int count, bool withKeys,
                    binary::Attrs extra = {}) {
    // The peer's bundle node is taken apart and its pieces reused: the registration goes into
    // every receipt, the keys only on request.
    Node bundle = from.BundleNode();
    Value::Nodes children{
        Node{"retry", {{"count", std::to_string(count)}, {"id", id}, {"t", kRetryTime}, {"v", "1"}}, {}},
        bundle.GetChildByTag("registration"),
    };
    // MalformedRetryReceiptsAreRejected edits these nodes by position: among the children retry is
    // 0, registration 1 and keys 2, and inside keys the identity is 1. Reordering them would break
    // that test.
    if (withKeys) {
      children.push_back(Node{"keys",
                              {},
                              Value::Nodes{bundle.GetChildByTag("type"), bundle.GetChildByTag("identity"),
                                           bundle.GetChildByTag("key"), bundle.GetChildByTag("skey"),
                                           Node{"device-identity", {}, std::vector<uint8_t>{1, 2, 3}}}});
    }
    binary::Attrs attrs{{"from", from.JID()}, {"id", id}, {"type", "retry"}, {"t", "1700000500"}};
    // Assignment lets extra replace a default as well as add to it. The group test passes "from"
    // to put the group in place of the device, and "participant" as a new attribute.
    for (auto& [k, v] : extra) attrs[k] = v;
    return Node{"receipt", std::move(attrs), std::move(children)};
  }

  // Re-sent copies of message id: "message" nodes with a bare "enc".
  std::vector<Node> Resends(const std::string& id) {
    // The first send has the same id but keeps its enc under participants, so it is not counted.
    std::vector<Node> out;
    for (const auto& n : server->Received()) {
      if (n.Tag == "message" && attr(n, "id") == id && n.GetOptionalChildByTag("enc").second) out.push_back(n);
    }
    return out;
  }
  // nth starts at 1 and counts from the last server->Clear(). A timeout gives nullopt.
  std::optional<Node> WaitResend(const std::string& id, size_t nth = 1) {
    if (!testing::Eventually([&] { return Resends(id).size() >= nth; })) return std::nullopt;
    // The list is read a second time and may have grown since the wait, but entries are appended
    // in order, so index nth - 1 still names the same node.
    return Resends(id)[nth - 1];
  }

  // Retry receipts the client sent for message id, in order.
  std::vector<Node> RetryReceiptsSent(const std::string& id) {
    std::vector<Node> out;
    for (const auto& n : server->Received()) {
      // The type has to be checked because an ordinary receipt can carry the id of a message too.
      if (n.Tag == "receipt" && attr(n, "type") == "retry" && attr(n, "id") == id) out.push_back(n);
    }
    return out;
  }
  std::optional<Node> WaitRetryReceipt(const std::string& id, size_t nth) {
    if (!testing::Eventually([&] { return RetryReceiptsSent(id).size() >= nth; })) return std::nullopt;
    return RetryReceiptsSent(id)[nth - 1];
  }

  // A failed assertion here returns from Deliver only; the calling test is marked as failed but
  // runs on.
  void Deliver(const Node& n) { ASSERT_FALSE(server->Send(n)) << n.XMLString(); }

  // The time is fixed because the client's retry receipt has to repeat it.
  Node MessageNode(const JID& from, const std::string& id, Node enc) {
    return Node{"message", {{"from", from}, {"id", id}, {"t", "1700000100"}, {"type", "text"}}, Value::Nodes{std::move(enc)}};
  }

  // c3 gets a session with the client (its first message is decrypted),
  // then the client loses that session: c3's next message cannot be read
  // (its one-time prekey is used up and the session is gone).
  Node UndecryptableFromC3(const std::string& firstID) {
    // Encrypting against the device's own bundle lets c3 open a session without asking the server
    // for keys.
    auto bundle = fakewa::BundleOf(*device);
    EXPECT_TRUE(bundle.ok());
    auto first = c3.EncryptFor(own, text("satu"), *bundle);
    EXPECT_TRUE(first.ok());
    Deliver(MessageNode(c3.JID(), firstID, *first));
    // The receipt shows that the client has dealt with the first message. Deleting earlier could
    // come before the session is stored, and the next message would then decrypt after all.
    EXPECT_TRUE(server->WaitFor([&](const Node& n) { return n.Tag == "receipt" && attr(n, "id") == firstID; },
                                testing::kWait));
    EXPECT_FALSE(device->Sessions->DeleteSession(Context::Background(), store::SignalAddressString(c3.JID())));
    // With no bundle, c3 goes on with the session it already holds. The result stays unreadable to
    // the client, so the tests deliver this one node several times and under several ids.
    auto enc = c3.EncryptFor(own, text("dua"), std::nullopt);
    EXPECT_TRUE(enc.ok());
    return *enc;
  }

  // The full JID with the device number; ToNonAD() gives the account without it.
  JID own;
  proto::ADVSignedDeviceIdentity account;
  fakewa::PeerDevice c0{jid("628111:0@s.whatsapp.net")};
  // A second device of the contact that usync does not list, so the client has no session with it
  // unless a test creates one.
  fakewa::PeerDevice c3{jid("628111:3@s.whatsapp.net")};
  fakewa::PeerDevice ownDevice2{jid("628123456:2@s.whatsapp.net")};
  fakewa::PeerDevice phone{jid("628123456:0@s.whatsapp.net")};
  std::map<JID, fakewa::PeerDevice*> peers;
  std::atomic<int> prekeyFetches{0};
  // Added to the real time by the clock that Start installs.
  std::atomic<std::chrono::seconds> clockShift{std::chrono::seconds(0)};
};

// ---- answering peers' retry receipts ---------------------------------------

TEST_F(RetryTest, PeerThatLostItsSessionGetsTheSameMessageOverANewSession) {
  Start();
  const std::string id = SendText("harga 10k: 10.500");
  // The contact's device lost its session with us: the old one is gone.
  ASSERT_FALSE(c0.Store().Sessions->DeleteSession(Context::Background(), store::SignalAddressString(own)));
  server->Clear();
  Deliver(RetryReceipt(c0, id, 1, /*withKeys=*/true));

  auto resent = WaitResend(id);
  ASSERT_TRUE(resent);
  // The re-send is addressed to the one device that asked, not to the contact as a whole.
  EXPECT_EQ(*resent->Attrs.at("to").AsJID(), c0.JID());
  EXPECT_EQ(attr(*resent, "type"), "text");
  EXPECT_EQ(attr(*resent, "t"), kRetryTime) << "the time the retry request names";
  EXPECT_EQ(attr(*resent, "device_fanout"), "false");
  EXPECT_FALSE(resent->GetOptionalChildByTag("participants").second);
  const Node& enc = resent->GetChildByTag("enc");
  EXPECT_EQ(attr(enc, "type"), "pkmsg") << "a new session from the keys in the receipt";
  EXPECT_EQ(attr(enc, "count"), "1");
  // The identity that goes with the prekey message is the account saved in SetUp, serialized.
  auto [identity, hasIdentity] = resent->GetOptionalChildByTag("device-identity");
  ASSERT_TRUE(hasIdentity);
  // Wrapping the expected bytes in a node lets both sides go through bytesOf and compare as
  // vectors.
  EXPECT_EQ(bytesOf(identity), bytesOf(Node{"x", {}, binary::Bytes::Copy(account.SerializeAsString())}));
  // c0 has no session any more, so this can succeed only if the client encrypted with the keys
  // from the receipt.
  auto got = c0.Decrypt(own, enc);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->conversation(), "harga 10k: 10.500");
  EXPECT_EQ(prekeyFetches.load(), 0) << "the receipt's keys are used, nothing is fetched";
  EXPECT_TRUE(logger->WaitFor("Sent retry #1 for 628111@s.whatsapp.net/" + id));
}

TEST_F(RetryTest, SessionIsRebuiltForARetryAtMostOncePerHour) {
  Start();
  const std::string id = SendText("saldo anda 50.000");
  server->Clear();
  // A rebuild shows as a prekey fetch for the device; every re-send,
  // rebuilt or not, must decrypt on the peer.
  struct Step {
    int count;
    std::chrono::seconds shift;
    // A running total since SendText, not the fetches of this step alone.
    int fetchesAfter;
  };
  // The steps build on each other and cannot be reordered. The rebuild at #2 starts the hour: #3
  // falls inside it, and #4 comes at 3660 s, which is 61 minutes later. That rebuild raises the
  // total from 1 to 2.
  const Step steps[] = {
      {1, 0s, 0},     // first retry: the existing session is kept
      {2, 0s, 1},     // later retry, never rebuilt before: rebuild
      {3, 0s, 1},     // within the hour of that rebuild: existing session
      {4, 3660s, 2},  // over an hour later: rebuild again
  };
  size_t nth = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("retry #" + std::to_string(s.count));
    // Set before the receipt is delivered, so the client already sees the new time when it handles
    // it.
    clockShift = s.shift;
    // Without keys in the receipt a rebuild has to fetch a bundle, which is what makes it
    // countable.
    Deliver(RetryReceipt(c0, id, s.count, /*withKeys=*/false));
    // Every re-send has the same id, so the step waits for one more than the last step did;
    // otherwise it would pick up an earlier copy.
    auto resent = WaitResend(id, ++nth);
    ASSERT_TRUE(resent);
    const Node& enc = resent->GetChildByTag("enc");
    EXPECT_EQ(attr(enc, "count"), std::to_string(s.count));
    auto got = c0.Decrypt(own, enc);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->conversation(), "saldo anda 50.000");
    EXPECT_EQ(prekeyFetches.load(), s.fetchesAfter);
  }
  // The two rebuilds are those of retries #2 and #4.
  EXPECT_EQ(logger->Count("because retry count > 1 and over an hour since last recreation"), 2);
}

TEST_F(RetryTest, OwnDeviceWithoutSessionGetsTheCopyThatNamesTheChat) {
  Start();
  const std::string id = SendText("ok");
  server->Clear();
  // Another device of this account asks; the client never had a session
  // with it, so its bundle is fetched.
  Deliver(RetryReceipt(ownDevice2, id, 1, /*withKeys=*/false, {{"recipient", kContact}}));
  auto resent = WaitResend(id);
  ASSERT_TRUE(resent);
  EXPECT_EQ(*resent->Attrs.at("to").AsJID(), ownDevice2.JID());
  // "to" is a device of the own account, so the chat has to be named separately.
  EXPECT_EQ(*resent->Attrs.at("recipient").AsJID(), kContact);
  // A missing session leads to a fetch even at count 1, where an existing session would have been
  // kept.
  EXPECT_EQ(prekeyFetches.load(), 1);
  EXPECT_EQ(logger->Count("because we don't have a Signal session with them"), 1);
  auto got = ownDevice2.Decrypt(own, resent->GetChildByTag("enc"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // For an own device the text is wrapped: the outer message names the chat it was sent to and the
  // inner one holds the content.
  ASSERT_TRUE(got->has_devicesentmessage());
  EXPECT_EQ(got->devicesentmessage().destinationjid(), kContact.String());
  EXPECT_EQ(got->devicesentmessage().message().conversation(), "ok");
}

TEST_F(RetryTest, UnknownMessagesAreNotResentAndTheFailureIsLogged) {
  Start();
  // The first of 257 sends falls out of the ring of recent messages.
  const std::string first = SendText("pesan 0");
  // The loop makes 256 further sends, i = 1 to 256, which is just enough to push "pesan 0" out.
  for (int i = 1; i < 257; ++i) SendText("pesan " + std::to_string(i));
  server->Clear();
  Deliver(RetryReceipt(c0, first, 1, false));
  ASSERT_TRUE(logger->WaitFor("Failed to handle retry receipt for 628111@s.whatsapp.net/" + first +
                              " from " + c0.JID().String() + ": couldn't find message " + first));

  // The application's fallback is asked with the requester and the chat.
  std::mutex mu;
  std::vector<std::string> asked;
  // Declared after mu and asked, so it is destroyed before them. The callback refers to both, and
  // the client must have stopped calling it by the time they go away.
  auto stop = StopClientAtExit();
  // A null result means the message is not known here either, and the receipt then fails as it did
  // without a callback.
  client->GetMessageForRetry = [&](const JID& requester, const JID& chat,
                                   const std::string& id) -> std::shared_ptr<const proto::Message> {
    std::lock_guard l(mu);
    asked.push_back(requester.String() + " " + chat.String() + " " + id);
    if (id != first) return nullptr;
    return std::make_shared<proto::Message>(text("dari arsip"));
  };
  // The same receipt that failed above now succeeds, because the callback supplies the message.
  Deliver(RetryReceipt(c0, first, 1, false));
  auto resent = WaitResend(first);
  ASSERT_TRUE(resent);
  auto got = c0.Decrypt(own, resent->GetChildByTag("enc"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->conversation(), "dari arsip");

  Deliver(RetryReceipt(c0, "NEVERSENT", 1, false));
  ASSERT_TRUE(logger->WaitFor("couldn't find message NEVERSENT"));
  {
    std::lock_guard l(mu);
    // The requester is the full device JID while the chat has no device part. There are two
    // entries and not three, since the first receipt was handled before the callback was set.
    EXPECT_EQ(asked, (std::vector<std::string>{
                         c0.JID().String() + " 628111@s.whatsapp.net " + first,
                         c0.JID().String() + " 628111@s.whatsapp.net NEVERSENT",
                     }));
  }
  EXPECT_EQ(Resends(first).size(), 1u);
  EXPECT_TRUE(Resends("NEVERSENT").empty());
}

TEST_F(RetryTest, GroupMemberGetsTheMessageWithOurSenderKey) {
  Start();
  const JID group = jid("120363-1@g.us");
  auto stop = StopClientAtExit();
  // No group message is sent in this test; GRP1 exists only through this callback.
  client->GetMessageForRetry = [&](const JID&, const JID& chat,
                                   const std::string& id) -> std::shared_ptr<const proto::Message> {
    if (chat != group || id != "GRP1") return nullptr;
    return std::make_shared<proto::Message>(text("untuk grup"));
  };
  // The group takes the place of "from" and the asking device moves to "participant". The keys are
  // needed because the client has no session with c3 yet.
  Deliver(RetryReceipt(c3, "GRP1", 1, /*withKeys=*/true, {{"from", group}, {"participant", c3.JID()}}));
  auto resent = WaitResend("GRP1");
  ASSERT_TRUE(resent);
  EXPECT_EQ(*resent->Attrs.at("to").AsJID(), group);
  EXPECT_EQ(*resent->Attrs.at("participant").AsJID(), c3.JID());
  EXPECT_EQ(resent->Attrs.count("device_fanout"), 0u) << "only one-to-one re-sends say device_fanout";
  // Although the node is addressed to the group, its enc is encrypted for c3 alone, over the
  // pairwise session built from the receipt's keys.
  auto got = c3.Decrypt(own, resent->GetChildByTag("enc"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->conversation(), "untuk grup");
  // The member also gets this device's sender key for the group.
  ASSERT_TRUE(got->has_senderkeydistributionmessage());
  EXPECT_EQ(got->senderkeydistributionmessage().groupid(), group.String());
  // Protobuf keeps the bytes in a std::string, so they are viewed as uint8_t for the parser. A
  // successful parse shows that the key is well formed; it is not used to decrypt anything here.
  const auto& skdm = got->senderkeydistributionmessage().axolotlsenderkeydistributionmessage();
  EXPECT_TRUE(libsignal::SenderKeyDistributionMessage::Parse(
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(skdm.data()), skdm.size()))
                  .ok());
}

TEST_F(RetryTest, OneDeviceGetsAtMostNineResendsOfAMessage) {
  Start();
  const std::string id = SendText("sekali saja");
  server->Clear();
  // All ten receipts say count 1, so the limit cannot come from the receipt's count. The client's
  // own counter goes from 1 to 10, and the tenth request is the one dropped.
  for (int i = 0; i < 10; ++i) Deliver(RetryReceipt(c0, id, 1, false));
  ASSERT_TRUE(logger->WaitFor("Dropping retry request from " + c0.JID().String() + " for " + id +
                              ": internal retry counter is 10"));
  // The logged drop does not show that all nine copies have reached the server, so they are waited
  // for before being counted.
  ASSERT_TRUE(WaitResend(id, 9));
  // Ten receipts: nine re-sends and the one drop account for all of them.
  EXPECT_EQ(Resends(id).size(), 9u);
  EXPECT_EQ(logger->Count("Dropping retry request"), 1);

  // Another device of the same contact has its own count.
  ASSERT_FALSE(c3.Store().Sessions->DeleteSession(Context::Background(), store::SignalAddressString(own)));
  Deliver(RetryReceipt(c3, id, 1, /*withKeys=*/true));
  // The nine copies for c0 are still in the list under the same id, so the new one is recognised
  // by its address.
  ASSERT_TRUE(testing::Eventually([&] {
    for (const auto& n : Resends(id))
      if (*n.Attrs.at("to").AsJID() == c3.JID()) return true;
    return false;
  }));
}

TEST_F(RetryTest, PreRetryCallbackCanVetoTheResend) {
  Start();
  const std::string id = SendText("jangan kirim ulang");
  std::mutex mu;
  std::vector<std::string> seen;
  auto stop = StopClientAtExit();
  client->PreRetryCallback = [&](const events::Receipt& r, const std::string& msgID, int count,
                                 const proto::Message& m) {
    std::lock_guard l(mu);
    seen.push_back(r.Sender.String() + " " + msgID + " " + std::to_string(count) + " " + m.conversation());
    // Returning false is the veto.
    return false;
  };
  server->Clear();
  // Count 2 is chosen because it would otherwise rebuild the session and fetch a bundle, as in the
  // once-per-hour test. Zero fetches below therefore show that the callback is asked before that
  // happens.
  Deliver(RetryReceipt(c0, id, 2, false));
  ASSERT_TRUE(logger->WaitFor("Cancelled retry receipt in PreRetryCallback"));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(seen, std::vector<std::string>{c0.JID().String() + " " + id + " 2 jangan kirim ulang"});
  }
  // The veto ends the handling: nothing is fetched or re-sent after it.
  EXPECT_EQ(prekeyFetches.load(), 0);
  EXPECT_TRUE(Resends(id).empty());
}

TEST_F(RetryTest, MalformedRetryReceiptsAreRejected) {
  Start();
  // The receipts name a message that really was sent, so a missing re-send is due to the malformed
  // receipt and not to an unknown id.
  const std::string id = SendText("x");
  struct Case {
    const char* name;
    Node receipt;
    const char* logged;
  };
  // Written out by hand because RetryReceipt always adds a <retry> child.
  Node noRetry{"receipt", {{"from", c0.JID()}, {"id", id}, {"type", "retry"}, {"t", "1"}}, {}};
  Node badCount = RetryReceipt(c0, id, 1, false);
  badCount.Content.AsNodes()->at(0).Attrs["count"] = "satu";
  Node badKeys = RetryReceipt(c0, id, 1, true);
  // Child 2 is keys and its child 1 is the identity, which now holds three bytes instead of a
  // whole key.
  badKeys.Content.AsNodes()->at(2).Content.AsNodes()->at(1).Content = std::vector<uint8_t>{1, 2, 3};
  const Case cases[] = {
      {"no retry child", noRetry, "missing <retry> element in retry receipt"},
      {"count not a number", badCount, "failed to parse int in attribute 'count'"},
      {"identity key too short", badKeys, "failed to read prekey bundle in retry receipt: invalid identity key"},
  };
  server->Clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log keeps the lines of earlier cases, so each case waits for one more failure than there
    // was before it.
    const int before = logger->Count("Failed to handle retry receipt");
    Deliver(c.receipt);
    ASSERT_TRUE(logger->WaitFor("Failed to handle retry receipt", before + 1));
    EXPECT_GE(logger->Count(c.logged), 1);
  }
  EXPECT_TRUE(Resends(id).empty());
}

// ---- asking peers to re-send -----------------------------------------------

TEST_F(RetryTest, UndecryptableMessageIsAskedForAgainAndArrivesAsPrekeyMessage) {
  Start();
  Node enc = UndecryptableFromC3("IN1");
  Deliver(MessageNode(c3.JID(), "IN2", enc));
  // The application is told about the failure as well; the retry receipt does not replace the
  // event.
  ASSERT_TRUE(recorder.WaitFor<events::UndecryptableMessage>());
  auto receipt = WaitRetryReceipt("IN2", 1);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(*receipt->Attrs.at("to").AsJID(), c3.JID());
  const Node& retry = receipt->GetChildByTag("retry");
  EXPECT_EQ(attr(retry, "count"), "1");
  EXPECT_EQ(attr(retry, "id"), "IN2");
  // The time of the failed message, as set by MessageNode, and not the time of asking.
  EXPECT_EQ(attr(retry, "t"), "1700000100");
  EXPECT_EQ(attr(retry, "v"), "1");
  const uint32_t reg = device->RegistrationID;
  // Four bytes, most significant first: an id of 0x01020304 would be sent as 01 02 03 04.
  EXPECT_EQ(bytesOf(receipt->GetChildByTag("registration")),
            (std::vector<uint8_t>{uint8_t(reg >> 24), uint8_t(reg >> 16), uint8_t(reg >> 8), uint8_t(reg)}));
  EXPECT_FALSE(receipt->GetOptionalChildByTag("keys").second) << "the first retry carries no keys";

  // The sender starts over with a prekey message, telling its retry count.
  auto bundle = fakewa::BundleOf(*device);
  ASSERT_TRUE(bundle.ok());
  auto again = c3.EncryptFor(own, text("dua"), *bundle);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(attr(*again, "type"), "pkmsg");
  // The count on the enc is what the client reports as RetryCount below.
  again->Attrs["count"] = "1";
  Deliver(MessageNode(c3.JID(), "IN2", *again));
  // Two events in total: IN1 was the first and readable one, so this message is at index 1.
  ASSERT_TRUE(recorder.WaitFor<events::Message>(2));
  auto msgs = recorder.All<events::Message>();
  EXPECT_EQ(msgs[1]->Info.ID, "IN2");
  EXPECT_EQ(msgs[1]->Message->conversation(), "dua");
  EXPECT_EQ(msgs[1]->RetryCount, 1);
  EXPECT_EQ(RetryReceiptsSent("IN2").size(), 1u);
}

TEST_F(RetryTest, RetryReceiptsCountUpCarryKeysFromTheSecondAndStopAfterFour) {
  Start();
  Node enc = UndecryptableFromC3("IN1");
  struct Row {
    const char* id;
    const char* senderCount;  // the failed enc's own "count", "" when absent
    std::vector<int> counts;  // retry receipts expected, in order
  };
  const Row rows[] = {
      {"R0", "", {1, 2, 3, 4}},
      {"R3", "3", {4}},  // the sender already retried three times
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    // A copy for each row, so the count set for R3 never ends up on the shared enc.
    Node failing = enc;
    if (*row.senderCount) failing.Attrs["count"] = row.senderCount;
    // One delivery more than the expected receipts; the last must be refused. R0 is delivered five
    // times and R3 twice.
    const size_t deliveries = row.counts.size() + 1;
    for (size_t i = 0; i < deliveries; ++i) {
      Deliver(MessageNode(c3.JID(), row.id, failing));
      if (i < row.counts.size()) {
        auto receipt = WaitRetryReceipt(row.id, i + 1);
        ASSERT_TRUE(receipt);
        // The client counts on from the sender's number: for R3 the enc says 3, so the very first
        // receipt already says 4.
        EXPECT_EQ(attr(receipt->GetChildByTag("retry"), "count"), std::to_string(row.counts[i]));
        const bool hasKeys = receipt->GetOptionalChildByTag("keys").second;
        // Keys depend on the count and not on how many receipts were sent, so R3's only receipt
        // has them.
        EXPECT_EQ(hasKeys, row.counts[i] > 1);
      }
    }
    // Waiting for the refusal makes sure that the last delivery has been handled before the
    // receipts are counted.
    ASSERT_TRUE(logger->WaitFor(std::string("Not sending any more retry receipts for ") + row.id));
    EXPECT_EQ(RetryReceiptsSent(row.id).size(), row.counts.size());
  }

  // The keys are real: a prekey message built from them decrypts.
  auto withKeys = RetryReceiptsSent("R0").at(1);
  // Index 1 is R0's second receipt, count 2, the first one to carry keys.
  const Node& keysNode = withKeys.GetChildByTag("keys");
  EXPECT_EQ(bytesOf(keysNode.GetChildByTag("type")), std::vector<uint8_t>{5});
  EXPECT_EQ(bytesOf(keysNode.GetChildByTag("identity")),
            std::vector<uint8_t>(device->IdentityKey.Pub.begin(), device->IdentityKey.Pub.end()));
  EXPECT_EQ(bytesOf(keysNode.GetChildByTag("device-identity")),
            bytesOf(Node{"x", {}, binary::Bytes::Copy(account.SerializeAsString())}));
  // The receipt is read with the library's own bundle parser and then turned into the form c3
  // encrypts with, so its keys are used just as a peer would use them.
  auto bundle = nodeToPreKeyBundle(own.Device, withKeys);
  ASSERT_TRUE(bundle.ok()) << bundle.error().Message();
  ASSERT_TRUE(bundle->PreKeyID.has_value());
  auto fromKeys = c3.EncryptFor(own, text("dengan kunci"), toLibraryBundle(*bundle));
  ASSERT_TRUE(fromKeys.ok());
  // IN1 has already raised a Message event, so the wait is relative to the present number.
  const int before = recorder.Count<events::Message>();
  // R0 has used up its retry receipts but is still accepted: the limit is on asking, not on
  // receiving.
  Deliver(MessageNode(c3.JID(), "R0", *fromKeys));
  ASSERT_TRUE(recorder.WaitFor<events::Message>(before + 1));
  EXPECT_EQ(recorder.All<events::Message>().back()->Message->conversation(), "dengan kunci");
}

TEST_F(RetryTest, OwnPhoneIsAskedAfterTheDelayUnlessTheMessageArrives) {
  Start();
  client->AutomaticMessageRerequestFromPhone = true;
  client->Timing.PhoneRerequestDelay = 50ms;
  // The phone has a session with this device.
  auto bundle = fakewa::BundleOf(*device);
  ASSERT_TRUE(bundle.ok());
  // This first message gives the two devices a common session, over which the request to the phone
  // is later encrypted and read.
  auto hello = phone.EncryptFor(own, text("dari hp"), *bundle);
  ASSERT_TRUE(hello.ok());
  Deliver(Node{"message",
               {{"from", phone.JID()}, {"recipient", kContact}, {"id", "P0"}, {"t", "1700000000"}, {"type", "text"}},
               Value::Nodes{*hello}});
  ASSERT_TRUE(recorder.WaitFor<events::Message>());

  Node enc = UndecryptableFromC3("IN1");
  Deliver(MessageNode(c3.JID(), "LOST", enc));
  auto request = server->WaitFor(
      [](const Node& n) { return n.Tag == "message" && attr(n, "category") == "peer"; }, testing::kWait);
  ASSERT_TRUE(request);
  EXPECT_EQ(*request->Attrs.at("to").AsJID(), own.ToNonAD());
  // Acknowledged like any other message, since the request is itself a message the client sends.
  ASSERT_FALSE(server->Send(Node{"ack", {{"id", attr(*request, "id")}, {"class", "message"}, {"t", "1700000600"}}, {}}));
  auto got = phone.Decrypt(own, request->GetChildByTag("enc"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const auto& pm = got->protocolmessage();
  EXPECT_EQ(pm.type(), proto::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  EXPECT_EQ(pm.peerdataoperationrequestmessage().peerdataoperationrequesttype(), proto::PLACEHOLDER_MESSAGE_RESEND);
  ASSERT_EQ(pm.peerdataoperationrequestmessage().placeholdermessageresendrequest_size(), 1);
  const auto& key = pm.peerdataoperationrequestmessage().placeholdermessageresendrequest(0).messagekey();
  // The key names the chat without c3's device number, and fromMe is false because the lost
  // message came from the contact.
  EXPECT_EQ(key.remotejid(), kContact.String());
  EXPECT_EQ(key.id(), "LOST");
  EXPECT_FALSE(key.fromme());
  EXPECT_TRUE(logger->WaitFor("Requested message LOST from phone"));

  // With a long delay, the sender's re-send arrives first and cancels it.
  client->Timing.PhoneRerequestDelay = 5s;
  Deliver(MessageNode(c3.JID(), "LATE", enc));
  // The retry receipt shows that the client has failed on LATE before the readable copy is sent;
  // the 5 s delay leaves time for this exchange.
  ASSERT_TRUE(WaitRetryReceipt("LATE", 1));
  auto resent = c3.EncryptFor(own, text("tiga"), *fakewa::BundleOf(*device));
  ASSERT_TRUE(resent.ok());
  Deliver(MessageNode(c3.JID(), "LATE", *resent));
  ASSERT_TRUE(logger->WaitFor("Cancelled delayed request for message LATE from phone"));
  // Checked after the cancellation has been logged.
  EXPECT_EQ(logger->Count("Requested message LATE from phone"), 0);
}

}  // namespace
}  // namespace tessera
