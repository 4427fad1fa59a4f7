// The gateway program end to end when its own device store cannot write for
// a while during a burst of texts both ways: the disk under wa.db full (a
// preloaded library makes the store's writes and syncs fail with ENOSPC
// while a flag file exists), or the PostgreSQL server of the store stopped
// and started again. A failure of the program's own store is not the
// sender's fault: no message is asked for again or acknowledged meanwhile,
// the operator is told once, and once the store writes again the program
// connects anew and the server delivers what was left. In the end every
// inbound text has exactly one row, nobody was told "Gagal mengirim pesan"
// for a stored text, every outbox row reached its phone once under one
// message id, and the program is connected.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "support/gateway/gateway_rig.hpp"

namespace lintas::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kSettle = 60s;
constexpr const char* kUnwritable = "Device store tidak bisa ditulis";
constexpr const char* kWritable = "Device store bisa ditulis lagi";

struct Fault {
  std::function<void()> begin;
  std::function<void()> end;
};

// Texts from two contacts and outbox rows to them, some before, most during
// and some after the fault; then everything must come right.
void BurstThroughAFault(GatewayRig& rig, const Fault& fault, const std::string& tag) {
  auto& chat = rig.Chat();
  const std::vector<std::string> users = {"6281377710001", "6281377710002"};
  std::vector<fakewa::PeerDevice*> devs;
  for (const auto& u : users) devs.push_back(&chat.AddDevice(GatewayRig::PhoneJID(u, 0)));
  const int loginsBefore = chat.Logins();

  std::map<std::string, std::string> inbound;  // message id -> text
  std::map<std::string, std::string> outbound;  // text -> user
  int n = 0, m = 0;
  auto text = [&] {
    const std::string id = fmt::format("{}-IN-{}", tag, n);
    inbound[id] = fmt::format("{} pesan {}", tag, n);
    tessera::Error e = rig.SendText(*devs[n % 2], inbound[id], id);
    ASSERT_FALSE(e) << e.Message();
    ++n;
  };
  auto row = [&] {
    const std::string& user = users[m % 2];
    const std::string t = fmt::format("{} trx {}", tag, m);
    outbound[t] = user;
    ASSERT_TRUE(rig.AddOutbox("0" + user.substr(2), t).ok());
    ++m;
  };
  for (int i = 0; i < 4; ++i) {
    ASSERT_NO_FATAL_FAILURE(text());
    ASSERT_NO_FATAL_FAILURE(row());
  }
  fault.begin();
  for (int i = 0; i < 12; ++i) {
    ASSERT_NO_FATAL_FAILURE(text());
    if (i % 2 == 0) {
      ASSERT_NO_FATAL_FAILURE(row());
    }
    std::this_thread::sleep_for(150ms);
  }
  ASSERT_TRUE(rig.Process().WaitErr(kUnwritable, 20s)) << rig.Output();
  fault.end();
  // Once the store writes again the gateway connects anew, so that the
  // server delivers again what it left unacknowledged; a text the test
  // sent in between would meet the closed connection, where a phone's
  // would wait at the server.
  ASSERT_TRUE(rig.Process().WaitErr(kWritable, 20s)) << rig.Output();
  ASSERT_TRUE(chat.WaitLogins(loginsBefore + 1, 20s)) << rig.Output();
  for (int i = 0; i < 4; ++i) {
    ASSERT_NO_FATAL_FAILURE(text());
    ASSERT_NO_FATAL_FAILURE(row());
  }

  // Every text one row, every outbox row gone.
  std::vector<GatewayRig::InboxRow> rows;
  auto until = std::chrono::steady_clock::now() + kSettle;
  for (;;) {
    auto r = rig.Inbox();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    rows = std::move(*r);
    auto left = rig.OutboxIDs();
    ASSERT_TRUE(left.ok()) << left.error().Message();
    if ((rows.size() >= inbound.size() && left->empty()) || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(1s);  // a doubled row or message would show by now
  auto r = rig.Inbox();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::map<std::string, int> rowsOf;
  for (const auto& row : *r) ++rowsOf[row.pesan];
  for (const auto& [id, t] : inbound) EXPECT_EQ(rowsOf[t], 1) << id << "\n" << rig.Output();
  EXPECT_EQ(r->size(), inbound.size());
  auto left = rig.OutboxIDs();
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty()) << left->size() << " outbox rows left\n" << rig.Output();

  std::map<std::string, std::set<std::string>> idsOf;  // outbox text -> message ids seen at the phone
  std::map<std::string, int> copiesOf;
  int gagal = 0;
  for (const auto& d : chat.Deliveries()) {
    if (d.text == "Gagal mengirim pesan") ++gagal;
    if (outbound.count(d.text)) {
      idsOf[d.text].insert(d.id);
      ++copiesOf[d.text];
      EXPECT_EQ(d.chat, outbound[d.text] + "@s.whatsapp.net");
    }
  }
  EXPECT_EQ(gagal, 0) << "a stored text was answered as failed";
  for (const auto& [t, user] : outbound) {
    EXPECT_EQ(idsOf[t].size(), 1u) << t;
    EXPECT_EQ(copiesOf[t], 1) << t;
  }

  // Told once; connected anew once the store wrote again, and working.
  const std::string err = rig.Process().Err();
  EXPECT_EQ(CountOf(err, kUnwritable), 1) << err;
  EXPECT_GE(CountOf(err, kWritable), 1) << err;
  EXPECT_GT(chat.Logins(), loginsBefore);
  const std::string lastID = tag + "-IN-LAST";
  ASSERT_FALSE(rig.SendText(*devs[0], tag + " terakhir", lastID));
  EXPECT_EQ(rig.WaitInbox(inbound.size() + 1, 30s).size(), inbound.size() + 1) << rig.Output();
  EXPECT_TRUE(rig.Running());
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

TEST(StoreFaults, DiskFullUnderWaDbDuringABurstBothWays) {
  RigOptions o;
  const std::string flag = (std::filesystem::temp_directory_path() /
                            fmt::format("lintas-storefull-{}-{}", ::getpid(), std::rand())).string();
  std::filesystem::remove(flag);
  o.env["LD_PRELOAD"] = STORE_FULL_SHIM;
  o.env["LINTAS_STOREFULL_FLAG"] = flag;
  o.env["LINTAS_STOREFULL_STORE"] = "wa.db";
  const char* asan = std::getenv("ASAN_OPTIONS");
  o.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
  auto made = GatewayRig::Create(o);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto& rig = **made;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  Fault full{[&] { std::ofstream(flag).put('x'); }, [&] { std::filesystem::remove(flag); }};
  BurstThroughAFault(rig, full, "FULL");
  std::filesystem::remove(flag);
}

TEST(StoreFaults, PostgresStoreStoppedDuringABurstBothWays) {
  RigOptions o;
  o.postgresStore = true;
  auto made = GatewayRig::Create(o);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto& rig = **made;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  std::string err;
  PostgresServer* pg = SharedPostgres(&err);
  ASSERT_NE(pg, nullptr) << err;
  Fault down{[&] { pg->Stop(); }, [&] { ASSERT_FALSE(pg->Restart()); }};
  BurstThroughAFault(rig, down, "PGDOWN");
}

}  // namespace
}  // namespace lintas::testing
