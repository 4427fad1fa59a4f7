// History sync end to end: a linked client on the SQLite device store,
// connected to the scripted chat server; the account's phone sends
// history-sync notifications as protocol messages, and their blobs are served
// by the local HTTPS media server (trusted through SSL_CERT_FILE). Blobs are
// compressed with zlib and encrypted with OpenSSL in the test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>

#include "support/fakewa/message_server.hpp"
#include "support/fakewa/peer_device.hpp"
#include "support/mediaserver/media_server.hpp"
#include "tessera/client.hpp"
#include "tessera/client_fixture.hpp"
#include "tessera/historysync.hpp"
#include "tessera/media/media_file.hpp"
#include "tessera/store/sqlstore/container.hpp"
#include "tessera/store/sqlstore/database.hpp"
#include "tessera/sqlite_device.hpp"
#include "tessera/test_jid.hpp"
#include "tessera/types/events/historysync.hpp"

namespace tessera {
namespace {

using binary::Node;
using types::JID;
using namespace std::chrono_literals;
using testing::jid;

// This device is number 4 of the account, while the phone below is device 0 of the same user. That
// is why the stored sender of the account's own message is expected as 628000 with no device part.
const JID kOwn = jid("628000:4@s.whatsapp.net");

// compressBound gives the worst-case size, so one compress2 call is enough. compress2 overwrites n
// with the real length, and the final resize drops the unused tail, which would otherwise be
// encrypted as trailing bytes after the stream.
mediatest::Bytes zlibCompress(const std::string& raw) {
  uLongf n = compressBound(raw.size());
  mediatest::Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6), Z_OK);
  out.resize(n);
  return out;
}

// Builds the notification from the keys and hashes held in f, so a test that alters f must do so
// before calling this. The query string is added only here; the media server is scripted with the
// bare path.
proto::HistorySyncNotification notificationFor(const mediatest::MediaFile& f, const std::string& path,
                                               bool withLength = true) {
  proto::HistorySyncNotification n;
  n.set_directpath(path + "?ccb=11-4&oh=t&oe=1");
  n.set_mediakey(std::string(f.MediaKey.begin(), f.MediaKey.end()));
  n.set_filesha256(std::string(f.FileSHA256.begin(), f.FileSHA256.end()));
  n.set_fileencsha256(std::string(f.FileEncSHA256.begin(), f.FileEncSHA256.end()));
  // Left unset when withLength is false, so the client also meets a notification that gives no
  // file length.
  if (withLength) n.set_filelength(f.Plaintext.size());
  n.set_synctype(proto::HistorySyncNotification::RECENT);
  return n;
}

// An empty argument leaves its field unset instead of storing an empty string, which lets a test
// describe messages with no id, secret or sender. A group sender can sit in the message key
// (keyParticipant) or on the message itself (participant), and both places are exercised.
void addMessage(proto::Conversation& c, const std::string& id, bool fromMe, const std::string& secret,
                const std::string& keyParticipant = "", const std::string& participant = "") {
  auto* wmi = c.add_messages()->mutable_message();
  auto* key = wmi->mutable_key();
  key->set_remotejid(c.id());
  key->set_fromme(fromMe);
  if (!id.empty()) key->set_id(id);
  if (!keyParticipant.empty()) key->set_participant(keyParticipant);
  if (!participant.empty()) wmi->set_participant(participant);
  if (!secret.empty()) wmi->set_messagesecret(secret);
}

