// The gateway program end to end, inbound: messages from contacts' devices
// through the chat server reach the running lintas program, which replies
// and writes the IRS inbox table of a real MariaDB.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

#include "libs/whatsapp_handler.hpp"

#include "support/gateway/gateway_rig.hpp"
#include "support/gateway/shared_rig_suite.hpp"

namespace lintas::testing {
namespace {

using namespace std::chrono_literals;
using tessera::binary::Node;

constexpr auto kWait = 20s;
// For the acknowledgements of a backlog: each waits for its reply's
// acceptance, and the test server decrypts every copy of every reply.
constexpr auto kAckWait = 120s;

std::string localTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// One gateway for the cases that do not disturb each other: each case
// writes from numbers of its own and looks only at their rows.
class Inbound : public SharedRigSuite {
 public:
  static ChatServer& Chat() { return rig_->Chat(); }

 protected:

  static std::vector<GatewayRig::InboxRow> rowsFrom(const std::string& pengirim) {
    std::vector<GatewayRig::InboxRow> out;
    auto rows = rig_->Inbox();
    if (!rows.ok()) ADD_FAILURE() << rows.error().Message();
    else
      for (auto& r : *rows)
        if (r.pengirim == pengirim) out.push_back(r);
    return out;
  }
  static std::vector<GatewayRig::InboxRow> waitRowsFrom(const std::string& pengirim, size_t n) {
    auto until = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      auto rows = rowsFrom(pengirim);
      if (rows.size() >= n || std::chrono::steady_clock::now() >= until) return rows;
      std::this_thread::sleep_for(20ms);
    }
  }
  // The node of the gateway with this tag about message id.
  static std::optional<Node> nodeFor(const std::string& tag, const std::string& id) {
    return rig_->Chat().WaitNode(
        [&](const Node& n) {
          auto it = n.Attrs.find("id");
          return n.Tag == tag && it != n.Attrs.end() && it->second.DefaultText() == id;
        },
        kWait);
  }

};

TEST_F(Inbound, PrivateTextGivesOneRowAndTheReplyOnEveryDevice) {
  auto& chat = rig_->Chat();
  auto& phone = chat.AddDevice(GatewayRig::PhoneJID("6281311112222", 0));
  auto& laptop = chat.AddDevice(GatewayRig::PhoneJID("6281311112222", 4));
  auto before = localTime(std::chrono::system_clock::now());
  ASSERT_FALSE(rig_->SendText(laptop, "cek saldo 1234", "IN-PRIV-1"));

  auto rows = waitRowsFrom("081311112222", 1);
  auto after = localTime(std::chrono::system_clock::now());
  ASSERT_EQ(rows.size(), 1u) << rig_->Output();
  EXPECT_EQ(rows[0].pesan, "cek saldo 1234");
  EXPECT_EQ(rows[0].userserver, "WA01");
  EXPECT_GE(rows[0].tgl_entri, before);
  EXPECT_LE(rows[0].tgl_entri, after);
  // The digest is md5(sha1(sender, time, text, price route)), computed here
  // by MariaDB from the row's own values.
  auto check = rig_->Db().Query("SELECT MD5(SHA1(CONCAT(?, ?, ?, ?)))",
                                {rows[0].pengirim, rows[0].tgl_entri, rows[0].pesan, "JALUR-A"});
  ASSERT_TRUE(check.ok()) << check.error().Message();
  EXPECT_EQ(rows[0].kode, *check->rows[0][0]);

  // The reply went to the account, so both devices decrypt it.
  ASSERT_TRUE(chat.WaitDeliveries(
      [&](const std::vector<Delivery>& d) {
        int n = 0;
        for (const auto& x : d) n += x.to.rfind("6281311112222", 0) == 0;
        return n >= 2;
      },
      kWait))
      << rig_->Output();
  std::map<std::string, std::string> got;
  for (const auto& d : chat.Deliveries())
    if (d.to.rfind("6281311112222", 0) == 0) got[d.to] = d.text;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{phone.JID().String(), "Pesan anda sedang diproses..."},
                                                      {laptop.JID().String(), "Pesan anda sedang diproses..."}}));
  EXPECT_TRUE(chat.DecryptErrors().empty());

  auto ack = nodeFor("ack", "IN-PRIV-1");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Attrs.at("class").DefaultText(), "message");
  auto receipt = nodeFor("receipt", "IN-PRIV-1");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->Attrs.count("type") ? receipt->Attrs.at("type").DefaultText() : "", "inactive");
}


// Texts sent to the contact's user (decrypted on any of its devices), one
// per message.
std::vector<std::string> textsTo(const std::string& user, const std::vector<Delivery>& deliveries) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& d : deliveries) {
    // (The account's own devices get copies of every reply too.)
    if (d.chat == user + "@s.whatsapp.net" && d.to.rfind(user, 0) == 0 && seen.insert(d.id).second) {
      out.push_back(d.text);
    }
  }
  return out;
}
std::vector<std::string> textsTo(const std::string& user) { return textsTo(user, Inbound::Chat().Deliveries()); }

