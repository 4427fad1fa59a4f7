// The gateway program end to end, outbound: rows put into the IRS outbox
// table of a real MariaDB are sent by the running lintas program to the
// contacts' devices behind the chat server and deleted once acked.
#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

#include "support/gateway/gateway_rig.hpp"
#include "support/gateway/shared_rig_suite.hpp"

namespace lintas::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

// Texts delivered to one contact (by the message's recipient), one entry
// per copy on each of its devices.
std::vector<std::pair<std::string, std::string>> copiesTo(const std::string& user, const std::vector<Delivery>& d) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& x : d) {
    if (x.chat == user + "@s.whatsapp.net") out.emplace_back(x.to, x.text);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Outbox : public SharedRigSuite {
 protected:
  static bool inTable(int64_t id) {
    auto ids = rig_->OutboxIDs();
    return ids.ok() && std::find(ids->begin(), ids->end(), id) != ids->end();
  }
  static bool waitGone(int64_t id) {
    auto until = std::chrono::steady_clock::now() + kWait;
    while (inTable(id)) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // A row to a fresh contact, delivered and deleted: every poll that read
  // the table before it has been handled.
  static void controlRow(const std::string& user) {
    rig_->Chat().AddDevice(GatewayRig::PhoneJID(user, 0));
    auto id = rig_->AddOutbox("0" + user.substr(2), "kontrol");
    ASSERT_TRUE(id.ok()) << id.error().Message();
    ASSERT_TRUE(waitGone(*id)) << rig_->Output();
  }

};

TEST_F(Outbox, TodaysRowForThisTerminalIsDeliveredThenDeleted) {
  auto& chat = rig_->Chat();
  auto& phone = chat.AddDevice(GatewayRig::PhoneJID("6281400001111", 0));
  auto& web = chat.AddDevice(GatewayRig::PhoneJID("6281400001111", 5));
  auto other = rig_->AddOutbox("081400001111", "untuk terminal lain", "", "WA02");
  ASSERT_TRUE(other.ok());
  auto old = rig_->Db().Exec(
      "INSERT INTO pesankirimcenterGT (WaktuKirim, userserver, untukuser, isi) "
      "VALUES (NOW() - INTERVAL 1 DAY, 'WA01', '081400001111', 'dari kemarin')");
  ASSERT_FALSE(old) << old.Message();
  auto yesterday = rig_->Db().Query("SELECT MAX(idpesankirim) FROM pesankirimcenterGT WHERE isi='dari kemarin'");
  ASSERT_TRUE(yesterday.ok() && yesterday->rows.size() == 1 && yesterday->rows[0][0]);
  auto row = rig_->AddOutbox("081400001111", "Trx sukses: 10.081400001111 SN 1234");
  ASSERT_TRUE(row.ok());

  ASSERT_TRUE(waitGone(*row)) << rig_->Output();
  auto copies = copiesTo("6281400001111", chat.Deliveries());
  std::map<std::string, std::string> byDevice(copies.begin(), copies.end());
  EXPECT_EQ(copies.size(), 2u);
  EXPECT_EQ(byDevice, (std::map<std::string, std::string>{{phone.JID().String(), "Trx sukses: 10.081400001111 SN 1234"},
                                                           {web.JID().String(), "Trx sukses: 10.081400001111 SN 1234"}}));
  EXPECT_TRUE(rig_->Process().WaitErr("Sending to:  6281400001111\nSending message:  Trx sukses", kWait));

  // The other rows stay untouched through later polls.
  controlRow("6281400001112");
  EXPECT_TRUE(inTable(*other));
  EXPECT_TRUE(inTable(std::stoll(*yesterday->rows[0][0])));
  EXPECT_EQ(copiesTo("6281400001111", chat.Deliveries()).size(), 2u) << "only the one row was sent";
  EXPECT_TRUE(chat.DecryptErrors().empty());
}

TEST_F(Outbox, DestinationsAreCleanedOrReported) {
  auto& chat = rig_->Chat();
  struct Good {
    std::string untuk, user;
  } good[] = {{"0812-3456-7890", "6281234567890"}, {"+6281400002222", "6281400002222"},
              {" 0814 0000.3333, ", "6281400003333"}, {"6281400004444", "6281400004444"}};
  struct Bad {
    std::string untuk, report;
  } bad[] = {{"08", "sender has fewer than 3 characters"},
             {" -., ", "destination is empty after removing separators"}};
  std::vector<int64_t> goodIds, badIds;
  for (const auto& g : good) {
    chat.AddDevice(GatewayRig::PhoneJID(g.user, 0));
    auto id = rig_->AddOutbox(g.untuk, "ke " + g.user);
    ASSERT_TRUE(id.ok());
    goodIds.push_back(*id);
  }
  for (const auto& b : bad) {
    auto id = rig_->AddOutbox(b.untuk, "tidak terkirim");
    ASSERT_TRUE(id.ok());
    badIds.push_back(*id);
  }
  for (size_t i = 0; i < std::size(good); ++i) {
    SCOPED_TRACE(good[i].untuk);
    EXPECT_TRUE(waitGone(goodIds[i])) << rig_->Output();
    auto copies = copiesTo(good[i].user, chat.Deliveries());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].second, "ke " + good[i].user);
  }
  for (size_t i = 0; i < std::size(bad); ++i) {
    SCOPED_TRACE(bad[i].untuk);
    EXPECT_TRUE(rig_->Process().WaitOut(bad[i].report + "\n", kWait)) << rig_->Output();
  }
  controlRow("6281400002223");
  for (size_t i = 0; i < std::size(bad); ++i) {
    EXPECT_TRUE(inTable(badIds[i]));
    // Reported once: the row is not taken up again in this run.
    EXPECT_EQ(CountOf(rig_->Process().Out(), bad[i].report + "\n"), 1);
  }
  EXPECT_EQ(CountOf(rig_->Process().Err(), "tidak terkirim"), 0);
}