// Joins the base fixture's client, server and logger with a media server, an on-disk SQLite store
// and a phone that keeps one encryption session for the whole test. Fields set in SetUp may still
// be null in TearDown if a step failed.
class HistorySyncTest : public testing::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    // A fatal assertion inside a called function returns only from that function, so SetUp has to
    // check for it and stop by itself.
    if (HasFatalFailure()) return;
    auto m = mediatest::MediaServer::Start();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    media = std::move(m).value();

    // The process id keeps test processes that run at the same time from sharing a database
    // directory.
    dir = std::filesystem::path(::testing::TempDir()) / ("history_sync_" + std::to_string(::getpid()));
    testing::OpenLinkedSQLiteDevice(dir, kOwn, sql, device);
    if (HasFatalFailure()) return;

    server->SetPreKeyCount(50);
    // Answers the client's media connection query with this fixture's server as the only host.
    // Each query is counted, and the ttl of 300 seconds is long enough for a single answer to
    // serve the whole test.
    server->AnswerIQ("w:m", [this](const Node& req) -> std::optional<Node> {
      ++mediaConnQueries;
      Node host{"host", {{"hostname", media->Host()}}, {}};
      Node mc{"media_conn", {{"auth", "secret-auth"}, {"ttl", "300"}, {"auth_ttl", "21600"}, {"max_buckets", "12"}},
              binary::Value::Nodes{host}};
      return fakewa::ResultFor(req, binary::Value::Nodes{mc});
    });
    // Attached before the client connects, so that no stanza of the connection is missed.
    ms.Attach(*server);
    // The client's HTTP client reads SSL_CERT_FILE when it is made.
    setenv("SSL_CERT_FILE", media->CAFile().c_str(), 1);
    MakeClient();
    // The variable belongs to the whole process, so it is cleared as soon as the client has been
    // made.
    unsetenv("SSL_CERT_FILE");
    ConnectAndWait();
  }
  // The order matters: the client side is torn down first, then the device is dropped, then its
  // database is closed, and the directory goes last, when nothing should have files open in it.
  void TearDown() override {
    ms.Stop();
    ClientFixture::TearDown();
    device.reset();
    if (media) media->Stop();
    if (sql) sql->Close();
    std::filesystem::remove_all(dir);
  }

  // The phone sends notif in a protocol message with this id.
  void phoneSends(const std::string& id, const proto::HistorySyncNotification& notif) {
    proto::Message m;
    auto* pm = m.mutable_protocolmessage();
    pm->set_type(proto::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
    *pm->mutable_historysyncnotification() = notif;
    std::optional<libsignal::PreKeyBundle> bundle;
    // Only the first message needs the client's pre-key bundle, to start the session. Later calls
    // pass an empty optional and continue that session, so the messages must be encrypted and sent
    // in the same order.
    if (!phoneHasSession) bundle = *fakewa::BundleOf(*device);
    phoneHasSession = true;
    auto enc = phone.EncryptFor(kOwn, m, bundle);
    ASSERT_TRUE(enc.ok()) << enc.error().Message();
    // Send returns an error value that tests true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(server->Send(Node{"message",
                                   {{"from", phone.JID()}, {"id", id}, {"t", "1700000000"}, {"type", "text"}},
                                   binary::Value::Nodes{*enc}}));
  }

  // Serves a HistorySync record at path; gives its notification.
  proto::HistorySyncNotification serve(const std::string& path, const proto::HistorySync& hs) {
    // Layers the record as the client must unwrap it: serialized, compressed, then encrypted. The
    // file is scripted before the notification is returned, so the path is ready by the time the
    // phone can announce it.
    std::string raw;
    EXPECT_TRUE(hs.SerializeToString(&raw));
    auto f = mediatest::Encrypt(zlibCompress(raw), "WhatsApp History Keys");
    media->Script(path, {mediatest::Ok(f.File)});
    return notificationFor(f, path);
  }

  // Gives the first column of the first row as text, with NULL or a failed query as an empty
  // string. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string query(const std::string& sql_) {
    auto row = sql->DB()->QueryRow(Context::Background(), sql_);
    EXPECT_TRUE(row.ok() && *row) << sql_;
    if (!row.ok() || !*row) return "";
    return (*row)->OptText(0).value_or("");
  }

  std::unique_ptr<mediatest::MediaServer> media;
  std::filesystem::path dir;
  std::shared_ptr<store::sqlstore::Container> sql;
  fakewa::MessageServer ms{kOwn};
  fakewa::PeerDevice phone{jid("628000:0@s.whatsapp.net")};
  bool phoneHasSession = false;
  // Atomic because the server's handler increments it while the test body reads it.
  std::atomic<int> mediaConnQueries{0};
};

