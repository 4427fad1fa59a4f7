// The service manager's one-line state, and what counts as a stuck worker.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "libs/gateway_stats.hpp"
#include "libs/journal_logger.hpp"
#include "libs/service_status.hpp"

namespace lintas {
namespace {

using namespace std::chrono_literals;

TEST(ServiceStatus, OneLinePerState) {
  const auto now = StatsClock::now();
  // The connected snapshot is the base: the three after it are copies with a few fields changed,
  // so their lines can differ only by those.
  StatusSnapshot up;
  up.now = now;
  up.wa = WaState::Connected;
  up.waSince = now - 3h;
  up.account = "6281234567890";
  up.today.inboxStored = 1204;
  up.today.outboxSent = 1198;
  up.irsReachable = true;

  StatusSnapshot irsDown = up;
  irsDown.irsReachable = false;
  StatusSnapshot reconnecting = up;
  reconnecting.wa = WaState::Reconnecting;
  // Seconds are dropped once there are minutes: 4 min 10 s is shown as "4 menit". The copy has no
  // lastError, so the text falls back to "koneksi terputus".
  reconnecting.waSince = now - 4min - 10s;
  StatusSnapshot replaced = reconnecting;
  replaced.waSince = now - 2h - 5min;
  // The "WhatsApp: " in front is cut off in the expected line, since only the reason is to follow
  // the colon there.
  replaced.lastError = "WhatsApp: Koneksi diambil alih perangkat lain";
  StatusSnapshot qr;
  qr.now = now;
  qr.wa = WaState::WaitingForScan;
  // Built from an empty snapshot and not from the connected one. With no connection state set, the
  // database failure becomes the whole line, with its error, instead of a note at the end.
  StatusSnapshot waitingDb;
  waitingDb.now = now;
  waitingDb.irsReachable = false;
  waitingDb.irsError = "Error 2003 (HY000): Can't connect";

  struct Case {
    const char* name;
    const StatusSnapshot& s;
    std::string want;
  } cases[] = {
      {"connected", up, "terhubung sebagai 6281234567890 · 1.204 masuk, 1.198 keluar hari ini"},
      {"connected, database down", irsDown,
       "terhubung sebagai 6281234567890 · 1.204 masuk, 1.198 keluar hari ini · database IRS tidak terhubung"},
      {"reconnecting", reconnecting, "terputus sudah 4 menit, menyambung ulang: koneksi terputus"},
      {"reconnecting with a reason", replaced,
       "terputus sudah 2 jam 5 menit, menyambung ulang: Koneksi diambil alih perangkat lain"},
      {"QR code shown", qr, "menunggu scan QR"},
      {"waiting for the database", waitingDb, "menunggu database IRS: Error 2003 (HY000): Can't connect"},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceStatusText(c.s), c.want) << c.name;

  EXPECT_EQ(GroupThousands(0), "0");
  EXPECT_EQ(GroupThousands(999), "999");
  EXPECT_EQ(GroupThousands(1000), "1.000");
  EXPECT_EQ(GroupThousands(1234567), "1.234.567");
  EXPECT_EQ(SpanText(40s), "40 detik");
  // Parts that are zero are left out: 3 h 20 s has no full minute, so only the hours remain.
  EXPECT_EQ(SpanText(3h + 20s), "3 jam");
}

class Stalls : public ::testing::Test {
 protected:
  void SetUp() override { GatewayStats::Get().Reset(); }
  void TearDown() override { GatewayStats::Get().Reset(); }
  // The outbox bound comes first, the inbox bound second. The tests pass 1h for the worker they
  // are not looking at: they last only milliseconds, so that bound cannot be passed and only the
  // other worker can be reported.
  static std::string stalled(std::chrono::steady_clock::duration outbox, std::chrono::steady_clock::duration inbox) {
    return GatewayStats::Get().Stalled(outbox, inbox);
  }
};

// Rows waiting for the inbox writer with no progress past the bound are a
// stall; an empty queue never is, however long it was empty.
TEST_F(Stalls, InboxWriterWithRowsAndNoProgress) {
  auto& st = GatewayStats::Get();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(stalled(1h, 1ms), "") << "an empty queue is idle";
  st.InboxQueued(2);
  EXPECT_EQ(stalled(1h, 1h), "");
  // The sleep is longer than the 1ms bound used next, while the 1h bound above stays far out of
  // reach, so the same two rows are first no stall and then one.
  std::this_thread::sleep_for(5ms);
  // Only the start is compared, because the measured time after it varies from run to run.
  EXPECT_EQ(stalled(1h, 1ms).rfind("2 pesan masuk tertahan, penulis inbox diam selama ", 0), 0u);
  st.InboxQueued(-1);  // progress: one row written
  EXPECT_EQ(stalled(1h, 1h), "");
  // 2 - 1 - 1 leaves an empty queue, so the sleep past the bound that follows must not be
  // reported.
  st.InboxQueued(-1);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(stalled(1h, 1ms), "");
}

// The outbox poller is expected to read only while WhatsApp is connected.
TEST_F(Stalls, OutboxPollerOnlyWhileConnected) {
  auto& st = GatewayStats::Get();
  st.SetWhatsApp(WaState::Connected);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(stalled(1ms, 1h), "") << "not started yet";
  // The first read starts the watch. Before it, being connected was not enough for a report, even
  // with the bound passed.
  st.OutboxRead({});
  EXPECT_EQ(stalled(1h, 1h), "");
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(stalled(1ms, 1h).rfind("pembaca outbox tidak membaca selama ", 0), 0u);
  // The time without a read is still past the bound; only the change of state from Connected to
  // Reconnecting silences the report.
  st.Disconnected();  // reconnecting: the poller waits by design
  EXPECT_EQ(stalled(1ms, 1h), "");
}

}  // namespace
}  // namespace lintas

namespace lintas {
namespace {

// The client's lines in the journal: the level's priority first, for the
// sub-loggers too; no colour unless asked for.
TEST(ConsoleLogger, JournalPrefixesByLevel) {
  ::testing::internal::CaptureStdout();
  // The last argument turns on the journal's priority prefix, the one before it colour. The level
  // is a minimum: "DEBUG" lets the sub-logger's line through, while "ERROR" drops the warning
  // further down.
  auto log = ConsoleLogger("Client", "DEBUG", false, true);
  log->Sub("Recv")->Debugf("node {}", 1);
  log->Warnf("w");
  log->Errorf("e");
  ConsoleLogger("Database", "ERROR", false, true)->Warnf("dropped");
  ConsoleLogger("Client", "DEBUG", false, false)->Infof("plain");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // regex_match must cover the complete output, so a "dropped" line or a colour sequence anywhere
  // would fail it. The prefixes are syslog priorities: 7 for debug, 4 for warning, 3 for error.
  // The last line comes from the logger without the journal flag and has none.
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(<7>\d\d:\d\d:\d\d\.\d{3} \[Client/Recv DEBUG\] node 1\n)"
                                               R"(<4>\d\d:\d\d:\d\d\.\d{3} \[Client WARN\] w\n)"
                                               R"(<3>\d\d:\d\d:\d\d\.\d{3} \[Client ERROR\] e\n)"
                                               R"(\d\d:\d\d:\d\d\.\d{3} \[Client INFO\] plain\n)")))
      << out;
}

}  // namespace
}  // namespace lintas