TEST_F(Outbox, RowWithNullIsSkippedWithoutBlockingOthers) {
  ASSERT_FALSE(rig_->Db().Exec("ALTER TABLE pesankirimcenterGT MODIFY untukuser VARCHAR(64) NULL"));
  ASSERT_FALSE(rig_->Db().Exec(
      "INSERT INTO pesankirimcenterGT (WaktuKirim, userserver, untukuser, isi) VALUES (NOW(), 'WA01', NULL, 'kosong')"));
  auto nullId = rig_->Db().Query("SELECT idpesankirim FROM pesankirimcenterGT WHERE untukuser IS NULL");
  ASSERT_TRUE(nullId.ok() && nullId->rows.size() == 1);
  const std::string id = *nullId->rows[0][0];
  controlRow("6281400003334");
  EXPECT_TRUE(rig_->Process().WaitErr("Pesan " + id + " dilewati", kWait)) << rig_->Output();
  EXPECT_TRUE(inTable(std::stoll(id)));
  EXPECT_EQ(CountOf(rig_->Process().Err(), "Pesan " + id + " dilewati"), 1) << "reported once";
}

// A number without WhatsApp devices and a send the server refuses: both are
// reported, the rows stay, and neither is tried again in this run.
TEST_F(Outbox, FailedSendsStayAndAreNotRetried) {
  auto& chat = rig_->Chat();
  chat.AddDevice(GatewayRig::PhoneJID("6281400005555", 0));
  chat.RefuseFor("6281400005555", 479);
  auto refused = rig_->AddOutbox("081400005555", "ditolak server");
  auto nobody = rig_->AddOutbox("081400006666", "tanpa whatsapp");
  ASSERT_TRUE(refused.ok() && nobody.ok());
  auto& err = rig_->Process();
  ASSERT_TRUE(err.WaitErr("Sending to:  6281400005555", kWait));
  ASSERT_TRUE(err.WaitErr("Sending to:  6281400006666", kWait));
  ASSERT_TRUE(err.WaitErr("Gagal mengirim pesan", kWait, 2)) << rig_->Output();
  EXPECT_TRUE(err.WaitErr("Error sending message:  ", kWait, 2));
  // Several polls later.
  controlRow("6281400006667");
  std::this_thread::sleep_for(600ms);
  controlRow("6281400006668");
  EXPECT_TRUE(inTable(*refused));
  EXPECT_TRUE(inTable(*nobody));
  std::string text = err.Err();
  EXPECT_EQ(CountOf(text, "Sending to:  6281400005555\n"), 1) << text;
  EXPECT_EQ(CountOf(text, "Sending to:  6281400006666\n"), 1);
  EXPECT_NE(text.find("no device of 6281400006666"), std::string::npos);
  // Both were written or cannot succeed as they stand: neither waits for a
  // later try.
  EXPECT_EQ(CountOf(text, "dicoba lagi"), 0) << text;
}

