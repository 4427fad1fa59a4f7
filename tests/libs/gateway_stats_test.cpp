// The operator's status: what the counters and states make of the gateway's
// events, and the block they are shown in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/gateway_stats.hpp"

namespace lintas {
namespace {

using tessera::Error;

// GatewayStats::Get() hands out one object for the whole process, so counters, states and a live
// source set by one test would still be there in the next. Resetting before and after keeps the
// exact counts below independent of test order, and of other tests in the same binary that use the
// object.
class GatewayStatsTest : public ::testing::Test {
 protected:
  void SetUp() override { GatewayStats::Get().Reset(); }
  void TearDown() override { GatewayStats::Get().Reset(); }
};

// The label is searched with the two-space indent in front, and the first match wins. If no line
// feed follows, find gives npos and substr clamps the oversized count to the end of the block. A
// label that is absent gives a marker text instead of an empty string, so a failed comparison
// names it.
std::string lineOf(const std::string& block, const std::string& label) {
  size_t at = block.find("  " + label);
  if (at == std::string::npos) return "<no line " + label + ">";
  return block.substr(at, block.find('\n', at) - at);
}

TEST_F(GatewayStatsTest, CountsFailuresAndStatesFromEvents) {
  auto& s = GatewayStats::Get();
  // The queue takes changes, not totals: +3 here and -3 below end at 0. The stored and failed
  // calls between them move only the day counters, otherwise the expected 0 would not come out.
  s.InboxQueued(3);
  s.InboxStored();
  s.InboxStored();
  s.InboxFailed(Error::New("Error 1205: Lock wait timeout exceeded"));
  s.InboxQueued(-3);
  // An empty Error means success, so these three calls make two replies sent and one failed.
  s.ReplyDone({});
  s.ReplyDone({});
  s.ReplyDone(Error::New("websocket not connected"));
  // In flight is again a running sum: 1 + 1 - 1 leaves 1. OutboxSent and OutboxFailed do not
  // change it, so the caller has to report the -1 itself.
  s.OutboxPending(1);
  s.OutboxPending(1);
  s.OutboxSent();
  s.OutboxPending(-1);
  s.OutboxFailed(Error::New("server returned error 463"));
  // This has to stay the last failure before the snapshot: lastError holds the newest one, and its
  // expected text below belongs to this call, not to error 463.
  s.OutboxUndeleted();

  StatusSnapshot snap = s.Snapshot();
  // The whole struct is compared, so a counter that is not set here, such as outboxReadFailed,
  // must still have its default value.
  DayCounts want;
  want.inboxStored = 2;
  want.inboxFailed = 1;
  want.repliesSent = 2;
  want.repliesFailed = 1;
  want.outboxSent = 1;
  want.outboxFailed = 1;
  want.outboxUndeleted = 1;
  EXPECT_EQ(snap.today, want);
  EXPECT_EQ(snap.inboxQueued, 0);
  EXPECT_EQ(snap.outboxInFlight, 1);
  EXPECT_EQ(snap.lastError, "menghapus pesan outbox");
  // The insert failure told that the database did not answer.
  ASSERT_TRUE(snap.irsReachable.has_value());
  EXPECT_FALSE(*snap.irsReachable);
  EXPECT_EQ(snap.irsError, "Error 1205: Lock wait timeout exceeded");

  // A poll that works again: reachable, the last error kept for the operator.
  s.OutboxRead({});
  snap = s.Snapshot();
  EXPECT_TRUE(*snap.irsReachable);
  EXPECT_EQ(snap.irsError, "Error 1205: Lock wait timeout exceeded");

  // The same read error every 200 ms keeps the time it first came.
  s.OutboxRead(Error::New("Error 2003: Can't connect"));
  const auto first = s.Snapshot().irsErrorAt;
  s.OutboxRead(Error::New("Error 2003: Can't connect"));
  snap = s.Snapshot();
  EXPECT_EQ(snap.irsErrorAt, first);
  // Both failed reads are counted even though they carry the same message; only the time is held
  // back.
  EXPECT_EQ(snap.today.outboxReadFailed, 2u);
  // lastError puts the failed operation in front of the message, while irsError above holds the
  // bare database message.
  EXPECT_EQ(snap.lastError, "membaca outbox: Error 2003: Can't connect");
}

TEST_F(GatewayStatsTest, ConnectionStateFollowsEventsAndTheLiveConnection) {
  auto& s = GatewayStats::Get();
  EXPECT_EQ(s.Snapshot().wa, WaState::NotStarted);
  s.SetWhatsApp(WaState::Connecting);
  s.Disconnected();  // not connected yet: a lost attempt is no reconnect
  EXPECT_EQ(s.Snapshot().wa, WaState::Connecting);
  s.SetWhatsApp(WaState::Connected);
  // The source captures this flag by reference, so the test can drop the connection without
  // sending an event. That also ties the source to this function's locals, which is why it is
  // taken out again before the test ends.
  bool up = true;
  s.SetLiveSource([&] {
    GatewayStats::Live l;
    l.account = "6281200001111";
    l.pushName = "Toko Budi";
    l.sendsAwaitingAck = 4;
    l.connected = up;
    return l;
  });
  StatusSnapshot snap = s.Snapshot();
  EXPECT_EQ(snap.wa, WaState::Connected);
  EXPECT_EQ(snap.account, "6281200001111");
  EXPECT_EQ(snap.sendsAwaitingAck, 4);
  // The connection is down before its event came: not shown as connected.
  up = false;
  // The last event still said Connected; the snapshot itself turns that into Reconnecting because
  // the live source reports the connection as down.
  EXPECT_EQ(s.Snapshot().wa, WaState::Reconnecting);
  s.Disconnected();
  snap = s.Snapshot();
  EXPECT_EQ(snap.wa, WaState::Reconnecting);
  const auto since = snap.waSince;
  s.Disconnected();  // a second loss while reconnecting keeps the first time
  EXPECT_EQ(s.Snapshot().waSince, since);
  // The live source still reports no connection here, yet LoggedOut must not be turned into
  // Reconnecting: the live check corrects only a state that claims to be connected.
  s.SetWhatsApp(WaState::LoggedOut);
  EXPECT_EQ(s.Snapshot().wa, WaState::LoggedOut);
  s.SetLiveSource(nullptr);
  snap = s.Snapshot();
  EXPECT_EQ(snap.account, "");
  // Without a source the number of sends is unknown, which is -1 and not 0. FormatStatus shows
  // that value as "-", as the next test checks.
  EXPECT_EQ(snap.sendsAwaitingAck, -1);
}

TEST_F(GatewayStatsTest, BlockShowsEachStateAndNoneOfTheUnknowns) {
  // These snapshots are filled by hand and go straight to FormatStatus, so the shared object plays
  // no part. Fields left alone keep their defaults, which stand for "not known yet".
  StatusSnapshot base;
  base.now = StatsClock::now();
  base.version = "1.4";
  base.waSince = base.now;
  struct Case {
    WaState wa;
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{{WaState::NotStarted, "tidak dijalankan"},
                                         {WaState::Connecting, "menghubungkan sejak "},
                                         {WaState::WaitingForScan, "menunggu scan QR code (qr.png) sejak "},
                                         {WaState::Connected, "terhubung sejak "},
                                         {WaState::Reconnecting, "terputus, menyambung ulang sejak "},
                                         {WaState::LoggedOut, "logout sejak "}}) {
    StatusSnapshot s = base;
    s.wa = c.wa;
    const std::string block = FormatStatus(s);
    // rfind with position 0 can match only at the start, so this is a prefix test. What follows
    // "sejak " depends on the clock and is left out of the comparison.
    EXPECT_EQ(lineOf(block, "WhatsApp").rfind("  WhatsApp       : " + c.shown, 0), 0u) << block;
  }

  // Nothing known yet: placeholders, never an empty field or a -1.
  std::string block = FormatStatus(base);
  EXPECT_EQ(block.rfind("[Lintas] Status ", 0), 0u) << block;
  EXPECT_EQ(lineOf(block, "Versi"), "  Versi          : 1.4");
  EXPECT_EQ(lineOf(block, "Nomor"), "  Nomor          : belum ditautkan");
  EXPECT_EQ(lineOf(block, "Database IRS"), "  Database IRS   : belum dihubungi");
  EXPECT_EQ(lineOf(block, "Dalam proses"),
            "  Dalam proses   : - baris outbox, 0 pesan masuk antre, - kiriman menunggu ack");
  EXPECT_EQ(lineOf(block, "Error terakhir"), "  Error terakhir : -");
  // The space in front matters: without it, a hyphenated value such as 2030-10 would match too.
  EXPECT_EQ(block.find(" -1"), std::string::npos) << block;

  StatusSnapshot s = base;
  s.account = "6281200001111";
  s.pushName = "Toko Budi";
  s.irsReachable = false;
  s.irsCheckedAt = s.now;
  s.irsError = "Error 2003: Can't connect to server";
  s.irsErrorAt = s.now;
  s.deviceStore = "postgres://wa:****@db:5432/wa (PostgreSQL)";
  s.today.inboxStored = 7;
  s.today.repliesSent = 6;
  s.today.outboxSent = 5;
  s.today.outboxFailed = 2;
  s.outboxInFlight = 3;
  s.inboxQueued = 1;
  s.sendsAwaitingAck = 9;
  block = FormatStatus(s);
  EXPECT_EQ(lineOf(block, "Nomor"), "  Nomor          : 6281200001111 (Toko Budi)");
  EXPECT_NE(lineOf(block, "Database IRS").find("tidak terhubung (dicek "), std::string::npos) << block;
  EXPECT_NE(lineOf(block, "Database IRS").find("Error 2003: Can't connect to server"), std::string::npos) << block;
  EXPECT_EQ(lineOf(block, "Device store"), "  Device store   : postgres://wa:****@db:5432/wa (PostgreSQL)");
  // A count of zero is printed as 0, here and in the failure line below; the dash is kept for
  // values that are unknown.
  EXPECT_EQ(lineOf(block, "Hari ini"),
            "  Hari ini       : 7 pesan masuk disimpan, 6 balasan otomatis terkirim, 5 pesan outbox terkirim");
  EXPECT_EQ(lineOf(block, "Gagal hari ini"),
            "  Gagal hari ini : 0 simpan pesan masuk, 0 kirim balasan, 2 kirim outbox, 0 hapus outbox, 0 baca outbox");
  EXPECT_EQ(lineOf(block, "Dalam proses"),
            "  Dalam proses   : 3 baris outbox, 1 pesan masuk antre, 9 kiriman menunggu ack");
}

}  // namespace
}  // namespace lintas
