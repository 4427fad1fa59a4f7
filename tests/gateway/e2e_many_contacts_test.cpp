// The gateway program end to end with many contacts at once: outbox rows to
// many numbers never written to, first messages from many new senders, and
// the outbox's send rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/gateway/gateway_rig.hpp"

namespace lintas::testing {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto kWait = 120s;
// Threads of the client's pool for short tasks (tessera::ShortTaskWorkers).
constexpr long kShortTaskWorkers = 8;

std::string number(int i) { return fmt::format("62815{:08d}", i); }

// The rows of one poll to many numbers never written to ask for all their
// device lists with one query; a number without WhatsApp (the server lists
// no device for it) fails its own row alone.
TEST(ManyContacts, RowsOfOnePollShareOneDeviceListQueryAndANumberWithoutWhatsAppFailsAlone) {
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  auto& chat = rig.Chat();
  constexpr int kNumbers = 120;
  const std::string none = "6281599999999";
  std::map<std::string, int> devicesOf;
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < kNumbers; ++i) {
    chat.AddDevice(GatewayRig::PhoneJID(number(i), 0));
    ++devicesOf[number(i)];
    if (i % 3 == 0) {
      chat.AddDevice(GatewayRig::PhoneJID(number(i), 4));
      ++devicesOf[number(i)];
    }
    if (i == kNumbers / 2) rows.emplace_back("0" + none.substr(2), "tanpa whatsapp");
    rows.emplace_back("0" + number(i).substr(2), "harga " + number(i));
  }
  // In the table before the start: the first poll reads them all.
  ASSERT_FALSE(rig.AddOutboxBulk(rows));
  ASSERT_FALSE(rig.Start()) << rig.Output();
  ASSERT_TRUE(rig.WaitOutboxCount(1, kWait)) << rig.Output();

  auto left = rig.Db().Query("SELECT untukuser FROM pesankirimcenterGT");
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->rows.size(), 1u);
  EXPECT_EQ(*left->rows[0][0], "0" + none.substr(2)) << "the row without WhatsApp stays, the others are deleted";

  std::map<std::string, int> copies;
  for (const auto& d : chat.Deliveries()) {
    auto user = d.chat.substr(0, d.chat.find('@'));
    EXPECT_EQ(d.text, "harga " + user);
    ++copies[user];
  }
  EXPECT_EQ(copies, devicesOf) << "each number gets its row once on each of its devices";

  const auto queries = chat.UsyncQueries();
  ASSERT_EQ(queries.size(), 1u) << "device-list queries: " << fmt::format("{}", fmt::join(queries, " "));
  // The numbers of the rows, the one without WhatsApp and the own account.
  EXPECT_EQ(queries[0], size_t(kNumbers + 2));
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