TEST_F(Outbox, TextIsDeliveredByteForByte) {
  const std::string texts[] = {
      "it's \"quoted\" \\ back\\slash",
      "'); DELETE FROM pesankirimcenterGT; --",
      "emoji \xF0\x9F\x98\x80 \xE2\x9C\x85 baris\nkedua",
  };
  auto& chat = rig_->Chat();
  chat.AddDevice(GatewayRig::PhoneJID("6281400007777", 0));
  std::vector<int64_t> ids;
  for (const auto& t : texts) {
    auto id = rig_->AddOutbox("081400007777", t);
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  for (auto id : ids) EXPECT_TRUE(waitGone(id)) << rig_->Output();
  std::multiset<std::string> got;
  for (const auto& c : copiesTo("6281400007777", chat.Deliveries())) got.insert(c.second);
  EXPECT_EQ(got, std::multiset<std::string>(std::begin(texts), std::end(texts)));
}

// Thread bound of the dispatcher: rows go to a fixed pool of workers, so a
// burst adds no threads to what the idle, connected gateway already runs.
TEST(OutboxAlone, BurstIsDeliveredOnceEachWithBoundedThreads) {
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto& chat = rig.Chat();
  chat.AddDevice(GatewayRig::PhoneJID("6281400008888", 0));
  // Let start-up tasks settle before taking the idle count.
  std::this_thread::sleep_for(500ms);
  const long idle = rig.Process().Threads();
  ASSERT_GT(idle, 0);

  constexpr int kRows = 1000;
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < kRows; ++i) rows.emplace_back("081400008888", "burst-" + std::to_string(i));
  ASSERT_FALSE(rig.AddOutboxBulk(rows));

  long most = idle;
  auto until = std::chrono::steady_clock::now() + 180s;
  for (;;) {
    most = std::max(most, rig.Process().Threads());
    auto ids = rig.OutboxIDs();
    ASSERT_TRUE(ids.ok());
    if (ids->empty() || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(rig.OutboxIDs()->empty()) << "rows left after the wait";
  std::map<std::string, int> seen;
  for (const auto& d : chat.Deliveries()) ++seen[d.text];
  EXPECT_EQ(seen.size(), size_t(kRows));
  for (int i = 0; i < kRows; ++i) EXPECT_EQ(seen["burst-" + std::to_string(i)], 1) << i;
  EXPECT_EQ(chat.SentIDs().size(), size_t(kRows));
  RecordProperty("idle_threads", std::to_string(idle));
  RecordProperty("most_threads", std::to_string(most));
  EXPECT_LE(most, idle + 2) << "idle " << idle << " threads, " << most << " while draining";
  EXPECT_LE(most, 32);
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

// Rows go out without waiting for each other's acknowledgements: while the
// acks of one contact's messages are held back, the other contact's rows are
// delivered and deleted; the held rows stay in the table (sent, not yet
// acknowledged) until their acks come. Each row leaves once, rows to one
// number in id order, each under one message id.
TEST(OutboxAlone, EachRowIsDeletedOnlyAfterItsOwnAcknowledgement) {
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto& chat = rig.Chat();
  chat.AddDevice(GatewayRig::PhoneJID("6281400020001", 0));
  chat.AddDevice(GatewayRig::PhoneJID("6281400020002", 0));
  chat.SetAckDelay(50ms);
  chat.HoldAcksFor("6281400020001", true);
  constexpr int kEach = 20;
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < kEach; ++i) {
    rows.emplace_back("081400020001", "tahan-" + std::to_string(i));
    rows.emplace_back("081400020002", "lepas-" + std::to_string(i));
  }
  ASSERT_FALSE(rig.AddOutboxBulk(rows));
  auto all = rig.OutboxIDs();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), size_t(2 * kEach));

  // The other contact's rows are acked and deleted; the held ones were sent
  // but stay.
  ASSERT_TRUE(rig.WaitOutboxCount(kEach, kWait)) << rig.Output();
  ASSERT_TRUE(chat.WaitDeliveries([&](const std::vector<Delivery>& d) { return d.size() >= size_t(2 * kEach); }, kWait));
  std::this_thread::sleep_for(300ms);
  auto left = rig.OutboxIDs();
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->size(), size_t(kEach)) << "a row was deleted before its ack";
  chat.HoldAcksFor("6281400020001", false);
  ASSERT_TRUE(rig.WaitOutboxCount(0, kWait)) << rig.Output();

  std::vector<std::string> held, other;
  for (const auto& d : chat.Deliveries()) (d.chat.rfind("6281400020001@", 0) == 0 ? held : other).push_back(d.text);
  ASSERT_EQ(held.size(), size_t(kEach));
  ASSERT_EQ(other.size(), size_t(kEach));
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(held[i], "tahan-" + std::to_string(i)) << "rows to one number leave in id order";
    EXPECT_EQ(other[i], "lepas-" + std::to_string(i));
  }
  auto ids = chat.SentIDs();
  EXPECT_EQ(ids.size(), size_t(2 * kEach));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), size_t(2 * kEach));
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

