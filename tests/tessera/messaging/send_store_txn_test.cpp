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
#include "tessera/sendattrs.hpp"
#include "signal/record_codec.hpp"
#include "signal/protocol_store.hpp"
#include "tessera/store/sqlstore/container.hpp"
#include "tessera/store/sqlstore/database.hpp"
#include "tessera/store/sqlstore/sqlite_database.hpp"
#include "tessera/sqlite_device.hpp"
#include "tessera/test_jid.hpp"
#include "support/postgres/postgres_server.hpp"

namespace tessera {
namespace {

using binary::Node;
using types::JID;
using namespace std::chrono_literals;

using testing::jid;

const JID kOwn = jid("628000:4@s.whatsapp.net");
const JID kContact = jid("628111@s.whatsapp.net");
const JID kOther = jid("628222@s.whatsapp.net");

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
    openDevice();
    if (HasFatalFailure()) return;
    server->SetPreKeyCount(50);
    ms.Attach(*server);
    for (auto* p : {&c0, &c3, &phone, &self, &d0}) ms.Add(*p);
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

  virtual void openDevice() { testing::OpenLinkedSQLiteDevice(dir, kOwn, sql, device); }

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
  fakewa::PeerDevice d0{jid("628222:0@s.whatsapp.net")};

  // Transactions that wrote and committed in the device store so far.
  virtual uint64_t commits() {
    auto* db = dynamic_cast<store::sqlstore::SQLiteDatabase*>(sql->DB().get());
    EXPECT_NE(db, nullptr);
    return db ? db->Commits() : 0;
  }