TEST_F(Inbound, FilteredMessagesGiveNothing) {
  auto& chat = rig_->Chat();
  const JID group{"120363000000000001", 0, 0, 0, std::string(tessera::types::GroupServer)};
  auto& member = chat.AddDevice(GatewayRig::PhoneJID("6281322220001", 0));
  auto& editor = chat.AddDevice(GatewayRig::PhoneJID("6281322220002", 0));
  auto& late = chat.AddDevice(GatewayRig::PhoneJID("6281322220003", 0));
  // The account's own phone: a message it wrote elsewhere, copied here.
  auto& ownPhone = chat.AddDevice(GatewayRig::PhoneJID("6281200001111", 0));

  // A group text: the sender key arrives in a prekey message, the text in
  // a sender-key message, both in one node.
  {
    auto bundle = rig_->NextBundle();
    ASSERT_TRUE(bundle.ok());
    auto l = chat.LockDevices();
    auto skdm = member.SenderKeyDistribution(group);
    ASSERT_TRUE(skdm.ok());
    tessera::proto::Message carrier;
    carrier.mutable_senderkeydistributionmessage()->set_groupid(group.String());
    carrier.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
        std::string(skdm->begin(), skdm->end()));
    auto pk = member.EncryptFor(GatewayRig::Account(), carrier, *bundle);
    tessera::proto::Message text;
    text.set_conversation("isi grup");
    auto sk = member.GroupEncrypt(group, text);
    ASSERT_TRUE(pk.ok() && sk.ok());
    l.unlock();
    ASSERT_FALSE(chat.Send(Node{"message",
                                {{"from", group}, {"participant", member.JID()}, {"id", "IN-GRP-1"},
                                 {"t", std::to_string(rig_->Now())}, {"type", "text"}},
                                tessera::binary::Value::Nodes{*pk, *sk}}));
  }
  tessera::proto::Message edit;
  edit.mutable_editedmessage()->mutable_message()->set_conversation("isi diubah");
  ASSERT_FALSE(rig_->SendMessage(editor, edit, "IN-EDIT-1"));
  ASSERT_FALSE(rig_->SendText(late, "dari kemarin", "IN-OLD-1", rig_->Now() - 60));
  ASSERT_FALSE(rig_->SendText(ownPhone, "dari hp sendiri", "IN-OWN-1", std::nullopt,
                              {{"recipient", GatewayRig::PhoneJID("6281322220009")}}));

  // Messages are handled one after the other: once a later text has its
  // row, the ones before it are done.
  auto& control = chat.AddDevice(GatewayRig::PhoneJID("6281322220004", 0));
  ASSERT_FALSE(rig_->SendText(control, "kontrol", "IN-CTRL-1"));
  ASSERT_EQ(waitRowsFrom("081322220004", 1).size(), 1u) << rig_->Output();

  for (const char* id : {"IN-GRP-1", "IN-EDIT-1", "IN-OLD-1", "IN-OWN-1"}) {
    SCOPED_TRACE(id);
    // Handled (acked), decrypted (no retry receipt), and then dropped.
    EXPECT_TRUE(nodeFor("ack", id));
    for (const auto& n : chat.Nodes()) {
      if (n.Tag == "receipt" && n.Attrs.count("id") && n.Attrs.at("id").DefaultText() == id) {
        EXPECT_NE(n.Attrs.count("type") ? n.Attrs.at("type").DefaultText() : "", "retry");
      }
    }
  }
  for (const char* user : {"081322220001", "081322220002", "081322220003", "081200001111"}) {
    EXPECT_TRUE(rowsFrom(user).empty()) << user;
  }
  for (const char* user : {"6281322220001", "6281322220002", "6281322220003", "6281322220009", "6281200001111"}) {
    EXPECT_TRUE(textsTo(user).empty()) << user;
  }
  EXPECT_TRUE(chat.DecryptErrors().empty());
}

TEST_F(Inbound, ImageWithoutCaptionGivesARowWithEmptyText) {
  auto& dev = rig_->Chat().AddDevice(GatewayRig::PhoneJID("6281333330001", 0));
  tessera::proto::Message image;
  image.mutable_imagemessage();
  ASSERT_FALSE(rig_->SendMessage(dev, image, "IN-IMG-1"));
  auto rows = waitRowsFrom("081333330001", 1);
  ASSERT_EQ(rows.size(), 1u) << rig_->Output();
  EXPECT_EQ(rows[0].pesan, "");
  ASSERT_TRUE(rig_->Chat().WaitDeliveries([](const auto& d) { return !textsTo("6281333330001", d).empty(); }, kWait));
  EXPECT_EQ(textsTo("6281333330001"), std::vector<std::string>{"Pesan anda sedang diproses..."});
}

// Only home numbers lose their 62 for a 0; any other country code stays, so
// the IRS answers the right person.
TEST_F(Inbound, SenderNumberRewrite) {
  struct Case {
    std::string user, pengirim;
  } cases[] = {{"6281344440001", "081344440001"}, {"60123456789", "60123456789"}, {"14155550123", "14155550123"}};
  int n = 0;
  for (const auto& c : cases) {
    auto& dev = rig_->Chat().AddDevice(GatewayRig::PhoneJID(c.user, 0));
    ASSERT_FALSE(rig_->SendText(dev, "halo", "IN-CC-" + std::to_string(n++)));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto rows = waitRowsFrom(c.pengirim, 1);
    EXPECT_EQ(rows.size(), 1u) << rig_->Output();
    // The reply goes to the number as WhatsApp knows it.
    EXPECT_TRUE(rig_->Chat().WaitDeliveries([&](const auto& d) { return textsTo(c.user, d).size() == 1; }, kWait));
  }
}

