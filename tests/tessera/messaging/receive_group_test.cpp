// Messages that queue up while the client is busy are decrypted together, in
// one commit of the SQLite device store, and only then raised and
// acknowledged, in the order they came. A message that fails to decrypt
// costs the others nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "support/fakewa/message_server.hpp"
#include "support/fakewa/peer_device.hpp"
#include "tessera/client.hpp"
#include "tessera/client_fixture.hpp"
#include "tessera/sqlite_device.hpp"
#include "tessera/store/sqlstore/container.hpp"
#include "tessera/store/sqlstore/database.hpp"
#include "tessera/store/sqlstore/sqlite_database.hpp"
#include "tessera/test_jid.hpp"

namespace tessera {
namespace {

using binary::Node;
using types::JID;
using namespace std::chrono_literals;

using testing::jid;

const JID kOwn = jid("628000:4@s.whatsapp.net");

std::string attr(const Node& n, const char* key) {
  auto it = n.Attrs.find(key);
  return it == n.Attrs.end() ? std::string() : it->second.DefaultText();
}

proto::Message text(const std::string& s) {
  proto::Message m;
  m.set_conversation(s);
  return m;
}

// Flips the last byte of a Signal message's MAC: the message still parses
// but no longer authenticates. A prekey message carries the Signal message
// as its field 4 (after the version byte); the MAC ends that message.
void breakMAC(std::vector<uint8_t>& b, const std::string& encType) {
  if (encType != "pkmsg") {
    b.back() ^= 0x5a;
    return;
  }
  size_t i = 1;
  auto varint = [&] {
    uint64_t v = 0;
    for (int shift = 0; i < b.size(); shift += 7) {
      const uint8_t c = b[i++];
      v |= uint64_t(c & 0x7f) << shift;
      if (!(c & 0x80)) break;
    }
    return v;
  };
  while (i < b.size()) {
    const uint64_t tag = varint();
    if ((tag & 7) == 0) {
      varint();
    } else if ((tag & 7) == 2) {
      const size_t len = varint();
      if ((tag >> 3) == 4) {
        b[i + len - 1] ^= 0x5a;
        return;
      }
      i += len;
    } else {
      break;
    }
  }
  ADD_FAILURE() << "no Signal message in the prekey message";
}

class ReceiveGroupTest : public testing::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    if (HasFatalFailure()) return;
    dir = std::filesystem::path(::testing::TempDir()) /
          ("receive_group_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    testing::OpenLinkedSQLiteDevice(dir, kOwn, sql, device);
    if (HasFatalFailure()) return;
    // A second connection to the file sees only what was committed.
    auto reader = store::sqlstore::Database::Open("file:" + (dir / "wa.db").string());
    ASSERT_TRUE(reader.ok()) << reader.error().Message();
    committed = *reader;
    server->SetPreKeyCount(50);
    ms.Attach(*server);
    MakeClient();
    client->EnableDecryptedEventBuffer = true;
    client->DeferMessageAck = true;
    // Deferred writes wait for a decryption to ride with, not for a timer.
    client->Timing.DeferredWriteDelay = std::chrono::hours(1);
    // The first message of each test is held by its handler until the
    // others are queued.
    client->AddEventHandler([this](const events::EventPtr& e) { onEvent(e); });
    ConnectAndWait();
  }
  void TearDown() override {
    release();
    ms.Stop();
    ClientFixture::TearDown();
    device.reset();
    if (committed) committed->Close();
    if (sql) sql->Close();
    std::filesystem::remove_all(dir);
  }

