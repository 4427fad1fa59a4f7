// A real conversation whose state lives in the store (a wa.db file or a
// PostgreSQL database): it survives closing and reopening the store, in both
// directions and for group sender keys.
#include "signal/group.hpp"
#include "signal/session.hpp"
#include "tessera/store/sqlstore/store_fixture.hpp"

namespace sqlstore_test {
namespace {

using namespace tessera::libsignal;

std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }
std::string Str(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Runs each conversation once per database dialect. Both parties are devices of one container, so
// Open, Close and a second Open take both sides' state through the database together.
class SessionRoundTripTest : public ::testing::TestWithParam<Dialect> {
 protected:
  // Prepare returns an error text, empty when the backend is ready. A fatal failure here keeps the
  // test body from running.
  void SetUp() override { ASSERT_EQ(backend_.Prepare(), ""); }
  void Open() {
    auto c = Container::New(bg, backend_.DialectName(), backend_.Address(), log::Noop());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    container_ = *c;
  }
  // A lookup can succeed and still hold a null device when none is stored, so both are checked and
  // the caller gets null in either case.
  std::shared_ptr<Device> Load(const types::JID& jid) {
    auto d = container_->GetDevice(bg, jid);
    EXPECT_TRUE(d.ok() && *d);
    return d.ok() ? *d : nullptr;
  }
  std::shared_ptr<Device> NewPaired(const types::JID& jid) {
    auto d = container_->NewDevice();
    d->ID = jid;
    d->Account = TestAccount();
    EXPECT_TRUE(d->Save(bg).ok());
    return d;
  }
  // Builds what another party needs to start a session with d. The one-time prekey is marked as
  // uploaded, so it enters the uploaded count and its later use can be seen there.
  static PreKeyBundle BundleOf(Device& d) {
    auto keys = d.PreKeys->GetOrGenPreKeys(bg, 1);
    EXPECT_TRUE(keys.ok() && keys->size() == 1);
    EXPECT_TRUE(d.PreKeys->MarkPreKeysAsUploaded(bg, (*keys)[0].KeyID).ok());
    PreKeyBundle b;
    b.RegistrationID = d.RegistrationID;
    b.DeviceID = d.ID->Device;
    b.PreKey = PreKeyBundle::OneTimePreKey{(*keys)[0].KeyID, (*keys)[0].Pub};
    b.SignedPreKeyID = d.SignedPreKey.KeyID;
    b.SignedPreKeyPublic = d.SignedPreKey.Pub;
    b.SignedPreKeySignature = *d.SignedPreKey.Signature;
    b.IdentityKey = d.IdentityKey.Pub;
    return b;
  }
  // Sends text from one device to the other and returns what arrived.
  static Result<std::string> Exchange(Device& from, Device& to, const std::string& text) {
    // Each side names the other: the sender encrypts to toAddr, and the receiver looks up its
    // session under fromAddr.
    const ProtocolAddress toAddr = store::ProtocolAddressOf(*to.ID), fromAddr = store::ProtocolAddressOf(*from.ID);
    TRY_ASSIGN(auto enc, Encrypt(bg, from, toAddr, Text(text)));
    // Until the initiator has had an answer its messages arrive as prekey messages, afterwards as
    // plain signal messages, so one helper has to parse both.
    if (enc.Type == MessageType::PreKey) {
      TRY_ASSIGN(auto msg, PreKeySignalMessage::Parse(enc.Serialized));
      TRY_ASSIGN(auto plain, DecryptPreKey(bg, to, fromAddr, msg));
      return Str(plain);
    }
    TRY_ASSIGN(auto msg, SignalMessage::Parse(enc.Serialized));
    TRY_ASSIGN(auto plain, Decrypt(bg, to, fromAddr, msg));
    return Str(plain);
  }
  static Result<std::string> GroupExchange(Device& from, Device& to, const std::string& text) {
    // Sender and receiver use the same name, the group plus the sender's address: one finds its
    // own sending key under it, the other the copy it was given.
    SenderKeyName name{"120363@g.us", store::ProtocolAddressOf(*from.ID)};
    TRY_ASSIGN(auto enc, GroupEncrypt(bg, from, name, Text(text)));
    TRY_ASSIGN(auto msg, SenderKeyMessage::Parse(enc));
    TRY_ASSIGN(auto plain, GroupDecrypt(bg, to, name, msg));
    return Str(plain);
  }

  Backend backend_{GetParam()};
  std::shared_ptr<Container> container_;
  const types::JID aliceJID = MustJID("628111:1@s.whatsapp.net");
  const types::JID bobJID = MustJID("628222:2@s.whatsapp.net");
};
INSTANTIATE_BOTH(SessionRoundTripTest);

TEST_P(SessionRoundTripTest, ConversationContinuesAfterReopening) {
  Open();
  {
    // The inner block ends the life of these device pointers before the container is closed, so
    // the second half has to load the devices afresh.
    auto alice = NewPaired(aliceJID);
    auto bob = NewPaired(bobJID);
    // Alice alone processes a bundle. Bob's session comes into being when he decrypts her first
    // message.
    ASSERT_TRUE(ProcessBundle(bg, *alice, store::ProtocolAddressOf(bobJID), BundleOf(*bob)).ok());
    EXPECT_EQ(*Exchange(*alice, *bob, "hello bob"), "hello bob");
    EXPECT_EQ(*Exchange(*bob, *alice, "hello alice"), "hello alice");
    EXPECT_EQ(*Exchange(*alice, *bob, "how are you"), "how are you");

    SenderKeyName name{"120363@g.us", store::ProtocolAddressOf(aliceJID)};
    auto dist = CreateSenderKeyDistribution(bg, *alice, name);
    ASSERT_TRUE(dist.ok()) << dist.error().Message();
    // The distribution passes through its serialized form, as it would on the wire, and Bob must
    // process it before he can read group messages.
    auto parsed = SenderKeyDistributionMessage::Parse(dist->Serialize());
    ASSERT_TRUE(parsed.ok());
    ASSERT_TRUE(ProcessSenderKeyDistribution(bg, *bob, name, *parsed).ok());
    EXPECT_EQ(*GroupExchange(*alice, *bob, "to the group"), "to the group");
  }
  // What lies in the file is the JSON form.
  for (const char* sql : {"SELECT session FROM tessera_sessions", "SELECT sender_key FROM tessera_sender_keys"}) {
    auto rows = container_->DB()->Query(bg, sql);
    ASSERT_TRUE(rows.ok());
    ASSERT_FALSE(rows->empty()) << sql;
    for (const auto& r : *rows) EXPECT_EQ(r.Text(0).front(), '{') << r.Text(0);
  }
  // Closing and dropping the container discards its in-memory state, so what follows rests on the
  // database.
  container_->Close();
  container_.reset();

  Open();
  auto alice = Load(aliceJID);
  auto bob = Load(bobJID);
  ASSERT_TRUE(alice && bob);
  // Each change of direction makes a ratchet step, so several turns use the reloaded state and
  // also the state written after it.
  for (int i = 0; i < 3; ++i) {
    auto ab = Exchange(*alice, *bob, "again " + std::to_string(i));
    ASSERT_TRUE(ab.ok()) << ab.error().Message();
    EXPECT_EQ(*ab, "again " + std::to_string(i));
    auto ba = Exchange(*bob, *alice, "reply " + std::to_string(i));
    ASSERT_TRUE(ba.ok()) << ba.error().Message();
    EXPECT_EQ(*ba, "reply " + std::to_string(i));
  }
  // No new distribution is sent: both sides continue with the sender keys stored before the
  // reopening.
  auto group = GroupExchange(*alice, *bob, "group again");
  ASSERT_TRUE(group.ok()) << group.error().Message();
  EXPECT_EQ(*group, "group again");
  // The one-time prekey was used up by Alice's first message.
  EXPECT_EQ(*bob->PreKeys->UploadedPreKeyCount(bg), 0);
}

TEST_P(SessionRoundTripTest, MalformedStoredSessionIsAClearError) {
  Open();
  auto alice = NewPaired(aliceJID);
  auto bob = NewPaired(bobJID);
  ASSERT_TRUE(ProcessBundle(bg, *alice, store::ProtocolAddressOf(bobJID), BundleOf(*bob)).ok());
  // Replaces the stored session by a text that begins like a record and breaks off before its
  // value, as a cut-off write might leave it.
  ASSERT_TRUE(container_->DB()->Exec(bg, "UPDATE tessera_sessions SET session=$1",
                                     {Bytes{'{', '"', 'S', 'e', 's', 's', 'i', 'o', 'n', 'S', 't', 'a', 't', 'e', '"', ':'}})
                  .ok());
  auto enc = Encrypt(bg, *alice, store::ProtocolAddressOf(bobJID), Text("x"));
  ASSERT_FALSE(enc.ok());
  // The message must name the address concerned and the underlying cause, not just say that
  // encryption failed.
  EXPECT_NE(enc.error().Message().find("failed to deserialize session with 628222:2: invalid session record"),
            std::string::npos)
      << enc.error().Message();
}

}  // namespace
}  // namespace sqlstore_test
