// Pairing over the loopback connection: the fake phone scans the QR text the
// client offers, the client checks and confirms the signed identity, the
// server restarts the stream and the paired device logs in.
#include <gtest/gtest.h>

#include "support/fakewa/phone.hpp"
#include "tessera/client_fixture.hpp"
#include "tessera/pair.hpp"
#include "tessera/pair_adv.hpp"

namespace tessera::testing {
namespace {

using binary::Node;

const std::vector<std::string> kRefs = {"2@ref-one", "2@ref-two", "2@ref-three",
                                        "2@ref-four", "2@ref-five", "2@ref-six"};

std::string attr(const Node& n, const char* key) {
  auto it = n.Attrs.find(key);
  return it == n.Attrs.end() ? std::string() : it->second.DefaultText();
}

class PairTest : public ClientFixture {
 protected:
  // An unpaired client with its QR channel, connected; the server stays
  // silent after the registration as the real one does.
  QRChannel ConnectForQR() {
    MakeClient();
    server->SetLoginReply(std::nullopt);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancelQR = cancel;
    auto ch = GetQRChannel(client.get(), ctx);
    EXPECT_TRUE(ch.ok()) << ch.error().Message();
    if (!ch.ok()) return nullptr;
    EXPECT_FALSE(client->Connect());
    conn = server->WaitConnection(kWait);
    EXPECT_TRUE(conn);
    return *ch;
  }
  // The first code after the phone offered the refs.
  std::string FirstCode(const QRChannel& ch, fakewa::FakePhone& phone) {
    EXPECT_FALSE(phone.OfferRefs(kRefs, kWait));
    auto item = ch->PopFor(kWait);
    EXPECT_TRUE(item);
    if (!item) return {};
    EXPECT_EQ(item->Event, "code");
    EXPECT_EQ(item->Timeout, std::chrono::seconds(60));
    return item->Code;
  }

  // An open channel keeps its emitter waiting out the shown code; end it
  // before the client goes, whose destructor joins that task.
  void TearDown() override {
    if (cancelQR) cancelQR();
    cancelQR = nullptr;
    ClientFixture::TearDown();
  }

  std::shared_ptr<fakewa::Conn> conn;
  Context::CancelFunc cancelQR;
};

TEST_F(PairTest, QRScanConfirmRestartAndLogin) {
  auto ch = ConnectForQR();
  ASSERT_TRUE(ch);
  EXPECT_FALSE(conn->Payload().has_username()) << "an unpaired device registers, it does not log in";

  fakewa::FakePhone phone(*server);
  std::string code = FirstCode(ch, phone);
  auto qr = fakewa::ParseQR(code);
  ASSERT_TRUE(qr.ok()) << qr.error().Message();
  EXPECT_EQ(qr->Ref, kRefs[0]);
  EXPECT_EQ(qr->NoisePub, device->NoiseKey.Pub);
  EXPECT_EQ(qr->IdentityPub, device->IdentityKey.Pub);
  EXPECT_EQ(qr->AdvSecret, device->AdvSecretKey);

  // The paired device's next login is answered normally.
  server->SetLoginReply(Node("success", {{"lid", phone.LID()}}));
  auto id = phone.Scan(code, {.BusinessName = "Toko Pulsa"});
  ASSERT_TRUE(id.ok()) << id.error().Message();
  auto answer = phone.WaitAnswer(*id, kWait);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(phone.CheckConfirmation(*answer, *qr)) << phone.CheckConfirmation(*answer, *qr).Message();

  ASSERT_TRUE(recorder.WaitFor<events::PairSuccess>());
  auto ps = recorder.All<events::PairSuccess>()[0];
  EXPECT_EQ(ps->ID, phone.DeviceJID());
  EXPECT_EQ(ps->LID, phone.LID());
  EXPECT_EQ(ps->BusinessName, "Toko Pulsa");
  EXPECT_EQ(ps->Platform, "android");
  auto last = ch->PopFor(kWait);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Event, "success");
  EXPECT_FALSE(ch->PopFor(std::chrono::milliseconds(50))) << "channel ends after success";

