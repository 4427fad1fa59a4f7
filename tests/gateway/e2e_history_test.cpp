// The gateway program end to end after linking: the account's phone pushes
// history-sync notifications; the program downloads the blobs from a local
// HTTPS media server (trusted through SSL_CERT_FILE in its environment),
// stores the message secrets and privacy tokens in wa.db, drops a blob that
// is gone, and keeps answering texts while a download hangs.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zlib.h>

#include <thread>

#include "support/gateway/gateway_rig.hpp"
#include "support/mediaserver/media_server.hpp"
#include "tessera/media/media_file.hpp"
#include "tessera/proto/history.pb.h"

namespace lintas::testing {
namespace {

using namespace std::chrono_literals;

// Builds history-sync blobs, announces them from the phone's device and reads the result back out
// of the program's SQLite file. A conversation is serialized, compressed and encrypted by blob,
// while announce wraps its path, key and hashes in a protocol message. The test holds the first
// download open, sends two more announcements and a customer's text, and releases the hold once
// the text has its row. Storage runs alongside the test, so queryStore is polled against a
// deadline of this length.
constexpr auto kWait = 20s;

// compressBound gives the worst-case size; compress2 takes n as the capacity and overwrites it
// with the bytes written, so the final resize cuts the unused tail.
mediatest::Bytes compress(const std::string& raw) {
  uLongf n = compressBound(raw.size());
  mediatest::Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6), Z_OK);
  out.resize(n);
  return out;
}

tessera::proto::Message announce(const mediatest::MediaFile& f, const std::string& path) {
  tessera::proto::Message m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(tessera::proto::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  auto* n = pm->mutable_historysyncnotification();
  // The media server is scripted and counted by the bare path, so the query string is added only
  // here.
  n->set_directpath(path + "?ccb=11-4&oh=t");
  n->set_mediakey(std::string(f.MediaKey.begin(), f.MediaKey.end()));
  n->set_filesha256(std::string(f.FileSHA256.begin(), f.FileSHA256.end()));
  n->set_fileencsha256(std::string(f.FileEncSHA256.begin(), f.FileEncSHA256.end()));
  n->set_filelength(f.Plaintext.size());
  return m;
}

// An empty token leaves both token fields unset, so such a conversation should add no privacy
// token row. Each id gets the secret "secret-" plus the id, e.g. M1 gives secret-M1, which the
// test looks for in the store.
mediatest::MediaFile blob(const std::string& chat, const std::vector<std::string>& ids, const std::string& token) {
  tessera::proto::HistorySync hs;
  hs.set_synctype(tessera::proto::HistorySync::RECENT);
  auto* c = hs.add_conversations();
  c->set_id(chat);
  if (!token.empty()) {
    c->set_tctoken(token);
    c->set_tctokentimestamp(1700000000);
  }
  for (const auto& id : ids) {
    auto* wmi = c->add_messages()->mutable_message();
    wmi->mutable_key()->set_remotejid(chat);
    wmi->mutable_key()->set_id(id);
    wmi->set_messagesecret("secret-" + id);
  }
  return mediatest::Encrypt(compress(hs.SerializeAsString()), "WhatsApp History Keys");
}

// One value from the program's wa.db (read while it runs: WAL allows it).
std::string queryStore(const std::filesystem::path& db, const std::string& sql) {
  // Returns the first column of the first row. A failed open, a failed query, no row and NULL all
  // give an empty string, so a poll simply tries again.
  sqlite3* h = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0)) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  // Outside the if because a failed open can still leave a handle to free; closing null does
  // nothing.
  sqlite3_close(h);
  return out;
}

TEST(GatewayHistorySync, StoresWhatThePhonePushesAndKeepsAnsweringTexts) {
  auto media = mediatest::MediaServer::Start();
  ASSERT_TRUE(media.ok()) << media.error().Message();
  RigOptions opts;
  opts.env["SSL_CERT_FILE"] = (*media)->CAFile();
  auto rig = GatewayRig::Create(opts);
  ASSERT_TRUE(rig.ok()) << rig.error().Message();
  auto& r = **rig;
  r.Chat().SetMediaHost((*media)->Host());
  auto& phone = r.Chat().AddDevice(GatewayRig::PhoneJID(GatewayRig::Account().User, 0));
  auto& budi = r.Chat().AddDevice(GatewayRig::PhoneJID("6281234567890"));
  ASSERT_FALSE(r.Start()) << r.Output();

  auto first = blob("6281234567890@s.whatsapp.net", {"M1", "M2"}, "token-budi");
  auto later = blob("6281299990000@s.whatsapp.net", {"M3"}, "");
  (*media)->Script("/hist/first", {mediatest::Ok(first.File)});
  (*media)->Script("/hist/later", {mediatest::Ok(later.File)});
  (*media)->Hold("/hist/first");

  ASSERT_FALSE(r.SendMessage(phone, announce(first, "/hist/first"), "H1"));
  // The hold must have caught a running download before the rest is sent, or the later checks
  // would not show work going on beside a hanging one.
  ASSERT_TRUE((*media)->WaitAttempts("/hist/first", 1)) << r.Output();
  // No script is set for this path. The three bytes are not a zlib stream, but the test expects
  // the blob never to be fetched.
  ASSERT_FALSE(r.SendMessage(phone, announce(mediatest::Encrypt({1, 2, 3}, "WhatsApp History Keys"), "/hist/gone"),
                             "H2"));
  ASSERT_FALSE(r.SendMessage(phone, announce(later, "/hist/later"), "H3"));
  // The download hangs; a customer's text still gets its row.
  ASSERT_FALSE(r.SendText(budi, "cek saldo", "T1"));
  // Runs before the release, so the row has to appear while the first download still hangs.
  auto rows = r.WaitInbox(1, kWait);
  ASSERT_EQ(rows.size(), 1u) << r.Output();
  EXPECT_EQ(rows[0].pesan, "cek saldo");
  (*media)->Release("/hist/first");

  const auto db = r.Dir() / "wa.db";
  // The inner ORDER BY fixes the order by message id, whichever blob finishes first.
  const std::string secrets =
      "SELECT group_concat(r, ';') FROM (SELECT chat_jid || ' ' || sender_jid || ' ' || message_id || ' ' || "
      "CAST(key AS TEXT) AS r FROM tessera_message_secrets ORDER BY message_id)";
  const std::string want =
      "6281234567890@s.whatsapp.net 6281234567890@s.whatsapp.net M1 secret-M1;"
      "6281234567890@s.whatsapp.net 6281234567890@s.whatsapp.net M2 secret-M2;"
      "6281299990000@s.whatsapp.net 6281299990000@s.whatsapp.net M3 secret-M3";
  auto until = std::chrono::steady_clock::now() + kWait;
  while (queryStore(db, secrets) != want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(queryStore(db, secrets), want) << r.Output();
  // A second token row would show up after a comma; only the first blob carries a token.
  EXPECT_EQ(queryStore(db, "SELECT group_concat(their_jid || ' ' || CAST(token AS TEXT) || ' ' || timestamp) "
                           "FROM tessera_privacy_tokens"),
            "6281234567890@s.whatsapp.net token-budi 1700000000");
  // One attempt means the missing blob was given up, not retried.
  EXPECT_EQ((*media)->Attempts("/hist/gone"), 1);
  // The phone's notifications are no customers' texts.
  EXPECT_EQ(r.Inbox()->size(), 1u);
  EXPECT_EQ(r.Stop(), 0) << r.Output();
}

}  // namespace
}  // namespace lintas::testing