TEST_F(HistorySyncTest, PhonePushesHistoryAfterLinking) {
  // 1: push names.
  proto::HistorySync names;
  names.set_synctype(proto::HistorySync::PUSH_NAME);
  // The middle name, "-", is expected to leave no contact row, while the other two are stored.
  for (auto [id, name] : {std::pair{"628111@s.whatsapp.net", "Budi"}, {"628222@s.whatsapp.net", "-"},
                          {"628333@s.whatsapp.net", "Siti"}}) {
    auto* p = names.add_pushnames();
    p->set_id(id);
    p->set_pushname(name);
  }
  auto n1 = serve("/hist/names", names);

  // 2: conversations with message secrets and privacy tokens.
  proto::HistorySync recent;
  recent.set_synctype(proto::HistorySync::RECENT);
  recent.set_chunkorder(1);
  // Two timestamps are set here, and the row checked at the end carries the sender one,
  // 1700000500. The conversation for 628444 sets only the token timestamp, and its row carries
  // that one, 1700000100.
  auto* a = recent.add_conversations();
  a->set_id("628111@s.whatsapp.net");
  a->set_tctoken("token-a");
  a->set_tctokentimestamp(1700000000);
  a->set_tctokensendertimestamp(1700000500);
  addMessage(*a, "A1", true, "secret-a1");   // sent by this account
  addMessage(*a, "A2", false, "secret-a2");  // sent by the contact
  addMessage(*a, "A3", false, "");           // no secret
  addMessage(*a, "", false, "secret-noid");  // no id
  auto* g = recent.add_conversations();
  g->set_id("123-456@g.us");
  g->set_tctoken("token-group");  // only users' tokens are kept
  addMessage(*g, "G1", false, "secret-g1", "628222@s.whatsapp.net");
  addMessage(*g, "G2", false, "secret-g2", "", "628333@s.whatsapp.net");
  addMessage(*g, "G3", false, "secret-g3");  // sender unknown
  auto* c = recent.add_conversations();
  c->set_id("628444@s.whatsapp.net");
  c->set_tctoken("token-c");
  c->set_tctokentimestamp(1700000100);
  // An id with no server part. The conversation still reaches the event, but its message must
  // leave no secret in the store.
  auto* noServer = recent.add_conversations();
  noServer->set_id("628999");
  addMessage(*noServer, "X1", false, "secret-x1");
  auto n2 = serve("/hist/recent", recent);

  // 3: its file is gone. 4: its MAC is damaged. 5: not a zlib stream.
  auto n3 = notificationFor(mediatest::Encrypt(mediatest::Random(100), "WhatsApp History Keys"), "/hist/missing");
  auto bad = mediatest::Encrypt(zlibCompress(recent.SerializeAsString()), "WhatsApp History Keys");
  // Flips one bit near the end of the file, in the MAC, and leaves the ciphertext as it was.
  bad.File[bad.File.size() - 3] ^= 0x40;
  // The hash is computed again over the damaged bytes so that it still matches the notification.
  // The failure then comes from the MAC check, as the expected log line requires, and not from a
  // hash mismatch.
  bad.FileEncSHA256 = mediatest::Sha256(bad.File);
  media->Script("/hist/badmac", {mediatest::Ok(bad.File)});
  auto n4 = notificationFor(bad, "/hist/badmac");
  auto garbage = mediatest::Random(64);
  // Random bytes could by chance form a valid zlib header. A first byte of 0x00 rules that out,
  // since its low four bits must be 8 for deflate.
  garbage[0] = 0x00;
  auto notZlib = mediatest::Encrypt(garbage, "WhatsApp History Keys");
  media->Script("/hist/notzlib", {mediatest::Ok(notZlib.File)});
  auto n5 = notificationFor(notZlib, "/hist/notzlib", false);

  // 6: after the bad ones, one more conversation.
  proto::HistorySync later;
  later.set_synctype(proto::HistorySync::RECENT);
  later.set_chunkorder(2);
  auto* e = later.add_conversations();
  e->set_id("628555@s.whatsapp.net");
  addMessage(*e, "E1", false, "secret-e1");
  auto n6 = serve("/hist/later", later);

  // The conversations' file is held back: the phone's later notifications
  // and a contact's text must still be handled meanwhile.
  media->Hold("/hist/recent");
  phoneSends("H1", n1);
  phoneSends("H2", n2);
  // Waits until the client has really asked for the held file, so everything sent from here on
  // arrives during a download in progress.
  ASSERT_TRUE(media->WaitAttempts("/hist/recent", 1));
  phoneSends("H3", n3);
  phoneSends("H4", n4);
  phoneSends("H5", n5);
  phoneSends("H6", n6);
  fakewa::PeerDevice contact(jid("628777:1@s.whatsapp.net"));
  proto::Message text;
  text.set_conversation("cek saldo");
  auto enc = contact.EncryptFor(kOwn, text, *fakewa::BundleOf(*device));
  ASSERT_TRUE(enc.ok());
  ASSERT_FALSE(server->Send(Node{"message",
                                 {{"from", contact.JID()}, {"id", "T1"}, {"t", "1700000000"}, {"type", "text"}},
                                 binary::Value::Nodes{*enc}}));
  // Every notification is receipted at once, download or not.
  ASSERT_TRUE(ms.WaitFor([&] {
    int n = 0;
    for (const auto& s : ms.sent) {
      if (s.Tag == "receipt" && s.Attrs.count("type") && s.Attrs.at("type").DefaultText() == "hist_sync") ++n;
    }
    return n == 6;
  }));
  // The phone's six protocol messages and the text.
  ASSERT_TRUE(recorder.WaitFor<events::Message>(7));
  bool textSeen = false;
  for (auto* m : recorder.All<events::Message>()) textSeen |= m->Message->conversation() == "cek saldo";
  EXPECT_TRUE(textSeen) << "the text waited for a history download";
  // The file of H6 is not held, yet its event must not be here either: it waits its turn behind
  // H2.
  EXPECT_EQ(recorder.Count<events::HistorySync>(), 1) << "only the push names are through";
  for (const auto& r : ms.Sent("receipt")) {
    if (r.Attrs.at("type").DefaultText() != "hist_sync") continue;
    EXPECT_EQ(r.Attrs.at("to").DefaultText(), "628000@c.us");
  }
  media->Release("/hist/recent");

  // The good ones raise their events in order; the bad ones are logged.
  ASSERT_TRUE(recorder.WaitFor<events::HistorySync>(3));
  // The four are A1, A2, G1 and G2. A3 has no secret, one message has no id, G3 has no known
  // sender and X1 belongs to the chat without a server. Waiting for these log lines also keeps the
  // database queries below from running before the rows are written.
  ASSERT_TRUE(logger->WaitFor("Stored 4 message secret keys from history sync"));
  ASSERT_TRUE(logger->WaitFor("Stored 2 privacy tokens from history sync"));
  ASSERT_TRUE(logger->WaitFor("Stored 1 message secret keys from history sync"));
  auto hs = recorder.All<events::HistorySync>();
  // The file of H6 comes last, so once its event and log line are seen the three bad files have
  // been passed, and an exact count shows that they raised no event.
  ASSERT_EQ(hs.size(), 3u);
  EXPECT_EQ(hs[0]->Data->synctype(), proto::HistorySync::PUSH_NAME);
  EXPECT_EQ(hs[1]->Data->chunkorder(), 1u);
  // The event carries the record whole, including the conversations from which nothing was stored.
  EXPECT_EQ(hs[1]->Data->conversations_size(), 4);
  EXPECT_EQ(hs[2]->Data->chunkorder(), 2u);
  EXPECT_EQ(logger->Count("Failed to download history sync data: download failed with status code 404"), 1);
  EXPECT_EQ(logger->Count("Failed to download history sync data: failed to download media from last host: "
                          "invalid media hmac"),
            1);
  EXPECT_EQ(logger->Count("Failed to create zlib reader for history sync data"), 1);
  EXPECT_EQ(media->Attempts("/hist/missing"), 1);
  EXPECT_EQ(mediaConnQueries.load(), 1) << "the media connection is reused within its TTL";

  // Exactly these secrets, chat and sender without device.
  EXPECT_EQ(query("SELECT group_concat(r, ';') FROM (SELECT chat_jid || ' ' || sender_jid || ' ' || message_id || ' ' "
                  "|| CAST(key AS TEXT) AS r FROM tessera_message_secrets ORDER BY message_id)"),
            "628111@s.whatsapp.net 628000@s.whatsapp.net A1 secret-a1;"
            "628111@s.whatsapp.net 628111@s.whatsapp.net A2 secret-a2;"
            "628555@s.whatsapp.net 628555@s.whatsapp.net E1 secret-e1;"
            "123-456@g.us 628222@s.whatsapp.net G1 secret-g1;"
            "123-456@g.us 628333@s.whatsapp.net G2 secret-g2");
  EXPECT_EQ(query("SELECT group_concat(r, ';') FROM (SELECT their_jid || ' ' || CAST(token AS TEXT) || ' ' || "
                  "timestamp AS r FROM tessera_privacy_tokens ORDER BY their_jid)"),
            "628111@s.whatsapp.net token-a 1700000500;628444@s.whatsapp.net token-c 1700000100");
  // Polls for the first contact, as no log line is awaited for the push names.
  ASSERT_TRUE(testing::Eventually([&] {
    auto budi = device->Contacts->GetContact(Context::Background(), jid("628111@s.whatsapp.net"));
    return budi.ok() && budi->PushName == "Budi";
  }));
  auto siti = device->Contacts->GetContact(Context::Background(), jid("628333@s.whatsapp.net"));
  ASSERT_TRUE(siti.ok());
  EXPECT_EQ(siti->PushName, "Siti");
  EXPECT_EQ(query("SELECT group_concat(their_jid, ';') FROM (SELECT their_jid FROM tessera_contacts "
                  "ORDER BY their_jid)"),
            "628111@s.whatsapp.net;628333@s.whatsapp.net")
      << "the name \"-\" is not stored";
  // The media key of the history files never reaches a log line.
  EXPECT_EQ(logger->Count(n2.mediakey()), 0);
}