  void onEvent(const events::EventPtr& e) {
    auto* m = events::As<events::Message>(e);
    if (!m) return;
    // How many plaintexts were committed when the message was raised.
    auto row = committed->QueryRow(Context::Background(), "SELECT COUNT(*) FROM tessera_event_buffer");
    std::unique_lock<std::mutex> l(mu);
    order.push_back(m->Info.ID);
    committedAtEvent[m->Info.ID] = row.ok() && *row ? (*row)->Int(0) : -1;
    cv.notify_all();
    if (m->Info.ID != holdID) return;
    holding = true;
    cv.notify_all();
    cv.wait(l, [&] { return released; });
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  }
  // Waits until this test's handler has seen n messages.
  bool waitOrder(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, testing::kWait, [&] { return order.size() >= n; });
  }
  bool waitHolding() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, testing::kWait, [&] { return holding; });
  }

  uint64_t commits() { return dynamic_cast<store::sqlstore::SQLiteDatabase&>(*sql->DB()).Commits(); }

  Node messageNode(const fakewa::PeerDevice& from, const std::string& id, Node enc) {
    return Node{"message", {{"from", from.JID()}, {"id", id}, {"t", "1700000000"}, {"type", "text"}},
                binary::Value::Nodes{std::move(enc)}};
  }
  void deliver(const Node& n) { ASSERT_FALSE(server->Send(n)) << n.XMLString(); }
  // Returns once the client has read (and queued) every node sent before.
  void readUpTo(const std::string& id) {
    deliver(Node{"notification", {{"from", types::ServerJID}, {"id", id}, {"type", "test-fence"}, {"t", "1"}}, {}});
    ASSERT_TRUE(logger->WaitFor("id=\"" + id + "\"")) << "the client never read " << id;
  }
  // The first message of c3, a prekey message that makes the session.
  void holdFirst(const std::string& id) {
    holdID = id;
    auto bundle = fakewa::BundleOf(*device);
    ASSERT_TRUE(bundle.ok()) << bundle.error().Message();
    auto enc = c3.EncryptFor(kOwn, text("first"), *bundle);
    ASSERT_TRUE(enc.ok()) << enc.error().Message();
    deliver(messageNode(c3, id, *enc));
    ASSERT_TRUE(waitHolding());
  }
  std::vector<Node> retryReceipts() {
    std::vector<Node> out;
    for (auto& n : ms.Sent("receipt"))
      if (attr(n, "type") == "retry") out.push_back(std::move(n));
    return out;
  }
  bool acked(const std::string& id) {
    for (const auto& n : ms.Sent("ack"))
      if (attr(n, "id") == id) return true;
    return false;
  }

  std::filesystem::path dir;
  std::shared_ptr<store::sqlstore::Container> sql;
  std::shared_ptr<store::sqlstore::Database> committed;
  fakewa::MessageServer ms{kOwn};
  fakewa::PeerDevice c3{jid("628111:3@s.whatsapp.net")};

  std::mutex mu;
  std::condition_variable cv;
  std::string holdID;
  bool holding = false, released = false;
  std::vector<std::string> order;
  std::map<std::string, int64_t> committedAtEvent;
};

// Twenty texts queued behind a busy handler: one commit holds all their
// Signal states and plaintexts (and the plaintext clear of the message
// before them); none is raised or acknowledged before it, and they are
// raised in the order they came.
TEST_F(ReceiveGroupTest, QueuedMessagesAreDecryptedInOneCommitAndRaisedInOrder) {
  holdFirst("G0");
  constexpr int kBurst = 20;
  std::vector<std::string> ids;
  for (int i = 1; i <= kBurst; ++i) {
    auto enc = c3.EncryptFor(kOwn, text("teks " + std::to_string(i)), std::nullopt);
    ASSERT_TRUE(enc.ok());
    ids.push_back("G" + std::to_string(i));
    deliver(messageNode(c3, ids.back(), *enc));
  }
  readUpTo("GFENCE");
  EXPECT_FALSE(acked("G1"));
  const uint64_t before = commits();
  release();
  ASSERT_TRUE(waitOrder(kBurst + 1));
  EXPECT_EQ(commits() - before, 1u) << "the burst was not committed as one";
  {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> want{"G0"};
    want.insert(want.end(), ids.begin(), ids.end());
    EXPECT_EQ(order, want);
    for (const auto& id : ids) {
      EXPECT_EQ(committedAtEvent[id], kBurst + 1) << id << " was raised before the burst's plaintexts were committed";
    }
  }
  recorder.Clear();  // the recorded events hold the acknowledgements
  ASSERT_TRUE(ms.WaitFor([&] { return ms.CountLocked("ack") >= size_t(kBurst + 2); }));
  for (const auto& id : ids) EXPECT_TRUE(acked(id)) << id;
  EXPECT_TRUE(recorder.All<events::UndecryptableMessage>().empty());
  EXPECT_TRUE(retryReceipts().empty());
}