  // What pairing saved.
  ASSERT_TRUE(device->ID);
  EXPECT_EQ(*device->ID, phone.DeviceJID());
  EXPECT_EQ(device->LID, phone.LID());
  ASSERT_TRUE(device->Account);
  const auto& pub = phone.AccountKey().Pub;
  EXPECT_EQ(device->Account->accountsignaturekey(), std::string(pub.begin(), pub.end()));
  EXPECT_EQ(device->Account->devicesignature().size(), 64u);
  // The main device's identity is known under the account's LID, device 0.
  auto mainAddr = std::string(phone.LID().User) + "_1:0";
  auto trusted = device->Identities->IsTrustedIdentity(Context::Background(), mainAddr, pub);
  ASSERT_TRUE(trusted.ok());
  EXPECT_TRUE(*trusted);
  auto stranger = device->Identities->IsTrustedIdentity(Context::Background(), mainAddr, keys::NewKeyPair().Pub);
  ASSERT_TRUE(stranger.ok());
  EXPECT_FALSE(*stranger) << "no identity was stored for the main device";

  // The server restarts the stream; the client logs in as the new device.
  ASSERT_FALSE(phone.Restart());
  ASSERT_TRUE(Eventually([&] { return server->Logins() == 2; })) << "no reconnect after 515";
  auto second = server->WaitConnection(kWait);
  ASSERT_TRUE(second);
  ASSERT_NE(second, conn);
  EXPECT_EQ(second->Payload().username(), 6281200001111u);
  EXPECT_EQ(second->Payload().device(), 7u);
  ASSERT_TRUE(recorder.WaitFor<events::Connected>());
  EXPECT_EQ(recorder.Count<events::Disconnected>(), 0) << "the 515 end was expected";

  // A restart from the store logs in without a QR channel.
  client.reset();
  auto again = container->GetFirstDevice();
  ASSERT_TRUE(again->ID);
  EXPECT_EQ(*again->ID, phone.DeviceJID());
  device = again;
  MakeClient();
  auto noQR = GetQRChannel(client.get(), Context::Background());
  ASSERT_FALSE(noQR.ok());
  EXPECT_TRUE(noQR.error().Is(ErrQRStoreContainsID));
  ConnectAndWait();
}

TEST_F(PairTest, RefusedPairingsReplyWithErrorsAndSaveNothing) {
  struct Case {
    const char* name;
    fakewa::ScanOptions opt;
    bool rejectLocally;
    std::string code, text;
    Error want;
  };
  const Case cases[] = {
      {"hmac with another secret", {.WrongSecret = true}, false, "401", "hmac-mismatch",
       ErrPairInvalidDeviceIdentityHMAC},
      {"bad account signature", {.BadAccountSignature = true}, false, "401", "signature-mismatch",
       ErrPairInvalidDeviceSignature},
      {"rejected by PrePairCallback", {}, true, "500", "internal-error", ErrPairRejectedLocally},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const int errorsBefore = recorder.Count<events::PairError>();
    auto ch = ConnectForQR();
    ASSERT_TRUE(ch);
    std::vector<std::string> asked;
    // The client (and the QR channel it waits on) ends before asked does.
    AtExit stop([&] {
      if (cancelQR) cancelQR();
      cancelQR = nullptr;
      client.reset();
    });
    if (c.rejectLocally) {
      client->PrePairCallback = [&](const types::JID& jid, const std::string& platform, const std::string&) {
        asked.push_back(jid.String() + " " + platform);
        return false;
      };
    }
    fakewa::FakePhone phone(*server);
    std::string code = FirstCode(ch, phone);
    auto id = phone.Scan(code, c.opt);
    ASSERT_TRUE(id.ok());
    auto answer = phone.WaitAnswer(*id, kWait);
    ASSERT_TRUE(answer);
    EXPECT_EQ(attr(*answer, "type"), "error");
    EXPECT_EQ(attr(answer->GetChildByTag("error"), "code"), c.code);
    EXPECT_EQ(attr(answer->GetChildByTag("error"), "text"), c.text);
    if (c.rejectLocally) {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0], phone.DeviceJID().String() + " android");
    }

    ASSERT_TRUE(recorder.WaitFor<events::PairError>(errorsBefore + 1));
    EXPECT_TRUE(recorder.All<events::PairError>()[errorsBefore]->Error.Is(c.want));
    auto item = ch->PopFor(kWait);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Event, "error");
    EXPECT_TRUE(item->Error.Is(c.want));
    EXPECT_FALSE(device->ID);
    EXPECT_FALSE(device->Account);
    EXPECT_TRUE(container->GetAllDevices().empty());
    EXPECT_TRUE(Eventually([&] { return !client->IsConnected(); })) << "a failed pairing disconnects";
    EXPECT_EQ(recorder.Count<events::PairSuccess>(), 0);
  }
}