TEST(HistoryInflateTest, BoundsAndDamage) {
  std::string raw(100000, 'x');
  auto z = zlibCompress(raw);
  // The limit equals the inflated size exactly, which must still be accepted; the call with one
  // byte less must fail with the too-large error.
  auto ok = InflateHistorySync(z, raw.size());
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, raw);
  // CheckZlibHeader returns an error value, so false means the header is accepted.
  EXPECT_FALSE(CheckZlibHeader(z));

  auto capped = InflateHistorySync(z, raw.size() - 1);
  ASSERT_FALSE(capped.ok());
  EXPECT_TRUE(capped.error().Is(ErrHistorySyncTooLarge)) << capped.error().Message();

  auto truncated = z;
  // Half a stream inflates to less than the limit but never reaches its end marker, and that must
  // be an error, not a short result.
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(InflateHistorySync(truncated, raw.size()).ok());
  auto damaged = z;
  // The damage is in the middle, so the header stays valid and the fault has to be found while
  // inflating or by the checksum at the end.
  damaged[damaged.size() / 2] ^= 0xff;
  damaged[damaged.size() / 2 + 1] ^= 0xff;
  EXPECT_FALSE(InflateHistorySync(damaged, raw.size()).ok());
  EXPECT_TRUE(CheckZlibHeader(mediatest::Bytes{0x1f, 0x8b}));        // gzip, not zlib
  EXPECT_TRUE(CheckZlibHeader(mediatest::Bytes{0x78}));              // too short
  // 0x78bb is 30907, or 31 times 997, so the header's own check passes. Only the dictionary bit,
  // 0x20 in the second byte, makes it unacceptable.
  EXPECT_TRUE(CheckZlibHeader(mediatest::Bytes{0x78, 0xbb}));        // preset dictionary
}

}  // namespace
}  // namespace tessera