// A corrupted text among good ones: the group is rolled back and each is
// decrypted on its own, so the good ones are raised (in order) and
// acknowledged, and the bad one alone gets a retry receipt.
TEST_F(ReceiveGroupTest, OneBadMessageInAGroupCostsTheOthersNothing) {
  holdFirst("H0");
  std::vector<std::string> good;
  for (int i = 1; i <= 5; ++i) {
    auto enc = c3.EncryptFor(kOwn, text("teks " + std::to_string(i)), std::nullopt);
    ASSERT_TRUE(enc.ok());
    const std::string id = "H" + std::to_string(i);
    if (i == 3) {
      auto bytes = enc->Content.AsBytes()->ToVector();
      breakMAC(bytes, attr(*enc, "type"));
      enc->Content = binary::Value(binary::Bytes(std::move(bytes)));
    } else {
      good.push_back(id);
    }
    deliver(messageNode(c3, id, *enc));
  }
  readUpTo("HFENCE");
  release();
  ASSERT_TRUE(waitOrder(1 + good.size()));
  ASSERT_TRUE(recorder.WaitFor<events::UndecryptableMessage>());
  {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> want{"H0"};
    want.insert(want.end(), good.begin(), good.end());
    EXPECT_EQ(order, want);
  }
  auto undecryptable = recorder.All<events::UndecryptableMessage>();
  ASSERT_EQ(undecryptable.size(), 1u);
  EXPECT_EQ(undecryptable[0]->Info.ID, "H3");
  ASSERT_TRUE(ms.WaitFor([&] { return ms.CountLocked("receipt") >= good.size() + 2; }));
  auto retries = retryReceipts();
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(attr(retries[0], "id"), "H3");
  recorder.Clear();
  ASSERT_TRUE(ms.WaitFor([&] { return ms.CountLocked("ack") >= good.size() + 3; }));
  for (const auto& id : good) EXPECT_TRUE(acked(id)) << id;
  EXPECT_TRUE(acked("H3")) << "acknowledged once its retry receipt left";
}

// The sender's linked identity becomes known in the middle of a group: the
// messages before it, addressed by phone number only, are decrypted on the
// number's session before that session moves to the linked identity, as
// they would be one by one; nothing has to be asked for again.
TEST_F(ReceiveGroupTest, SessionMovedToTheLinkedIdentityAfterTheMessagesBeforeIt) {
  holdFirst("L0");
  const JID lid = jid("99887766:3@lid");
  for (int i = 1; i <= 4; ++i) {
    auto enc = c3.EncryptFor(kOwn, text("teks " + std::to_string(i)), std::nullopt);
    ASSERT_TRUE(enc.ok());
    Node n = messageNode(c3, "L" + std::to_string(i), *enc);
    if (i >= 3) n.Attrs["sender_lid"] = lid;
    deliver(n);
  }
  readUpTo("LFENCE");
  release();
  ASSERT_TRUE(waitOrder(5));
  EXPECT_TRUE(recorder.All<events::UndecryptableMessage>().empty());
  EXPECT_TRUE(retryReceipts().empty());
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"L0", "L1", "L2", "L3", "L4"}));
}