  struct Outgoing {
    JID to;
    std::string text;
    std::function<Error(const Context&)> record = nullptr;
    Duration timeout{};  // for the server's ack
  };
  struct BatchResult {
    std::vector<std::string> ids;
    std::vector<Error> returned;  // nothing written
    std::vector<Error> ended;     // as the callbacks said
    uint64_t commits = 0;         // during the call
  };
  // Sends msgs as one batch and waits for every callback.
  BatchResult sendBatch(const std::vector<Outgoing>& msgs) {
    struct Ends {
      std::mutex mu;
      std::condition_variable cv;
      size_t count = 0;
      std::vector<Error> errs;
    };
    auto ends = std::make_shared<Ends>();
    ends->errs.resize(msgs.size());
    BatchResult out;
    std::vector<OutgoingMessage> batch;
    for (size_t i = 0; i < msgs.size(); ++i) {
      out.ids.push_back(GenerateMessageID(kOwn));
      OutgoingMessage m;
      m.To = msgs[i].to;
      m.Message = text(msgs[i].text);
      m.Extra.ID = out.ids.back();
      m.Extra.Timeout = msgs[i].timeout;
      m.Record = msgs[i].record;
      m.Done = [ends, i](SendResponse, Error err) {
        std::lock_guard l(ends->mu);
        ends->errs[i] = std::move(err);
        ++ends->count;
        ends->cv.notify_all();
      };
      batch.push_back(std::move(m));
    }
    const uint64_t before = commits();
    out.returned = client->SendMessagesAsync(Context::Background(), std::move(batch));
    out.commits = commits() - before;
    std::unique_lock l(ends->mu);
    EXPECT_TRUE(ends->cv.wait_for(l, 20s, [&] { return ends->count == msgs.size(); }));
    out.ended = ends->errs;
    return out;
  }
  // The ids of the message nodes written so far, in order.
  std::vector<std::string> writtenIDs() {
    std::vector<std::string> ids;
    for (const auto& n : ms.Sent("message")) ids.push_back(*n.Attrs.at("id").AsString());
    return ids;
  }
  // What each device of the recipient and the own phone decrypted of id.
  void expectDelivered(const std::string& id, const Outgoing& m) {
    std::lock_guard l(ms.mu);
    const auto& got = ms.delivered[id];
    const std::vector<fakewa::PeerDevice*> devices =
        m.to == kContact ? std::vector<fakewa::PeerDevice*>{&c0, &c3} : std::vector<fakewa::PeerDevice*>{&d0};
    ASSERT_EQ(got.size(), devices.size() + 1) << m.text;
    for (auto* d : devices) EXPECT_EQ(got.at(d->JID().String()).conversation(), m.text);
    EXPECT_EQ(got.at(phone.JID().String()).devicesentmessage().message().conversation(), m.text);
  }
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

// Messages sent as one batch share one commit of their Signal state, with
// sessions still to be built (two messages to one new device share its
// fetched bundle) and with sessions that exist; a batch of one commits at
// once. The nodes leave in the batch's order and every copy decrypts.
TEST_F(SendStoreTxnTest, BatchOfSendsSharesOneCommit) {
  const std::vector<Outgoing> mixed = {{kContact, "a1"}, {kOther, "b1"}, {kContact, "a2"},
                                       {kOther, "b2"}, {kContact, "a3"}, {kOther, "b3"}};
  struct Case {
    const char* name;
    std::vector<Outgoing> msgs;
  } cases[] = {
      {"new sessions", mixed},
      {"existing sessions", mixed},
      {"alone", {{kOther, "c1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t writtenBefore = messagesSent();
    auto r = sendBatch(c.msgs);
    EXPECT_EQ(r.commits, 1u) << "commits of the device store for " << c.msgs.size() << " messages";
    for (size_t i = 0; i < c.msgs.size(); ++i) {
      EXPECT_FALSE(r.returned[i]) << r.returned[i].Message();
      EXPECT_FALSE(r.ended[i]) << r.ended[i].Message();
      expectDelivered(r.ids[i], c.msgs[i]);
    }
    auto written = writtenIDs();
    ASSERT_EQ(written.size(), writtenBefore + c.msgs.size());
    EXPECT_EQ(std::vector<std::string>(written.begin() + writtenBefore, written.end()), r.ids);
  }
  EXPECT_TRUE(ms.Locked([&] { return ms.decryptErrors.empty(); }));
  EXPECT_EQ(ms.Locked([&] { return ms.prekeyFetches; }), 1) << "one fetch for the bundles of the whole batch";
}

// The nodes of a batch are written together; when one cannot be written,
// those after it are not written either (a later message never leaves
// before an earlier one), and each says so.
TEST_F(SendStoreTxnTest, WriteThatFailsStopsTheBatchThere) {
  // Device lists and sessions first: with the hook set nothing reaches the
  // server.
  auto warm = sendBatch({{kContact, "w1"}, {kOther, "w2"}});
  ASSERT_FALSE(warm.ended[0] || warm.ended[1]);
  std::mutex mu;
  std::vector<std::string> tried;
  client->sendNodeHook = [&](const Node& n) -> Error {
    std::lock_guard l(mu);
    if (n.Tag != "message") return {};
    tried.push_back(*n.Attrs.at("id").AsString());
    return tried.size() == 3 ? Error::New("connection reset") : Error{};
  };
  std::vector<Outgoing> msgs;
  for (int i = 0; i < 5; ++i) msgs.push_back({i % 2 ? kOther : kContact, "m" + std::to_string(i), nullptr, 300ms});
  auto r = sendBatch(msgs);
  client->sendNodeHook = nullptr;

  EXPECT_EQ(tried, std::vector<std::string>(r.ids.begin(), r.ids.begin() + 3));
  for (size_t i = 0; i < msgs.size(); ++i) {
    SCOPED_TRACE(msgs[i].text);
    if (i < 2) {
      // Written: it ends when its ack does not come.
      EXPECT_FALSE(r.returned[i]) << r.returned[i].Message();
      EXPECT_TRUE(r.ended[i]);
      EXPECT_EQ(r.ended[i].Message().find("failed to send message node"), std::string::npos) << r.ended[i].Message();
    } else {
      for (const Error& e : {r.returned[i], r.ended[i]}) {
        ASSERT_TRUE(e);
        EXPECT_NE(e.Message().find("failed to send message node"), std::string::npos) << e.Message();
        if (i == 2) EXPECT_NE(e.Message().find("connection reset"), std::string::npos) << e.Message();
      }
    }
  }
}

// A message that fails before its encryption (an address it cannot go to, a
// number without devices) or whose record fails fails alone, with its own
// error; the others go out, in order.
TEST_F(SendStoreTxnTest, FailingMessageOfABatchCostsTheOthersNothing) {
  const JID nobody = jid("628999@s.whatsapp.net");
  auto failingRecord = [](const Context&) { return Error::New("disk full"); };
  std::vector<Outgoing> msgs = {
      {kContact, "first"},
      {jid("628111:3@s.whatsapp.net"), "to one device"},
      {jid("1203630@g.us"), "to a group"},
      {nobody, "to nobody"},
      {kOther, "unrecorded", failingRecord},
      {kOther, "last"},
  };
  const std::vector<std::string> errors = {"", ErrRecipientADJID.Message(), "not supported",
                                           "no device of 628999@s.whatsapp.net", "failed to record the send: disk full",
                                           ""};
  auto r = sendBatch(msgs);
  for (size_t i = 0; i < msgs.size(); ++i) {
    SCOPED_TRACE(msgs[i].text);
    if (errors[i].empty()) {
      EXPECT_FALSE(r.returned[i]) << r.returned[i].Message();
      EXPECT_FALSE(r.ended[i]) << r.ended[i].Message();
      expectDelivered(r.ids[i], msgs[i]);
    } else {
      ASSERT_TRUE(r.returned[i]);
      EXPECT_NE(r.returned[i].Message().find(errors[i]), std::string::npos) << r.returned[i].Message();
      EXPECT_EQ(r.ended[i].Message(), r.returned[i].Message());
      // The callback can tell that nothing of it was written.
      EXPECT_TRUE(r.ended[i].Is(ErrMessageNotWritten)) << r.ended[i].Message();
    }
  }
  EXPECT_EQ(writtenIDs(), (std::vector<std::string>{r.ids[0], r.ids[5]}));
  EXPECT_TRUE(ms.Locked([&] { return ms.decryptErrors.empty(); }));
}

// When the shared commit fails because of one message (the sessions of one
// contact cannot be stored), the others are stored and sent each on its own;
// the one whose state cannot be stored is not written at all.
TEST_F(SendStoreTxnTest, BatchWhoseCommitFailsIsSentMessageByMessage) {
  ASSERT_FALSE(sql->DB()->ExecScript(Context::Background(), R"(
CREATE TABLE test_guard_parent (id INTEGER PRIMARY KEY);
CREATE TABLE test_guard (parent INTEGER REFERENCES test_guard_parent(id) DEFERRABLE INITIALLY DEFERRED);
CREATE TRIGGER test_guard_insert AFTER INSERT ON tessera_sessions WHEN NEW.their_id = '628222:0'
BEGIN INSERT INTO test_guard VALUES (1); END;
)"));
  std::vector<Outgoing> msgs = {{kContact, "a1"}, {kOther, "b1"}, {kContact, "a2"}};
  auto r = sendBatch(msgs);
  EXPECT_FALSE(r.returned[0]) << r.returned[0].Message();
  EXPECT_FALSE(r.returned[2]) << r.returned[2].Message();
  ASSERT_TRUE(r.returned[1]);
  EXPECT_NE(r.returned[1].Message().find("failed to store session states"), std::string::npos)
      << r.returned[1].Message();
  EXPECT_TRUE(r.ended[1].Is(ErrMessageNotWritten)) << r.ended[1].Message();
  EXPECT_FALSE(r.ended[0].Is(ErrMessageNotWritten));
  EXPECT_EQ(writtenIDs(), (std::vector<std::string>{r.ids[0], r.ids[2]}));
  expectDelivered(r.ids[0], msgs[0]);
  expectDelivered(r.ids[2], msgs[2]);
  EXPECT_EQ(ms.Locked([&] { return ms.delivered.count(r.ids[1]); }), 0u);
  EXPECT_TRUE(ms.Locked([&] { return ms.decryptErrors.empty(); }));
  // Nothing of the contact whose commit failed was kept.
  auto kept = sql->DB()->QueryRow(Context::Background(),
                                  "SELECT COUNT(*) FROM tessera_sessions WHERE their_id = '628222:0'");
  ASSERT_TRUE(kept.ok() && *kept);
  EXPECT_EQ((*kept)->Int(0), 0);
}

// A record written by a message's Record hook commits with its Signal state
// or not at all: a batch whose commit fails keeps neither, and nothing of it
// is written.
TEST_F(SendStoreTxnTest, RecordCommitsWithTheMessageState) {
  auto records = device->MessageRecords;
  ASSERT_NE(records, nullptr);
  auto recordText = [records](const std::string& id, const std::string& t) {
    return [records, id, t](const Context& tx) { return records->PutSentTexts(tx, {store::SentText{id, kContact, t}}); };
  };
  auto hasText = [&](const std::string& id) {
    auto got = records->GetSentText(Context::Background(), id);
    EXPECT_TRUE(got.ok());
    return got.ok() && got->has_value();
  };
  ASSERT_FALSE(sql->DB()->ExecScript(Context::Background(), kBreakPhoneCommits));
  std::vector<Outgoing> msgs = {{kContact, "x1"}, {kContact, "x2"}};
  msgs[0].record = recordText("R1", "x1");
  msgs[1].record = recordText("R2", "x2");
  auto r = sendBatch(msgs);
  EXPECT_TRUE(r.returned[0] && r.returned[1]);
  EXPECT_EQ(messagesSent(), 0u);
  EXPECT_FALSE(hasText("R1"));
  EXPECT_FALSE(hasText("R2"));

  ASSERT_FALSE(sql->DB()->ExecScript(Context::Background(), kMendPhoneCommits));
  r = sendBatch(msgs);
  EXPECT_FALSE(r.returned[0] || r.returned[1]);
  EXPECT_EQ(r.commits, 1u);
  EXPECT_TRUE(hasText("R1"));
  EXPECT_TRUE(hasText("R2"));
}

// The same on the PostgreSQL device store, where a statement that fails
// ends the whole transaction: the shared commit of a batch is one
// transaction, and a batch whose transaction one message breaks is sent
// message by message.
class SendStoreTxnPostgresTest : public SendStoreTxnTest {
 protected:
  void openDevice() override {
    std::string err;
    pg = lintas::testing::SharedPostgres(&err);
    ASSERT_NE(pg, nullptr) << err;
    const std::string name = lintas::testing::UniquePostgresName("send");
    ASSERT_FALSE(pg->CreateDatabase(name));
    auto c = store::sqlstore::Container::New(Context::Background(), "postgres", pg->URIFor(name), log::Noop());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    sql = *c;
    testing::SaveLinkedDevice(sql, kOwn, device);
  }
  // Write transactions of the server since the first call (each takes a
  // transaction id; read-only ones take none; each reading takes one
  // itself, not counted).
  uint64_t commits() override {
    auto row = sql->DB()->QueryRow(Context::Background(), "SELECT txid_current()");
    EXPECT_TRUE(row.ok() && *row);
    const uint64_t now = row.ok() && *row ? uint64_t((*row)->Int(0)) : 0;
    if (lastTxid) total += now - lastTxid - 1;
    lastTxid = now;
    return total;
  }

  lintas::testing::PostgresServer* pg = nullptr;
  uint64_t lastTxid = 0;
  uint64_t total = 0;
};

TEST_F(SendStoreTxnPostgresTest, BatchSharesOneCommitAndOneBrokenMessageCostsTheOthersNothing) {
  const std::vector<Outgoing> msgs = {{kContact, "a1"}, {kOther, "b1"}, {kContact, "a2"}};
  auto r = sendBatch(msgs);
  EXPECT_EQ(r.commits, 1u);
  for (size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_FALSE(r.returned[i]) << r.returned[i].Message();
    expectDelivered(r.ids[i], msgs[i]);
  }

  // A statement refused in the middle of the shared transaction.
  ASSERT_FALSE(sql->DB()->ExecScript(Context::Background(), R"(
CREATE FUNCTION test_refuse() RETURNS trigger AS $$
BEGIN IF NEW.their_id = '628222:0' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql;
CREATE TRIGGER test_refuse BEFORE INSERT OR UPDATE ON tessera_sessions FOR EACH ROW EXECUTE FUNCTION test_refuse();
)"));
  const size_t writtenBefore = messagesSent();
  const std::vector<Outgoing> more = {{kContact, "a3"}, {kOther, "b2"}, {kContact, "a4"}};
  r = sendBatch(more);
  EXPECT_FALSE(r.returned[0]) << r.returned[0].Message();
  EXPECT_TRUE(r.returned[1]);
  EXPECT_FALSE(r.returned[2]) << r.returned[2].Message();
  auto written = writtenIDs();
  EXPECT_EQ(std::vector<std::string>(written.begin() + writtenBefore, written.end()),
            (std::vector<std::string>{r.ids[0], r.ids[2]}));
  expectDelivered(r.ids[0], more[0]);
  expectDelivered(r.ids[2], more[2]);
  EXPECT_TRUE(ms.Locked([&] { return ms.decryptErrors.empty(); }));
}

}  // namespace
}  // namespace tessera
