// The copies of one message are encrypted in one transaction of the SQLite
// device store: every new session state of a send is committed together,
// before the message leaves, or none is and nothing is sent.
//
// A deferred foreign key that a trigger breaks whenever the own phone's
// session row is written lets the phone's statement itself succeed inside a
// transaction and makes the COMMIT fail. Were the copies stored one commit
// each, only the phone's copy would fail and the message would go out to the
// contact without it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "support/fakewa/message_server.hpp"
#include "support/fakewa/peer_device.hpp"
#include "tessera/client.hpp"
#include "tessera/client_fixture.hpp"
#include "tessera/errors.hpp"
#include "tessera/send.hpp"
#include "signal/record_codec.hpp"
#include "signal/protocol_store.hpp"
#include "tessera/store/sqlstore/container.hpp"
#include "tessera/store/sqlstore/database.hpp"
#include "tessera/sqlite_device.hpp"
#include "tessera/test_jid.hpp"

namespace tessera {
namespace {

using binary::Node;
using types::JID;
using namespace std::chrono_literals;

using testing::jid;

const JID kOwn = jid("628000:4@s.whatsapp.net");
const JID kContact = jid("628111@s.whatsapp.net");

proto::Message text(const std::string& s) {
  proto::Message m;
  m.set_conversation(s);
  return m;
}

constexpr const char* kBreakPhoneCommits = R"(
CREATE TABLE test_guard_parent (id INTEGER PRIMARY KEY);
CREATE TABLE test_guard (parent INTEGER REFERENCES test_guard_parent(id) DEFERRABLE INITIALLY DEFERRED);
CREATE TRIGGER test_guard_insert AFTER INSERT ON tessera_sessions WHEN NEW.their_id = '628000:0'
BEGIN INSERT INTO test_guard VALUES (1); END;
CREATE TRIGGER test_guard_update AFTER UPDATE ON tessera_sessions WHEN NEW.their_id = '628000:0'
BEGIN INSERT INTO test_guard VALUES (1); END;
)";

constexpr const char* kMendPhoneCommits = R"(
DROP TRIGGER test_guard_insert;
DROP TRIGGER test_guard_update;
DROP TABLE test_guard;
DROP TABLE test_guard_parent;
)";

class SendStoreTxnTest : public testing::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    if (HasFatalFailure()) return;
    dir = std::filesystem::path(::testing::TempDir()) /
          ("send_store_txn_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    testing::OpenLinkedSQLiteDevice(dir, kOwn, sql, device);
    if (HasFatalFailure()) return;
    server->SetPreKeyCount(50);
    ms.Attach(*server);
    for (auto* p : {&c0, &c3, &phone, &self}) ms.Add(*p);
    MakeClient();
    ConnectAndWait();
  }
  void TearDown() override {
    ms.Stop();
    ClientFixture::TearDown();
    device.reset();
    if (sql) sql->Close();
    std::filesystem::remove_all(dir);
  }

  int64_t count(const std::string& table) {
    auto row = sql->DB()->QueryRow(Context::Background(), "SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(row.ok() && *row);
    return row.ok() && *row ? (*row)->Int(0) : -1;
  }
  size_t messagesSent() { return ms.Sent("message").size(); }

  std::filesystem::path dir;
  std::shared_ptr<store::sqlstore::Container> sql;
  fakewa::MessageServer ms{kOwn};
  fakewa::PeerDevice c0{jid("628111:0@s.whatsapp.net")};
  fakewa::PeerDevice c3{jid("628111:3@s.whatsapp.net")};
  fakewa::PeerDevice phone{jid("628000:0@s.whatsapp.net")};
  fakewa::PeerDevice self{kOwn};
};