// A linked device that gets a pair-success failing the checks answers the
// server with the error, keeps its link and its connection: a manual
// disconnect would leave it offline with nothing to bring it back.
TEST_F(PairTest, LinkedDeviceRefusesABadPairSuccessAndStaysConnected) {
  Pair();
  MakeClient();
  server->SetPreKeyCount(50);
  ConnectAndWait();
  const auto linked = device->GetID();
  const std::vector<uint8_t> ref = {'2', '@', 'x'};
  const std::string qrText = makeQRData(ref, device->NoiseKey.Pub, device->IdentityKey.Pub, device->AdvSecretKey);
  fakewa::FakePhone phone(*server);
  struct Case {
    const char* name;
    fakewa::ScanOptions opt;
    std::string text;
  } cases[] = {{"hmac with another secret", {.WrongSecret = true}, "hmac-mismatch"},
               {"bad account signature", {.BadAccountSignature = true}, "signature-mismatch"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = phone.Scan(qrText, c.opt);
    ASSERT_TRUE(id.ok());
    auto answer = phone.WaitAnswer(*id, kWait);
    ASSERT_TRUE(answer);
    EXPECT_EQ(attr(*answer, "type"), "error");
    EXPECT_EQ(attr(answer->GetChildByTag("error"), "code"), "401");
    EXPECT_EQ(attr(answer->GetChildByTag("error"), "text"), c.text);
    // The event comes after the refusal is complete.
    ASSERT_TRUE(recorder.WaitFor<events::PairError>(++n));
    EXPECT_EQ(logger->Count("Refused pair-success on a linked device"), n);
    EXPECT_TRUE(client->IsConnected()) << "the linked device must stay connected";
    EXPECT_FALSE(client->SetPassive(Context::Background(), false)) << "the connection still answers";
  }
  EXPECT_EQ(device->GetID(), linked);
  EXPECT_EQ(server->Logins(), 1);
  EXPECT_EQ(recorder.Count<events::Disconnected>(), 0);
}

TEST_F(PairTest, HostedAccountUsesHostedPrefixes) {
  auto ch = ConnectForQR();
  ASSERT_TRUE(ch);
  fakewa::FakePhone phone(*server);
  std::string code = FirstCode(ch, phone);
  auto qr = fakewa::ParseQR(code);
  ASSERT_TRUE(qr.ok());
  auto id = phone.Scan(code, {.Hosted = true});
  ASSERT_TRUE(id.ok());
  auto answer = phone.WaitAnswer(*id, kWait);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(phone.CheckConfirmation(*answer, *qr, /*hosted=*/true))
      << phone.CheckConfirmation(*answer, *qr, true).Message();
  ASSERT_TRUE(recorder.WaitFor<events::PairSuccess>());
}

TEST_F(PairTest, PairRequestsFromOthersAreIgnored) {
  auto ch = ConnectForQR();
  ASSERT_TRUE(ch);
  fakewa::FakePhone phone(*server);
  // From a user instead of the server: no acknowledgement, no code.
  ASSERT_FALSE(phone.SendPairDevice({"2@forged"}, "forged-1", "6289999999"));
  // A genuine request after it is answered, and its code is the first one:
  // the forged request produced nothing before it.
  std::string code = FirstCode(ch, phone);
  EXPECT_EQ(code.substr(0, code.find(',')), kRefs[0]);
  EXPECT_FALSE(server->WaitFor([](const Node& n) { return attr(n, "id") == "forged-1"; },
                               std::chrono::milliseconds(100)));

  // A forged pair-success from a user is ignored as well: nothing is saved.
  auto id = phone.Scan(code, {.From = "6289999999"});
  ASSERT_TRUE(id.ok());
  EXPECT_FALSE(phone.WaitAnswer(*id, std::chrono::milliseconds(300)));
  EXPECT_FALSE(device->ID);
  EXPECT_EQ(recorder.Count<events::PairSuccess>() + recorder.Count<events::PairError>(), 0);
}

TEST_F(PairTest, GetQRChannelPreconditions) {
  EXPECT_TRUE(GetQRChannel(nullptr, Context::Background()).error().Is(ErrClientIsNil));
  MakeClient();
  ConnectAndWait();
  EXPECT_TRUE(GetQRChannel(client.get(), Context::Background()).error().Is(ErrQRAlreadyConnected));
  client->Disconnect();
  Pair();
  EXPECT_TRUE(GetQRChannel(client.get(), Context::Background()).error().Is(ErrQRStoreContainsID));
}

}  // namespace
}  // namespace tessera::testing