// The program is killed during an outbox burst, once early and once when
// every row was written but one contact's acks were still held back; after
// each restart in the same directory every row is delivered and deleted, and
// every text reached the phones under one message id only (a row sent again
// keeps the id it was given before the kill).
TEST(OutboxAlone, KilledDuringABurstEveryTextKeepsOneMessageId) {
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto& chat = rig.Chat();
  chat.AddDevice(GatewayRig::PhoneJID("6281400030001", 0));
  chat.AddDevice(GatewayRig::PhoneJID("6281400030002", 0));
  chat.SetAckDelay(20ms);
  constexpr int kEach = 20;
  std::set<std::string> texts;
  struct Round {
    const char* name;
    size_t killAfter;  // deliveries of this round seen before the kill
  };
  size_t before = 0;
  for (const Round& round : {Round{"awal", 3}, Round{"akhir", 2 * kEach}}) {
    SCOPED_TRACE(round.name);
    chat.HoldAcksFor("6281400030001", true);
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < kEach; ++i) {
      for (const char* to : {"081400030001", "081400030002"}) {
        rows.emplace_back(to, fmt::format("{}-{}-{}", round.name, to, i));
        texts.insert(rows.back().second);
      }
    }
    ASSERT_FALSE(rig.AddOutboxBulk(rows));
    const size_t want = before + round.killAfter;
    ASSERT_TRUE(chat.WaitDeliveries([&](const std::vector<Delivery>& d) { return d.size() >= want; }, kWait))
        << rig.Output();
    rig.Process().Signal(SIGKILL);
    rig.Process().Wait(kWait);
    chat.HoldAcksFor("6281400030001", false);
    ASSERT_FALSE(rig.Start()) << rig.Output();
    ASSERT_TRUE(rig.WaitOutboxCount(0, kWait)) << rig.Output();
    before = chat.Deliveries().size();
  }
  std::map<std::string, std::set<std::string>> idsOf;  // text -> message ids it reached the phones under
  for (const auto& d : chat.Deliveries()) idsOf[d.text].insert(d.id);
  EXPECT_EQ(idsOf.size(), texts.size());
  for (const auto& t : texts) {
    ASSERT_TRUE(idsOf.count(t)) << t << " never delivered";
    EXPECT_EQ(idsOf[t].size(), 1u) << t << " reached the phone under several ids";
  }
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