// First with sessions still to be built from fetched bundles (identities and
// sessions inserted), then on the sessions that exist (sessions updated).
TEST_F(SendStoreTxnTest, FailedCommitSendsNothingAndStoresNoSessionState) {
  auto failingSend = [&](const std::string& what) {
    ASSERT_FALSE(sql->DB()->ExecScript(Context::Background(), kBreakPhoneCommits));
    const int64_t sessionsBefore = count("tessera_sessions");
    const int64_t identitiesBefore = count("tessera_identity_keys");
    const size_t sentBefore = messagesSent();
    auto [resp, err] = client->SendMessage(Context::Background(), kContact, text(what));
    EXPECT_TRUE(err) << what << ": the send succeeded although its session states were not stored";
    if (err) {
      EXPECT_NE(err.Message().find("failed to store session states"), std::string::npos) << err.Message();
    }
    EXPECT_EQ(messagesSent(), sentBefore) << what << ": a message went out";
    EXPECT_EQ(count("tessera_sessions"), sessionsBefore) << what << ": the contact's sessions were committed";
    EXPECT_EQ(count("tessera_identity_keys"), identitiesBefore) << what;
    EXPECT_EQ(ms.Locked([&] { return ms.delivered.count(resp.ID); }), 0u);
    ASSERT_FALSE(sql->DB()->ExecScript(Context::Background(), kMendPhoneCommits));
  };
  auto goodSend = [&](const std::string& what) {
    auto [resp, err] = client->SendMessage(Context::Background(), kContact, text(what));
    ASSERT_FALSE(err) << what << ": " << err.Message();
    std::lock_guard l(ms.mu);
    EXPECT_TRUE(ms.decryptErrors.empty()) << ms.decryptErrors.front();
    const auto& got = ms.delivered[resp.ID];
    ASSERT_EQ(got.size(), 3u) << what;
    EXPECT_EQ(got.at(c0.JID().String()).conversation(), what);
    EXPECT_EQ(got.at(c3.JID().String()).conversation(), what);
    EXPECT_EQ(got.at(phone.JID().String()).devicesentmessage().message().conversation(), what);
  };

  failingSend("fresh");
  EXPECT_EQ(count("tessera_sessions"), 0);
  goodSend("first");
  EXPECT_EQ(ms.Locked([&] { return ms.prekeyFetches; }), 2) << "the rolled back sessions are built again";
  EXPECT_EQ(count("tessera_sessions"), 3);

  failingSend("again");
  // The peers still decrypt on the states that were kept, and no bundle is
  // fetched: the sessions of the first send are intact.
  goodSend("second");
  EXPECT_EQ(ms.Locked([&] { return ms.prekeyFetches; }), 2);
}

// The receiving side: the identity, the new session and the removal of the
// used prekey of a prekey message commit together. A failed removal leaves
// no session behind, and the same message decrypts once the store works.
TEST_F(SendStoreTxnTest, PrekeyMessageWritesCommitTogether) {
  auto bundle = fakewa::BundleOf(*device);
  ASSERT_TRUE(bundle.ok()) << bundle.error().Message();
  auto pkmsg = c3.EncryptFor(kOwn, text("halo"), *bundle);
  ASSERT_TRUE(pkmsg.ok());
  auto deliver = [&](const std::string& id) {
    Node msg{"message", {{"from", c3.JID()}, {"id", id}, {"t", "1700000000"}, {"type", "text"}}, binary::Value::Nodes{*pkmsg}};
    ASSERT_FALSE(server->Send(msg));
  };
  const int64_t preKeys = count("tessera_pre_keys");

  ASSERT_FALSE(sql->DB()->ExecScript(Context::Background(), R"(
CREATE TABLE test_guard_parent (id INTEGER PRIMARY KEY);
CREATE TABLE test_guard (parent INTEGER REFERENCES test_guard_parent(id) DEFERRABLE INITIALLY DEFERRED);
CREATE TRIGGER test_guard_delete AFTER DELETE ON tessera_pre_keys BEGIN INSERT INTO test_guard VALUES (1); END;
)"));
  deliver("M1");
  ASSERT_TRUE(recorder.WaitFor<events::UndecryptableMessage>());
  EXPECT_EQ(recorder.Count<events::Message>(), 0);
  EXPECT_EQ(count("tessera_sessions"), 0) << "a session was stored for a message whose writes failed";
  EXPECT_EQ(count("tessera_identity_keys"), 0);
  EXPECT_EQ(count("tessera_pre_keys"), preKeys);

  ASSERT_FALSE(sql->DB()->ExecScript(Context::Background(),
                                     "DROP TRIGGER test_guard_delete; DROP TABLE test_guard; DROP TABLE test_guard_parent;"));
  deliver("M2");
  ASSERT_TRUE(recorder.WaitFor<events::Message>());
  EXPECT_EQ(recorder.All<events::Message>().at(0)->Message->conversation(), "halo");
  EXPECT_EQ(count("tessera_sessions"), 1);
  EXPECT_EQ(count("tessera_pre_keys"), preKeys - 1);
}

// Without a bundle, a device whose session is missing or has no sending chain
// is the client's own "no session" error (Encrypt's check, no separate read),
// and nothing is written for it.
TEST_F(SendStoreTxnTest, CopyWithoutUsableSessionIsNoSession) {
  const JID stranger = jid("628999:2@s.whatsapp.net");
  auto empty = libsignal::NewSessionRecord();
  auto emptyStored = libsignal::EncodeSessionRecord(empty.get());
  ASSERT_TRUE(emptyStored.ok());
  for (bool withEmptyRow : {false, true}) {
    if (withEmptyRow)
      ASSERT_FALSE(device->Sessions->PutSession(Context::Background(), "628999:2", *emptyStored));
    const int64_t sessionsBefore = count("tessera_sessions");
    auto r = encryptMessageForDevice(*client, Context::Background(), "x", stranger, std::nullopt, {});
    ASSERT_FALSE(r.ok()) << withEmptyRow;
    EXPECT_TRUE(r.error().Is(ErrNoSession)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), ErrNoSession.Message());
    EXPECT_EQ(count("tessera_sessions"), sessionsBefore);
  }
}

}  // namespace
}  // namespace tessera