TEST_F(Inbound, RedeliveredMessageGivesOneRow) {
  auto& dev = rig_->Chat().AddDevice(GatewayRig::PhoneJID("6281355550001", 0));
  ASSERT_FALSE(rig_->SendText(dev, "isi 10.081355550001.1234", "IN-DUP-1"));
  ASSERT_EQ(waitRowsFrom("081355550001", 1).size(), 1u) << rig_->Output();
  // The same message again (new ciphertext, same sender and id), then another.
  ASSERT_FALSE(rig_->SendText(dev, "isi 10.081355550001.1234", "IN-DUP-1"));
  ASSERT_FALSE(rig_->SendText(dev, "cek saldo", "IN-DUP-2"));
  auto rows = waitRowsFrom("081355550001", 2);
  ASSERT_EQ(rows.size(), 2u) << rig_->Output();
  EXPECT_EQ(rows[0].pesan, "isi 10.081355550001.1234");
  EXPECT_EQ(rows[1].pesan, "cek saldo");
}

TEST_F(Inbound, LinkedIdentitySenderIsStoredAndAnsweredAtItsNumber) {
  auto& chat = rig_->Chat();
  auto& lidDev = chat.AddDevice(GatewayRig::LIDJID("777000111", 2));
  chat.Alias("6281366660001", "777000111");
  // The server names the phone number beside the linked identity.
  ASSERT_FALSE(rig_->SendText(lidDev, "cek harga", "IN-LID-1", std::nullopt,
                              {{"addressing_mode", "lid"}, {"sender_pn", GatewayRig::PhoneJID("6281366660001")}}));
  auto rows = waitRowsFrom("081366660001", 1);
  ASSERT_EQ(rows.size(), 1u) << rig_->Output();
  EXPECT_EQ(rows[0].pesan, "cek harga");
  ASSERT_TRUE(chat.WaitDeliveries([](const auto& d) { return textsTo("6281366660001", d).size() == 1; }, kWait))
      << rig_->Output();

  // Later, without the number: the gateway remembers the mapping.
  ASSERT_FALSE(rig_->SendText(lidDev, "cek saldo", "IN-LID-2", std::nullopt, {{"addressing_mode", "lid"}}));
  rows = waitRowsFrom("081366660001", 2);
  ASSERT_EQ(rows.size(), 2u) << rig_->Output();
  EXPECT_EQ(rows[1].pesan, "cek saldo");
  EXPECT_TRUE(chat.WaitDeliveries([](const auto& d) { return textsTo("6281366660001", d).size() == 2; }, kWait));
  for (const auto& d : chat.Deliveries()) EXPECT_EQ(d.to.find("777000111"), std::string::npos) << d.to;

  // A linked identity with no known number: logged, no row, no invented number.
  size_t before = rig_->Inbox()->size();
  auto& stranger = chat.AddDevice(GatewayRig::LIDJID("777000999", 1));
  ASSERT_FALSE(rig_->SendText(stranger, "siapa", "IN-LID-3", std::nullopt, {{"addressing_mode", "lid"}}));
  EXPECT_TRUE(rig_->Process().WaitErr("777000999", kWait)) << rig_->Output();
  auto& control = chat.AddDevice(GatewayRig::PhoneJID("6281366660002", 0));
  ASSERT_FALSE(rig_->SendText(control, "kontrol", "IN-LID-4"));
  ASSERT_EQ(waitRowsFrom("081366660002", 1).size(), 1u);
  EXPECT_EQ(rig_->Inbox()->size(), before + 1);
  for (const auto& d : chat.Deliveries()) EXPECT_EQ(d.chat.find("777000999"), std::string::npos) << d.chat;
}

TEST_F(Inbound, TextIsStoredByteForByte) {
  const std::string texts[] = {
      "it's \"quoted\" \\ back\\slash",
      "'; DROP TABLE pesanterimacentergt; --",
      "emoji \xF0\x9F\x98\x80 dan \xE2\x9C\x85, tab\tend",
      "baris\nkedua %s %d ? ?",
  };
  auto& dev = rig_->Chat().AddDevice(GatewayRig::PhoneJID("6281377770001", 0));
  int n = 0;
  for (const auto& t : texts) ASSERT_FALSE(rig_->SendText(dev, t, "IN-RAW-" + std::to_string(n++)));
  auto rows = waitRowsFrom("081377770001", std::size(texts));
  ASSERT_EQ(rows.size(), std::size(texts)) << rig_->Output();
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].pesan, texts[i]);
}

// Runs sql on the stopped program's wa.db; empty on success.
std::string execStore(const GatewayRig& rig, const std::string& sql) {
  sqlite3* h = nullptr;
  std::string err;
  if (sqlite3_open((rig.Dir() / "wa.db").c_str(), &h) != SQLITE_OK) err = "cannot open wa.db";
  char* msg = nullptr;
  if (err.empty() && sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    err = msg ? msg : "sqlite error";
  }
  sqlite3_free(msg);
  sqlite3_close(h);
  return err;
}