// The application's hook writes inside the decryption's transaction: with
// the burst it adds no commit, and what it wrote is there exactly when the
// message is raised. A hook that fails rolls its message's decryption back:
// the message is undecryptable and asked for again, the others are not.
TEST_F(ReceiveGroupTest, HookWritesCommitWithTheDecryption) {
  ASSERT_FALSE(sql->DB()->ExecScript(Context::Background(), "CREATE TABLE test_hooked (id TEXT PRIMARY KEY)"));
  client->DecryptedMessageHook = [this](const Context& tx, events::Message& evt) -> Error {
    if (evt.Message && evt.Message->conversation() == "tolak") return Error::New("refused by the test");
    auto r = sql->DB()->Exec(tx, "INSERT INTO test_hooked (id) VALUES ($1)", {evt.Info.ID});
    if (!r.ok()) return r.error();
    evt.AppNote = "noted " + evt.Info.ID;
    return {};
  };
  holdFirst("K0");
  for (int i = 1; i <= 6; ++i) {
    auto enc = c3.EncryptFor(kOwn, text("teks " + std::to_string(i)), std::nullopt);
    ASSERT_TRUE(enc.ok());
    deliver(messageNode(c3, "K" + std::to_string(i), *enc));
  }
  readUpTo("KFENCE");
  const uint64_t before = commits();
  release();
  ASSERT_TRUE(recorder.WaitFor<events::Message>(7));
  EXPECT_EQ(commits() - before, 1u);
  for (const auto* m : recorder.All<events::Message>()) EXPECT_EQ(m->AppNote, "noted " + m->Info.ID);
  auto hooked = committed->QueryRow(Context::Background(), "SELECT COUNT(*) FROM test_hooked");
  ASSERT_TRUE(hooked.ok() && *hooked);
  EXPECT_EQ((*hooked)->Int(0), 7);

  auto refused = c3.EncryptFor(kOwn, text("tolak"), std::nullopt);
  ASSERT_TRUE(refused.ok());
  deliver(messageNode(c3, "K7", *refused));
  ASSERT_TRUE(recorder.WaitFor<events::UndecryptableMessage>());
  EXPECT_EQ(recorder.All<events::UndecryptableMessage>()[0]->Info.ID, "K7");
  ASSERT_TRUE(ms.WaitFor([&] {
    for (const auto& n : ms.sent)
      if (n.Tag == "receipt" && attr(n, "type") == "retry") return true;
    return false;
  }));
  EXPECT_EQ(attr(retryReceipts()[0], "id"), "K7");
  // Nothing of it was kept: the same ciphertext decrypts again once the
  // hook lets it through.
  client->DecryptedMessageHook = nullptr;
  deliver(messageNode(c3, "K7", *refused));
  ASSERT_TRUE(recorder.WaitFor<events::Message>(8));
  EXPECT_EQ(recorder.All<events::Message>().back()->Message->conversation(), "tolak");
}