// The rows of a poll share one commit of the device store, for their message
// ids and the Signal state of their texts. The program is killed at random
// moments of many bursts: early (while a poll's rows are being encrypted and
// committed) or after a random number of deliveries; after each restart
// every row is delivered and deleted, and every text reached the phones
// under one message id only.
TEST(OutboxAlone, KilledAtRandomDuringBurstsEveryRowOnceUnderOneId) {
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto& chat = rig.Chat();
  chat.AddDevice(GatewayRig::PhoneJID("6281400040001", 0));
  chat.AddDevice(GatewayRig::PhoneJID("6281400040001", 2));
  chat.AddDevice(GatewayRig::PhoneJID("6281400040002", 0));
  chat.SetAckDelay(5ms);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rnd(seed);
  constexpr int kRounds = 12;
  constexpr int kEach = 30;
  std::set<std::string> texts;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < kEach; ++i) {
      for (const char* to : {"081400040001", "081400040002"}) {
        rows.emplace_back(to, fmt::format("r{}-{}-{}", round, to, i));
        texts.insert(rows.back().second);
      }
    }
    const size_t before = chat.Deliveries().size();
    ASSERT_FALSE(rig.AddOutboxBulk(rows));
    if (round % 2 == 0) {
      // Within the first polls: the rows are being given ids, encrypted and
      // committed, or the first nodes are being written.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rnd)));
    } else {
      const size_t want = before + std::uniform_int_distribution<size_t>(1, 3 * kEach)(rnd);
      ASSERT_TRUE(chat.WaitDeliveries([&](const std::vector<Delivery>& d) { return d.size() >= want; }, kWait))
          << rig.Output();
    }
    rig.Process().Signal(SIGKILL);
    rig.Process().Wait(kWait);
    ASSERT_FALSE(rig.Start()) << rig.Output();
    ASSERT_TRUE(rig.WaitOutboxCount(0, kWait)) << rig.Output();
  }
  std::map<std::string, std::set<std::string>> idsOf;  // text -> message ids it reached the phones under
  std::map<std::string, std::set<std::string>> devicesOf;  // text -> devices it reached
  for (const auto& d : chat.Deliveries()) {
    idsOf[d.text].insert(d.id);
    if (d.to.rfind("62814000400", 0) == 0) devicesOf[d.text].insert(d.to);
  }
  EXPECT_EQ(idsOf.size(), texts.size());
  for (const auto& t : texts) {
    ASSERT_TRUE(idsOf.count(t)) << t << " never delivered";
    EXPECT_EQ(idsOf[t].size(), 1u) << t << " reached the phone under several ids";
    EXPECT_EQ(devicesOf[t].size(), t.find("040001") != std::string::npos ? 2u : 1u) << t;
  }
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

// The server drops the connection: the client reconnects by itself and the
// dispatcher goes on, also with a row that arrived while it was away; the
// same after a short outage of the server.
TEST(OutboxAlone, DeliveryContinuesAfterTheConnectionIsRestored) {
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto& chat = rig.Chat();
  chat.AddDevice(GatewayRig::PhoneJID("6281400009999", 0));
  auto first = rig.AddOutbox("081400009999", "sebelum putus");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(rig.WaitOutboxCount(0, kWait)) << rig.Output();

  const int logins = chat.Logins();
  chat.Drop();
  auto during = rig.AddOutbox("081400009999", "saat putus");
  ASSERT_TRUE(during.ok());
  ASSERT_TRUE(chat.WaitLogins(logins + 1, 60s)) << rig.Output();
  auto after = rig.AddOutbox("081400009999", "setelah sambung");
  ASSERT_TRUE(after.ok());
  ASSERT_TRUE(rig.WaitOutboxCount(0, kWait)) << rig.Output();

  // The server goes away for 1.5 s, closing every connection during its
  // handshake: each attempt fails at once and the reconnect schedule goes
  // on (a refused attempt that waited for the whole handshake time-out
  // would keep the gateway away for 20 s). How soon it is back is measured
  // (printed), not asserted: under load it varies.
  const int before = chat.Logins();
  chat.DropHandshakes(true);
  chat.Drop();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(rig.AddOutbox("081400009999", "saat server pergi").ok());
  chat.DropHandshakes(false);
  const int attempts = chat.HandshakesDropped();
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(chat.WaitLogins(before + 1, 12s)) << rig.Output();
  EXPECT_GT(attempts, 0) << "no connection attempt met the outage";
  std::cerr << "logged in again "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back).count()
            << " ms after the server came back, after " << attempts << " refused attempts\n";
  ASSERT_TRUE(rig.WaitOutboxCount(0, kWait)) << rig.Output();

  std::multiset<std::string> got;
  for (const auto& d : chat.Deliveries()) got.insert(d.text);
  EXPECT_EQ(got, (std::multiset<std::string>{"sebelum putus", "saat putus", "setelah sambung", "saat server pergi"}));

  // A stream taken over by another login silences the gateway: the operator
  // is told why.
  ASSERT_FALSE(chat.Send(tessera::binary::Node{
      "stream:error", {}, tessera::binary::Value::Nodes{tessera::binary::Node{"conflict", {{"type", "replaced"}}, {}}}}));
  EXPECT_TRUE(rig.Process().WaitErr("[Lintas] Koneksi diambil alih perangkat lain", kWait)) << rig.Output();
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