// First messages (each a new session) from many senders at once: the
// client's short tasks (receipts, push names, ...) stay on its bounded pool,
// so the program's threads stay few; every text gives its row and every
// sender its automatic reply.
TEST(ManyContacts, FirstMessagesFromManySendersKeepTheThreadBoundAndEachGiveARow) {
  constexpr int kSenders = 200;
  RigOptions opts;
  opts.bundles = kSenders;
  auto r = GatewayRig::Create(opts);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto& chat = rig.Chat();
  std::vector<fakewa::PeerDevice*> senders;
  for (int i = 0; i < kSenders; ++i) senders.push_back(&chat.AddDevice(GatewayRig::PhoneJID(number(1000 + i), 0)));
  std::this_thread::sleep_for(500ms);  // start-up tasks settle before the idle count
  const long idle = rig.Process().Threads();
  ASSERT_GT(idle, 0);

  for (int i = 0; i < kSenders; ++i) {
    ASSERT_FALSE(rig.SendText(*senders[size_t(i)], "saldo " + number(1000 + i), fmt::format("FIRST-{}", i)));
  }
  long most = idle;
  const auto until = Steady::now() + kWait;
  std::vector<GatewayRig::InboxRow> inbox;
  for (;;) {
    most = std::max(most, rig.Process().Threads());
    auto got = rig.Inbox();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    inbox = *got;
    if (inbox.size() >= size_t(kSenders) || Steady::now() >= until) break;
    std::this_thread::sleep_for(5ms);
  }
  std::map<std::string, std::vector<std::string>> rowsOf;
  for (const auto& row : inbox) rowsOf[row.pengirim].push_back(row.pesan);
  EXPECT_EQ(inbox.size(), size_t(kSenders)) << rig.Output();
  for (int i = 0; i < kSenders; ++i) {
    // The inbox keeps the sender in its local form.
    EXPECT_EQ(rowsOf["0" + number(1000 + i).substr(2)], std::vector<std::string>{"saldo " + number(1000 + i)}) << i;
  }
  const std::string reply = rig.Options().pesanProses;
  EXPECT_TRUE(chat.WaitDeliveries(
      [&](const std::vector<Delivery>& d) {
        return std::count_if(d.begin(), d.end(), [&](const Delivery& x) { return x.text == reply; }) >= kSenders;
      },
      kWait));
  std::map<std::string, int> replies;
  for (const auto& d : chat.Deliveries()) {
    if (d.text == reply) ++replies[d.chat];
  }
  EXPECT_EQ(replies.size(), size_t(kSenders));
  for (const auto& [to, n] : replies) EXPECT_EQ(n, 1) << to;
  RecordProperty("idle_threads", std::to_string(idle));
  RecordProperty("most_threads", std::to_string(most));
  // Beside the idle threads: the pool's workers, the send thread, the timer
  // of the deferred store writes, and one more that was seen once under load
  // and is not yet accounted for. One thread per message gives 50 to 70
  // here.
  EXPECT_LE(most, idle + kShortTaskWorkers + 3) << "idle " << idle << " threads, " << most << " in the burst";
  EXPECT_LE(most, 32);
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

// With LINTAS_SEND_RATE=20 the outbox's rows leave in order and no faster
// than 20 a second: row k reaches the server no earlier than k/20 s after
// the rows were put in the table, however loaded the machine. An automatic
// reply asked for meanwhile is not held behind them.
TEST(ManyContacts, SendRatePacesOutboxRowsInOrderButNotTheAutomaticReply) {
  constexpr int kRows = 60;
  constexpr auto kInterval = 50ms;  // 1/20 s
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  Config c = rig.CurrentConfig();
  c.SendRate = "20";
  ASSERT_FALSE(rig.SetConfig(c));
  auto& chat = rig.Chat();
  const std::vector<std::string> to = {number(2001), number(2002), number(2003)};
  for (const auto& u : to) chat.AddDevice(GatewayRig::PhoneJID(u, 0));
  auto& sender = chat.AddDevice(GatewayRig::PhoneJID(number(2100), 0));
  ASSERT_FALSE(rig.Start()) << rig.Output();

  std::vector<std::pair<std::string, std::string>> rows;
  for (int k = 0; k < kRows; ++k) rows.emplace_back("0" + to[size_t(k) % to.size()].substr(2), fmt::format("giliran {}", k));
  const auto inserted = Steady::now();  // no row can leave before this
  ASSERT_FALSE(rig.AddOutboxBulk(rows));
  ASSERT_TRUE(chat.WaitDeliveries([](const std::vector<Delivery>& d) { return !d.empty(); }, kWait));
  ASSERT_FALSE(rig.SendText(sender, "cek saldo", "PACE-IN-1"));
  ASSERT_TRUE(rig.WaitOutboxCount(0, kWait)) << rig.Output();
  const std::string reply = rig.Options().pesanProses;
  ASSERT_TRUE(chat.WaitDeliveries(
      [&](const std::vector<Delivery>& d) {
        return std::any_of(d.begin(), d.end(), [&](const Delivery& x) { return x.text == reply; });
      },
      kWait));

  std::vector<Delivery> outbox;
  Steady::time_point replyAt{};
  for (const auto& d : chat.Deliveries()) {
    if (d.text == reply) replyAt = d.at;
    else outbox.push_back(d);
  }
  ASSERT_EQ(outbox.size(), size_t(kRows));
  for (int k = 0; k < kRows; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(outbox[size_t(k)].text, fmt::format("giliran {}", k)) << "rows arrive in their order";
    EXPECT_EQ(outbox[size_t(k)].chat, to[size_t(k) % to.size()] + "@s.whatsapp.net");
    EXPECT_GE(outbox[size_t(k)].at - inserted, k * kInterval) << "row " << k << " ahead of its turn";
  }
  // The reply was asked for after the first row had arrived, with more than
  // two seconds of rows still to come at the pace.
  EXPECT_LT(replyAt, outbox.back().at) << "the automatic reply waited behind the paced rows";
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

}  // namespace
}  // namespace lintas::testing