// A device store that cannot write (here: every transaction refused as by
// a full disk, before anything of it ran) is not the sender's fault: the
// messages are neither asked for again nor acknowledged nor raised; the
// application is told once. Once the store writes again the client
// connects anew (the server then delivers what was not acknowledged), and
// the same ciphertexts decrypt, nothing of them having been kept.
TEST_F(ReceiveGroupTest, StoreThatCannotWriteLeavesMessagesWithTheServer) {
  struct FailingBuffer : store::EventBuffer {
    explicit FailingBuffer(std::shared_ptr<store::EventBuffer> in) : inner(std::move(in)) {}
    Error full() const {
      return MakeError<store::sqlstore::SQLiteError>(13, 13, "database or disk is full");  // SQLITE_FULL
    }
    Result<std::optional<store::BufferedEvent>> GetBufferedEvent(const Context& ctx,
                                                                 const store::CiphertextHash& h) override {
      return inner->GetBufferedEvent(ctx, h);
    }
    Error PutBufferedEvent(const Context& ctx, const store::CiphertextHash& h, std::span<const uint8_t> p,
                           store::TimePoint t) override {
      return inner->PutBufferedEvent(ctx, h, p, t);
    }
    Error DoDecryptionTxn(const Context& ctx, const std::function<Error(const Context&)>& fn) override {
      if (fail) return full();
      return inner->DoDecryptionTxn(ctx, fn);
    }
    Error ClearBufferedEventPlaintext(const Context& ctx, const store::CiphertextHash& h) override {
      return inner->ClearBufferedEventPlaintext(ctx, h);
    }
    Error DeleteOldBufferedHashes(const Context& ctx) override { return inner->DeleteOldBufferedHashes(ctx); }
    Error ProbeWrite(const Context& ctx) override { return fail ? full() : inner->ProbeWrite(ctx); }
    Error PrefetchBufferedEvents(const Context& ctx, const std::vector<store::CiphertextHash>& h) override {
      return inner->PrefetchBufferedEvents(ctx, h);
    }
    std::shared_ptr<store::EventBuffer> inner;
    std::atomic<bool> fail{false};
  };
  auto failing = std::make_shared<FailingBuffer>(device->EventBuffer);
  device->EventBuffer = failing;
  client->Timing.DeferredWriteDelay = 50ms;  // the store is tried again this often
  failing->fail = true;

  auto bundle = fakewa::BundleOf(*device);
  ASSERT_TRUE(bundle.ok()) << bundle.error().Message();
  std::vector<Node> nodes;
  for (int i = 0; i < 3; ++i) {
    auto enc = c3.EncryptFor(kOwn, text("teks " + std::to_string(i)), i == 0 ? std::optional(*bundle) : std::nullopt);
    ASSERT_TRUE(enc.ok()) << enc.error().Message();
    nodes.push_back(messageNode(c3, "S" + std::to_string(i), *enc));
  }
  for (const auto& n : nodes) deliver(n);
  readUpTo("SFENCE");
  ASSERT_TRUE(logger->WaitFor("Leaving message S2")) << "S2 was not left with the server";
  ASSERT_TRUE(recorder.WaitFor<events::StoreUnwritable>());  // raised on a task of its own
  EXPECT_EQ(recorder.Count<events::StoreUnwritable>(), 1);
  EXPECT_EQ(recorder.Count<events::Message>(), 0);
  EXPECT_TRUE(recorder.All<events::UndecryptableMessage>().empty());
  for (const auto& n : nodes) EXPECT_FALSE(acked(attr(n, "id"))) << attr(n, "id");
  EXPECT_TRUE(retryReceipts().empty());

  const int connected = recorder.Count<events::Connected>();
  failing->fail = false;
  ASSERT_TRUE(recorder.WaitFor<events::StoreWritable>());
  ASSERT_TRUE(testing::Eventually([&] { return recorder.Count<events::Connected>() > connected; }))
      << "not connected anew";
  for (const auto& n : nodes) deliver(n);  // delivered again, as the server does on a new connection
  ASSERT_TRUE(recorder.WaitFor<events::Message>(3));
  recorder.Clear();  // the recorded events hold the acknowledgements
  for (const auto& n : nodes) EXPECT_TRUE(testing::Eventually([&] { return acked(attr(n, "id")); })) << attr(n, "id");
  EXPECT_TRUE(retryReceipts().empty());
}

// A deferred store write that fails the transaction it rides with (here a
// foreign key checked at COMMIT, as a failed statement aborts a PostgreSQL
// transaction) costs the decryptions nothing: they are done again without
// it, and it is committed on its own, its failure handed to its owner.
TEST_F(ReceiveGroupTest, FailingDeferredWriteCostsTheDecryptionsNothing) {
  ASSERT_FALSE(sql->DB()->ExecScript(Context::Background(),
                                     "CREATE TABLE test_guard_parent (id INTEGER PRIMARY KEY);"
                                     "CREATE TABLE test_guard (parent INTEGER REFERENCES test_guard_parent(id) "
                                     "DEFERRABLE INITIALLY DEFERRED);"));
  std::mutex doneMu;
  std::vector<Error> dones;
  auto poison = [this](const Context& tx) { return sql->DB()->Exec(tx, "INSERT INTO test_guard VALUES (1)").error(); };
  auto noted = [&](Error e) {
    std::lock_guard<std::mutex> l(doneMu);
    dones.push_back(std::move(e));
  };
  client->DeferStoreWrite(poison, noted);
  holdFirst("P0");
  client->DeferStoreWrite(poison, noted);
  for (int i = 1; i <= 4; ++i) {
    auto enc = c3.EncryptFor(kOwn, text("teks " + std::to_string(i)), std::nullopt);
    ASSERT_TRUE(enc.ok());
    deliver(messageNode(c3, "P" + std::to_string(i), *enc));
  }
  readUpTo("PFENCE");
  release();
  ASSERT_TRUE(waitOrder(5));
  EXPECT_TRUE(recorder.All<events::UndecryptableMessage>().empty());
  EXPECT_TRUE(retryReceipts().empty());
  std::lock_guard<std::mutex> l(doneMu);
  ASSERT_EQ(dones.size(), 2u);
  for (const auto& e : dones) EXPECT_TRUE(e) << "the failing write was reported as written";
}

}  // namespace
}  // namespace tessera