// The server ends the stream with a 503 and closes it while the client's
// node handler is held up: the inbox table is locked, so the queue of rows
// to write fills and the handler waits to hand over the next text, with the
// stream error queued behind it. The gateway connects again and sends on the
// new connection meanwhile; the stream error is handled only once the table
// is free. It must not end the new connection: the rows sent on it reach the
// phone once each and are deleted once acked.
TEST(OutboxAlone, StreamErrorHandledAfterTheReconnectDoesNotEndTheNewConnection) {
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto& chat = rig.Chat();
  auto& sender = chat.AddDevice(GatewayRig::PhoneJID("6281400050001", 0));
  chat.AddDevice(GatewayRig::PhoneJID("6281400050002", 0));
  chat.AddDevice(GatewayRig::PhoneJID("6281400050003", 0));

  auto locker = rig.LockInbox();
  ASSERT_TRUE(locker.ok()) << locker.error().Message();
  struct Unlocker {
    std::shared_ptr<DB> db;
    ~Unlocker() {
      if (db) (void)db->Exec("UNLOCK TABLES");
    }
  } unlocker{*locker};
  // More texts than the rows the gateway queues (1,024) and writes in one
  // INSERT (100): the handler is still waiting on one of them when the
  // stream error arrives.
  constexpr int kTexts = 1200;
  const int logins = chat.Logins();
  for (int i = 0; i < kTexts; ++i) {
    ASSERT_FALSE(rig.SendText(sender, "antre " + std::to_string(i), "SLOW-" + std::to_string(i)));
  }
  ASSERT_FALSE(chat.Send(tessera::binary::Node{"stream:error", {{"code", "503"}}, {}}));
  chat.Close();
  ASSERT_TRUE(chat.WaitLogins(logins + 1, kWait)) << rig.Output();

  // Rows to a phone whose acks are held back go out on the new connection
  // while (or after) the old connection's stream error is handled.
  chat.HoldAcksFor("6281400050002", true);
  constexpr int kRows = 5;
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < kRows; ++i) rows.emplace_back("081400050002", "sesudah-" + std::to_string(i));
  ASSERT_FALSE(rig.AddOutboxBulk(rows));
  ASSERT_TRUE(chat.WaitDeliveries(
      [](const std::vector<Delivery>& d) { return copiesTo("6281400050002", d).size() >= size_t(kRows); }, kWait))
      << rig.Output();
  // The table is freed: the handler goes on and handles the stream error.
  // A text sent now is handled after it, so its row shows it was handled.
  ASSERT_FALSE((*locker)->Exec("UNLOCK TABLES"));
  unlocker.db.reset();
  ASSERT_FALSE(rig.SendText(sender, "penanda", "MARK-1"));
  auto until = std::chrono::steady_clock::now() + 120s;
  bool marked = false;
  while (!marked && std::chrono::steady_clock::now() < until) {
    auto rows = rig.Inbox();
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    marked = std::any_of(rows->begin(), rows->end(), [](const auto& row) { return row.pesan == "penanda"; });
    if (!marked) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(marked) << rig.Output();
  // A row to another phone after them: its send first writes again whatever
  // was cut off, so by the time it is deleted a wrongly cut-off row has been
  // written a second time (and failed).
  auto control = rig.AddOutbox("081400050003", "kontrol");
  ASSERT_TRUE(control.ok());
  ASSERT_TRUE(rig.WaitOutboxCount(kRows, kWait)) << rig.Output();
  chat.HoldAcksFor("6281400050002", false);
  ASSERT_TRUE(rig.WaitOutboxCount(0, kWait)) << "rows reported failed although delivered\n" << rig.Output();

  std::set<std::string> held;
  for (const auto& d : chat.Deliveries()) {
    if (d.chat == "6281400050002@s.whatsapp.net") held.insert(d.id);
  }
  ASSERT_EQ(held.size(), size_t(kRows));
  std::map<std::string, int> written;
  for (const auto& id : chat.SentIDs()) ++written[id];
  for (const auto& id : held) EXPECT_EQ(written[id], 1) << id << " was written more than once";
  std::multiset<std::string> texts;
  for (const auto& c : copiesTo("6281400050002", chat.Deliveries())) texts.insert(c.second);
  EXPECT_EQ(texts.size(), size_t(kRows));
  EXPECT_EQ(CountOf(rig.Process().Err(), "Error sending message"), 0) << rig.Output();
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

// The phone removes the linked device: the operator is told, delivery stops
// (the rows stay for the next, re-linked start), and the program ends with
// status 3 so that the service manager starts it again with a new QR code.
TEST(OutboxAlone, LogoutStopsDeliveryAndKeepsTheRows) {
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto& chat = rig.Chat();
  chat.AddDevice(GatewayRig::PhoneJID("6281400010001", 0));
  ASSERT_FALSE(chat.Send(tessera::binary::Node{
      "stream:error",
      {{"code", "401"}},
      tessera::binary::Value::Nodes{tessera::binary::Node{"conflict", {{"type", "device_removed"}}, {}}}}));
  ASSERT_TRUE(rig.Process().WaitErr("[Lintas] Login Hilang. Silahkan Start Kembali\n", kWait)) << rig.Output();
  ASSERT_TRUE(rig.Process().WaitErr("[Lintas] Login Hilang, Silahkan restart Addon\n", kWait)) << rig.Output();

  auto id = rig.AddOutbox("081400010001", "setelah logout");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(rig.Process().Wait(kWait), 3) << rig.Output();
  auto ids = rig.OutboxIDs();
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, std::vector<int64_t>{*id});
  EXPECT_EQ(rig.Process().Err().find("Sending to:  6281400010001"), std::string::npos);
  EXPECT_EQ(chat.DeliveryCount(), 0u);
}