// Cases that need a gateway of their own.
// After the program was killed, a message sent while it still ran is stored
// at the next start, one sent after it died and before the restart is not.
TEST(InboundAlone, MessagesOfTheKilledRunAreNotOld) {
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto& dev = rig.Chat().AddDevice(GatewayRig::PhoneJID("6281388880011", 0));
  const int64_t during = rig.Now();
  std::this_thread::sleep_for(1500ms);  // the run marks that it is still up
  rig.Process().Signal(SIGKILL);
  rig.Process().Wait(kWait);
  std::this_thread::sleep_for(5s);  // beyond the last mark and its slack
  const int64_t between = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
                              .time_since_epoch()
                              .count();
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(rig.Start()) << rig.Output();
  ASSERT_FALSE(rig.SendText(dev, "antara dua jalan", "IN-RUN-1", between));
  ASSERT_FALSE(rig.SendText(dev, "saat jalan sebelumnya", "IN-RUN-2", during));
  ASSERT_FALSE(rig.SendText(dev, "sekarang", "IN-RUN-3"));
  auto rows = rig.WaitInbox(2, kWait);
  std::this_thread::sleep_for(300ms);
  rows = rig.WaitInbox(2, kWait);
  std::set<std::string> texts;
  for (const auto& row : rows) texts.insert(row.pesan);
  EXPECT_EQ(texts, (std::set<std::string>{"saat jalan sebelumnya", "sekarang"})) << rig.Output();
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

TEST(InboundAlone, EmptyAutomaticReplySendsNothing) {
  RigOptions o;
  o.pesanProses = "";
  auto r = GatewayRig::Create(o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto& dev = rig.Chat().AddDevice(GatewayRig::PhoneJID("6281388880001", 0));
  ASSERT_FALSE(rig.SendText(dev, "cek saldo", "IN-QUIET-1"));
  // The reply would come before the row.
  auto rows = rig.WaitInbox(1, kWait);
  ASSERT_EQ(rows.size(), 1u) << rig.Output();
  EXPECT_EQ(rows[0].pengirim, "081388880001");
  EXPECT_EQ(rig.Chat().DeliveryCount(), 0u);
  EXPECT_TRUE(rig.Chat().SentIDs().empty());
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

TEST(InboundAlone, DatabaseDownAnswersFailureAndRecovers) {
  RigOptions o;
  o.privateMariaDb = true;
  auto r = GatewayRig::Create(o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto& chat = rig.Chat();
  auto& dev = chat.AddDevice(GatewayRig::PhoneJID("6281399990001", 0));
  auto replies = [&] {
    std::vector<std::string> out;
    for (const auto& d : chat.Deliveries()) out.push_back(d.text);
    return out;
  };

  rig.MariaDb().Stop();
  ASSERT_FALSE(rig.SendText(dev, "saat database mati", "IN-DOWN-1"));
  ASSERT_TRUE(chat.WaitDeliveries([](const auto& d) { return d.size() >= 2; }, kWait)) << rig.Output();
  EXPECT_EQ(replies(), (std::vector<std::string>{"Pesan anda sedang diproses...", "Gagal mengirim pesan"}));
  EXPECT_TRUE(rig.Process().WaitErr("Error inserting message:  ", kWait));
  EXPECT_TRUE(rig.Running());

  ASSERT_FALSE(rig.MariaDb().Restart());
  ASSERT_FALSE(rig.SendText(dev, "database kembali", "IN-DOWN-2"));
  auto rows = rig.WaitInbox(1, kWait);
  ASSERT_EQ(rows.size(), 1u) << rig.Output();
  EXPECT_EQ(rows[0].pesan, "database kembali");
  ASSERT_TRUE(chat.WaitDeliveries([](const auto& d) { return d.size() >= 3; }, kWait));
  EXPECT_EQ(replies().back(), "Pesan anda sedang diproses...");
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

// Messages accepted while the inbox table is locked are still queued when
// the operator types exit: the program writes them before it closes the
// database, then exits with status 0. The server, which never got their
// acknowledgements, delivers them again at the next start: no second row.
TEST(InboundAlone, ExitWritesTheRowsStillQueued) {
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto& chat = rig.Chat();
  auto& dev = chat.AddDevice(GatewayRig::PhoneJID("6281377770001", 0));
  auto locker = rig.LockInbox();
  ASSERT_TRUE(locker.ok()) << locker.error().Message();
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(rig.SendText(dev, "antri " + std::to_string(i), "IN-EXIT-" + std::to_string(i)));
  }
  // The automatic replies are queued just before the rows and do not wait
  // for the database; the messages are not acknowledged while their rows
  // wait.
  ASSERT_TRUE(chat.WaitDeliveries([](const auto& d) { return d.size() >= 3; }, kWait)) << rig.Output();
  EXPECT_EQ(chat.Unacked().size(), 3u);
  int status = -1;
  std::thread exiting([&] { status = rig.Stop(); });
  std::this_thread::sleep_for(500ms);  // exit is under way, the rows wait
  EXPECT_FALSE((*locker)->Exec("UNLOCK TABLES"));
  exiting.join();
  EXPECT_EQ(status, 0) << rig.Output();
  auto rows = rig.Inbox();
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 3u) << rig.Output();
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*rows)[i].pesan, "antri " + std::to_string(i));
  (*locker)->Close();

  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto until = std::chrono::steady_clock::now() + kWait;
  while (!chat.Unacked().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(chat.Unacked().empty()) << rig.Output();
  rows = rig.Inbox();
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 3u);
  EXPECT_EQ(chat.DeliveryCount(), 3u);  // nor a second automatic reply
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

// The inbox table stays locked while the operator types exit: the program
// ends anyway after its shutdown limit, with the messages unacknowledged.
// Once the database is free, the next start stores each of them once.
TEST(InboundAlone, ExitIsBoundedWhenTheDatabaseHangs) {
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto& chat = rig.Chat();
  auto& dev = chat.AddDevice(GatewayRig::PhoneJID("6281377770002", 0));
  auto locker = rig.LockInbox();
  ASSERT_TRUE(locker.ok()) << locker.error().Message();
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(rig.SendText(dev, "tertunda " + std::to_string(i), "IN-HANG-" + std::to_string(i)));
  }
  ASSERT_TRUE(chat.WaitDeliveries([](const auto& d) { return d.size() >= 2; }, kWait)) << rig.Output();
  EXPECT_EQ(rig.Stop(60s), 0) << rig.Output();  // -2 would mean it had to be killed
  EXPECT_TRUE(rig.Process().WaitErr("Shutdown is taking too long", 1s)) << rig.Output();
  EXPECT_EQ(chat.Unacked().size(), 2u);
  EXPECT_FALSE((*locker)->Exec("UNLOCK TABLES"));
  (*locker)->Close();

  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto rows = rig.WaitInbox(2, kWait);
  std::this_thread::sleep_for(500ms);  // a second row would come now
  rows = rig.WaitInbox(2, kWait);
  std::multiset<std::string> texts;
  for (const auto& row : rows) texts.insert(row.pesan);
  EXPECT_EQ(texts, (std::multiset<std::string>{"tertunda 0", "tertunda 1"})) << rig.Output();
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

// Texts that waited on the server while the program was stopped are
// delivered right after the login, while the start still has store work to
// do (a large table of old records to prune). Each must find the handler,
// with its acknowledgement held back until its row is safe: the program is
// killed as soon as the server saw an acknowledgement or a row appeared,
// and after the next start every text has exactly one row.
TEST(InboundAlone, MessagesWaitingAtTheLoginEachGiveOneRow) {
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto& chat = rig.Chat();
  std::vector<fakewa::PeerDevice*> devs = {&chat.AddDevice(GatewayRig::PhoneJID("6281388890001", 0)),
                                           &chat.AddDevice(GatewayRig::PhoneJID("6281388890002", 0))};
  // Sent while this run was up (so not old), delivered after the restart.
  const int64_t during = rig.Now();
  std::this_thread::sleep_for(1500ms);  // the run marks that it is still up
  ASSERT_EQ(rig.Stop(), 0) << rig.Output();

  const int64_t oldMillis = (during - 86400) * 1000;
  ASSERT_EQ(execStore(rig, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                                       "300000) INSERT INTO tessera_inbound_records (our_jid, sender, message_id, "
                                       "state, received, message_time, insert_timestamp) SELECT (SELECT jid FROM "
                                       "tessera_device LIMIT 1), 'old' || i, 'OLD-' || i, 1, '', {0}, {0} FROM n",
                                       oldMillis)),
            "");
  constexpr int kTexts = 300;
  std::vector<std::string> texts;
  for (int i = 0; i < kTexts; ++i) {
    texts.push_back(fmt::format("menunggu {}", i));
    // No connection takes it now: the server keeps it for the next login.
    (void)rig.SendText(*devs[size_t(i) % devs.size()], texts.back(), fmt::format("IN-WAIT-{}", i), during);
  }
  ASSERT_EQ(chat.Unacked().size(), size_t(kTexts));

  const int logins = chat.Logins();
  std::thread starting([&] { (void)rig.Start(); });  // ends when the program is killed
  ASSERT_TRUE(chat.WaitLogins(logins + 1, 60s)) << rig.Output();
  auto until = std::chrono::steady_clock::now() + 60s;
  while (chat.Unacked().size() == size_t(kTexts) && rig.Inbox()->empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  rig.Process().Signal(SIGKILL);
  starting.join();
  rig.Process().Wait(kWait);

  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto rows = rig.WaitInbox(kTexts, 60s);
  until = std::chrono::steady_clock::now() + kAckWait;
  while (!chat.Unacked().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(chat.Unacked().empty());
  rows = rig.WaitInbox(kTexts, kWait);  // a second row would be there by now
  std::map<std::string, int> rowsOf;
  for (const auto& row : rows) ++rowsOf[row.pesan];
  EXPECT_EQ(rows.size(), size_t(kTexts)) << rig.Output();
  int missing = 0;
  for (const auto& t : texts) {
    missing += rowsOf[t] == 0;
    EXPECT_LE(rowsOf[t], 1) << t;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

// An automatic reply still waiting for the server's acceptance when the
// program is stopped (SIGTERM; the stop cuts its send off) is sent again,
// under the same id, at the next start, and only then is its message
// acknowledged; the message keeps its one row.
TEST(InboundAlone, ReplyCutOffByTheStopIsSentAgainAtTheNextStart) {
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto& chat = rig.Chat();
  const std::string user = "6281388870001";
  auto& dev = chat.AddDevice(GatewayRig::PhoneJID(user, 0));
  const std::string replyID = ReplyMessageID(GatewayRig::Account().User, user, "IN-CUT-1", "reply");
  auto sentTimes = [&] {
    auto ids = chat.SentIDs();
    return std::count(ids.begin(), ids.end(), replyID);
  };
  auto waitFor = [](const std::function<bool()>& pred) {
    auto until = std::chrono::steady_clock::now() + kWait;
    while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    return pred();
  };
  chat.HoldAcksFor(user, true);
  ASSERT_FALSE(rig.SendText(dev, "cek saldo", "IN-CUT-1"));
  ASSERT_EQ(rig.WaitInbox(1, kWait).size(), 1u) << rig.Output();
  ASSERT_TRUE(waitFor([&] { return sentTimes() >= 1; })) << rig.Output();
  rig.Process().Signal(SIGTERM);
  EXPECT_EQ(rig.Process().Wait(60s), 0) << rig.Output();
  chat.HoldAcksFor(user, false);  // the acceptance of the old connection is lost
  EXPECT_EQ(chat.Unacked(), std::vector<std::string>{"IN-CUT-1"});

  ASSERT_FALSE(rig.Start()) << rig.Output();
  EXPECT_TRUE(waitFor([&] { return sentTimes() >= 2; })) << rig.Output();
  EXPECT_TRUE(waitFor([&] { return chat.Unacked().empty(); })) << rig.Output();
  auto rows = rig.Inbox();
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 1u);
  for (const auto& d : chat.Deliveries()) EXPECT_EQ(d.id, replyID);
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

// Round after round, bursts of texts from two devices of one contact, the
// program killed (SIGKILL) at a random point of each (and, in some rounds,
// again a random moment after the next login) and started again: the
// server delivers again what was not acknowledged, and the contact's
// devices answer any retry receipt with the message encrypted anew. The
// store holds what a long run leaves behind (many old records of handled
// messages), so each start has store work to do while the texts that
// waited arrive. Every text becomes exactly one row.
TEST(InboundAlone, KilledAtRandomPointsEveryTextGivesOneRow) {
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto& chat = rig.Chat();
  const std::string user = "6281366690001";
  std::vector<fakewa::PeerDevice*> devs = {&chat.AddDevice(GatewayRig::PhoneJID(user, 0)),
                                           &chat.AddDevice(GatewayRig::PhoneJID(user, 3))};
  const int64_t oldMillis = (rig.Now() - 86400) * 1000;
  ASSERT_EQ(rig.Stop(), 0) << rig.Output();
  ASSERT_EQ(execStore(rig, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                                       "300000) INSERT INTO tessera_inbound_records (our_jid, sender, message_id, "
                                       "state, received, message_time, insert_timestamp) SELECT (SELECT jid FROM "
                                       "tessera_device LIMIT 1), 'old' || i, 'OLD-' || i, 1, '', {0}, {0} FROM n",
                                       oldMillis)),
            "");
  ASSERT_FALSE(rig.Start()) << rig.Output();
  const auto seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  constexpr int kRounds = 8, kPerRound = 40;
  std::vector<std::string> texts;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const size_t before = rig.Inbox()->size();
    for (int i = 0; i < kPerRound; ++i) {
      const int n = round * kPerRound + i;
      texts.push_back(fmt::format("acak {}", n));
      ASSERT_FALSE(rig.SendText(*devs[size_t(n) % devs.size()], texts.back(), fmt::format("IN-RND-{}", n)));
    }
    // Killed once a random part of the burst has its rows, a moment later.
    const size_t stored = std::uniform_int_distribution<size_t>(0, kPerRound - 1)(rng);
    rig.WaitInbox(before + stored, kWait);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
    rig.Process().Signal(SIGKILL);
    rig.Process().Wait(kWait);
    if (std::uniform_int_distribution<int>(0, 1)(rng)) {
      // Killed again a random moment after the login, while the start
      // takes what waited on the server.
      const int logins = chat.Logins();
      std::thread starting([&] { (void)rig.Start(); });
      const bool loggedIn = chat.WaitLogins(logins + 1, 60s);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(rng)));
      rig.Process().Signal(SIGKILL);
      starting.join();
      rig.Process().Wait(kWait);
      ASSERT_TRUE(loggedIn) << rig.Output();
    }
    ASSERT_FALSE(rig.Start()) << rig.Output();
  }
  auto rows = rig.WaitInbox(texts.size(), 60s);
  auto until = std::chrono::steady_clock::now() + kAckWait;
  while (!chat.Unacked().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(chat.Unacked().empty());
  rows = rig.WaitInbox(texts.size(), kWait);
  std::map<std::string, int> rowsOf;
  for (const auto& row : rows) ++rowsOf[row.pesan];
  EXPECT_EQ(rows.size(), texts.size()) << rig.Output();
  for (const auto& t : texts) EXPECT_EQ(rowsOf[t], 1) << t;
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

// Bursts of texts sent at once from two devices of one contact queue up in
// the program, which decrypts them in groups, each group in one commit of
// the device store with the messages' records. The program is killed
// (SIGKILL) a random moment after the burst left the server, mostly while
// such groups are being decrypted and committed, and started again; the
// server delivers again what was not acknowledged, and the devices answer
// any retry receipt with the text encrypted anew. Some bursts carry a
// message the program cannot decrypt, which costs the texts around it
// nothing. Every text becomes exactly one row.
TEST(InboundAlone, KilledWhileAGroupOfTextsIsCommittedEveryTextGivesOneRow) {
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto& chat = rig.Chat();
  const std::string user = "6281366691001";
  std::vector<fakewa::PeerDevice*> devs = {&chat.AddDevice(GatewayRig::PhoneJID(user, 0)),
                                           &chat.AddDevice(GatewayRig::PhoneJID(user, 3))};
  const auto seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  constexpr int kRounds = 10, kPerRound = 60;
  std::vector<std::string> texts;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    for (int i = 0; i < kPerRound; ++i) {
      const int n = round * kPerRound + i;
      texts.push_back(fmt::format("grup {}", n));
      const std::string id = fmt::format("IN-GRP-{}", n);
      ASSERT_FALSE(rig.SendText(*devs[size_t(n) % devs.size()], texts.back(), id));
      if (round % 3 == 1 && i == kPerRound / 2) {
        // Garbage under an id of its own: asked for again, never answered.
        ASSERT_FALSE(chat.Send(tessera::binary::Node{
            "message",
            {{"from", devs[0]->JID()}, {"id", id + "-X"}, {"t", std::to_string(std::time(nullptr))}, {"type", "text"}},
            tessera::binary::Value::Nodes{tessera::binary::Node{
                "enc", {{"v", "2"}, {"type", "msg"}}, tessera::binary::Bytes(std::vector<uint8_t>(40, 0x33))}}}));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
    rig.Process().Signal(SIGKILL);
    rig.Process().Wait(kWait);
    ASSERT_FALSE(rig.Start()) << rig.Output();
  }
  auto rows = rig.WaitInbox(texts.size(), 60s);
  auto until = std::chrono::steady_clock::now() + kAckWait;
  while (!chat.Unacked().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  rows = rig.WaitInbox(texts.size(), kWait);
  std::map<std::string, int> rowsOf;
  for (const auto& row : rows) ++rowsOf[row.pesan];
  EXPECT_EQ(rows.size(), texts.size()) << rig.Output();
  for (const auto& t : texts) EXPECT_EQ(rowsOf[t], 1) << t;
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

// The program is killed during bursts of texts sent without waiting, at
// three points (rows held back by a locked inbox table, rows being written,
// texts still arriving) and started again in the same directory; the server
// delivers again what was not acknowledged. Every text has exactly one row,
// and every automatic reply carries the id derived from its message.
TEST(InboundAlone, KilledDuringABurstEveryTextGivesOneRow) {
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto& chat = rig.Chat();
  const std::vector<std::string> users = {"6281366660001", "6281366660002"};
  std::vector<fakewa::PeerDevice*> devs;
  for (const auto& u : users) devs.push_back(&chat.AddDevice(GatewayRig::PhoneJID(u, 0)));
  constexpr int kPerRound = 34;
  std::map<std::string, std::string> senderOf;  // message id -> sender user
  std::vector<std::string> texts;
  int n = 0;
  auto burst = [&](const char* round) {
    for (int i = 0; i < kPerRound; ++i, ++n) {
      const std::string id = fmt::format("IN-KILL-{}", n);
      const size_t d = size_t(n) % devs.size();
      senderOf[id] = users[d];
      texts.push_back(fmt::format("{} {}", round, n));
      ASSERT_FALSE(rig.SendText(*devs[d], texts.back(), id));
    }
  };
  auto killAndRestart = [&] {
    rig.Process().Signal(SIGKILL);
    rig.Process().Wait(kWait);
    ASSERT_FALSE(rig.Start()) << rig.Output();
  };

  {
    SCOPED_TRACE("rows held back");
    auto locker = rig.LockInbox();
    ASSERT_TRUE(locker.ok()) << locker.error().Message();
    burst("tertahan");
    ASSERT_TRUE(chat.WaitDeliveries([&](const auto& d) { return d.size() >= size_t(kPerRound / 2); }, kWait))
        << rig.Output();
    rig.Process().Signal(SIGKILL);
    rig.Process().Wait(kWait);
    EXPECT_FALSE((*locker)->Exec("UNLOCK TABLES"));
    (*locker)->Close();
    ASSERT_FALSE(rig.Start()) << rig.Output();
  }
  {
    SCOPED_TRACE("rows being written");
    const size_t before = rig.Inbox()->size();
    burst("ditulis");
    rig.WaitInbox(before + kPerRound / 3, kWait);
    killAndRestart();
  }
  {
    SCOPED_TRACE("texts arriving");
    burst("datang");
    killAndRestart();
  }
  auto rows = rig.WaitInbox(texts.size(), 60s);
  std::this_thread::sleep_for(500ms);  // a second row would come now
  rows = rig.WaitInbox(texts.size(), kWait);
  std::map<std::string, int> rowsOf;
  for (const auto& row : rows) ++rowsOf[row.pesan];
  EXPECT_EQ(rows.size(), texts.size()) << rig.Output();
  for (const auto& t : texts) EXPECT_EQ(rowsOf[t], 1) << t;

  std::set<std::string> derived;
  for (const auto& [id, user] : senderOf) {
    derived.insert(ReplyMessageID(GatewayRig::Account().User, user, id, "reply"));
  }
  for (const auto& d : chat.Deliveries()) {
    EXPECT_TRUE(derived.count(d.id)) << "reply " << d.id << " to " << d.to << " is not derived from a message";
    EXPECT_EQ(d.text, "Pesan anda sedang diproses...");
  }
  // Acknowledged once each row is safe and its reply accepted.
  auto ackedBy = std::chrono::steady_clock::now() + kAckWait;
  while (!chat.Unacked().empty() && std::chrono::steady_clock::now() < ackedBy) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(chat.Unacked().empty());
  // A message decrypted before a kill came again from the stored plaintext:
  // none had to be asked for again.
  int retries = 0;
  for (const auto& node : chat.Nodes()) {
    auto type = node.Attrs.find("type");
    retries += node.Tag == "receipt" && type != node.Attrs.end() && type->second.DefaultText() == "retry";
  }
  EXPECT_EQ(retries, 0);
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

// MariaDB is killed and started again during a burst of texts: every text
// either has exactly one row or its sender got "Gagal mengirim pesan" for
// it, never neither and never both (also for a text whose INSERT was
// committed just before the connection broke).
TEST(InboundAlone, DatabaseStoppedDuringABurstEveryTextIsStoredOrRefused) {
  RigOptions o;
  o.privateMariaDb = true;
  auto r = GatewayRig::Create(o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto& chat = rig.Chat();
  const std::string user = "6281366670001";
  auto& dev = chat.AddDevice(GatewayRig::PhoneJID(user, 0));
  constexpr int kTexts = 45;
  std::map<std::string, std::string> textOf;  // message id -> text
  for (int i = 0; i < kTexts; ++i) {
    const std::string id = fmt::format("IN-DBDOWN-{}", i);
    textOf[id] = fmt::format("pesan {}", i);
    ASSERT_FALSE(rig.SendText(dev, textOf[id], id));
    if (i == 15) rig.MariaDb().Stop();
    if (i == 30) ASSERT_FALSE(rig.MariaDb().Restart());
    std::this_thread::sleep_for(10ms);
  }
  // Every message ends with its row or its failure reply.
  std::map<std::string, std::string> failureOf;  // failure reply id -> message id
  for (const auto& [id, text] : textOf) {
    failureOf[ReplyMessageID(GatewayRig::Account().User, user, id, "failure")] = id;
  }
  auto settled = [&] {
    size_t failed = 0;
    for (const auto& d : chat.Deliveries()) failed += failureOf.count(d.id);
    auto rows = rig.Inbox();
    return rows.ok() && rows->size() + failed >= size_t(kTexts);
  };
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!settled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);
  std::map<std::string, int> rowsOf, failuresOf;
  auto rows = rig.Inbox();
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  for (const auto& row : *rows) ++rowsOf[row.pesan];
  for (const auto& d : chat.Deliveries()) {
    if (auto it = failureOf.find(d.id); it != failureOf.end()) {
      EXPECT_EQ(d.text, "Gagal mengirim pesan");
      ++failuresOf[it->second];
    }
  }
  int refused = 0;
  for (const auto& [id, text] : textOf) {
    const int stored = rowsOf[text], told = failuresOf[id];
    EXPECT_EQ(stored + told, 1) << id << ": " << stored << " rows, " << told << " failure replies";
    refused += told;
  }
  // Texts 16 to 30 arrive while the database is down (the restart takes
  // seconds). One whose statement broke off is stored once the database
  // answers again, since it may have been committed; one refused before its
  // statement reached the database gets the failure reply. Both are right.
  EXPECT_LT(refused, kTexts);
  EXPECT_TRUE(rig.Running());
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

// A phone that could not decrypt a text asks for it again after the program
// was restarted: an outbox text and an automatic reply, both sent before the
// restart, come again under their ids; a text meant for another chat is not
// handed to a device that asks for it.
TEST(InboundAlone, RetryReceiptsAfterARestartGetTheSameTexts) {
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto& chat = rig.Chat();
  auto& budi = chat.AddDevice(GatewayRig::PhoneJID("6281366680001", 0));
  auto& siti = chat.AddDevice(GatewayRig::PhoneJID("6281366680002", 0));
  ASSERT_FALSE(rig.SendText(budi, "cek saldo", "IN-RETRY-1"));
  ASSERT_TRUE(rig.AddOutbox("081366680001", "saldo anda 5000").ok());
  ASSERT_TRUE(rig.WaitOutboxCount(0, kWait)) << rig.Output();
  ASSERT_TRUE(chat.WaitDeliveries([](const auto& d) { return d.size() >= 2; }, kWait)) << rig.Output();
  std::map<std::string, std::string> sent;  // text -> id
  for (const auto& d : chat.Deliveries()) sent[d.text] = d.id;
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
  ASSERT_FALSE(rig.Start()) << rig.Output();

  ASSERT_FALSE(chat.SendRetryReceipt(siti, sent["saldo anda 5000"]));  // not her chat
  for (const auto& [text, id] : sent) ASSERT_FALSE(chat.SendRetryReceipt(budi, id));
  ASSERT_TRUE(chat.WaitDeliveries([](const auto& d) { return d.size() >= 4; }, kWait)) << rig.Output();
  std::this_thread::sleep_for(300ms);
  auto all = chat.Deliveries();
  ASSERT_EQ(all.size(), 4u) << rig.Output();
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(all[i].to, GatewayRig::PhoneJID("6281366680001", 0).String());
    ASSERT_TRUE(sent.count(all[i].text)) << all[i].text;
    EXPECT_EQ(all[i].id, sent[all[i].text]);
  }
  EXPECT_TRUE(chat.DecryptErrors().empty());
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

}  // namespace
}  // namespace lintas::testing