// MariaDB is stopped in the middle of an outbox burst and started again:
// every row is delivered once it can be read again, none twice (also not
// after a restart of the program).
TEST(OutboxAlone, DatabaseStoppedDuringABurstDeliversEveryRowOnce) {
  RigOptions o;
  o.privateMariaDb = true;
  auto r = GatewayRig::Create(o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto& chat = rig.Chat();
  chat.AddDevice(GatewayRig::PhoneJID("6281400040001", 0));
  chat.SetAckDelay(20ms);
  constexpr int kRows = 60;
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < kRows; ++i) rows.emplace_back("081400040001", fmt::format("burst-{}", i));
  ASSERT_FALSE(rig.AddOutboxBulk(rows));
  ASSERT_TRUE(chat.WaitDeliveries([](const std::vector<Delivery>& d) { return d.size() >= 5; }, kWait))
      << rig.Output();
  rig.MariaDb().Stop();
  std::this_thread::sleep_for(1500ms);
  ASSERT_FALSE(rig.MariaDb().Restart());
  ASSERT_TRUE(chat.WaitDeliveries([](const std::vector<Delivery>& d) { return d.size() >= size_t(kRows); }, 60s))
      << rig.Output();
  // A row whose DELETE failed while the database was away stays in the table
  // for this run; its acknowledgement is recorded, so the next start deletes
  // it without sending it again.
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
  ASSERT_FALSE(rig.Start()) << rig.Output();
  ASSERT_TRUE(rig.WaitOutboxCount(0, kWait)) << rig.Output();
  std::map<std::string, int> times;
  for (const auto& d : chat.Deliveries()) ++times[d.text];
  EXPECT_EQ(times.size(), size_t(kRows));
  for (const auto& [text, n] : times) EXPECT_EQ(n, 1) << text;
  EXPECT_TRUE(rig.Running());
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

}  // namespace
}  // namespace lintas::testing
