// The operator's `status` through the real program: typed at the prompt and
// asked for with SIGUSR1, after texts both ways, failed sends included. The
// counts match what happened, and neither the IRS password nor the device
// store's password is in anything the program shows.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <thread>

#include "support/gateway/gateway_rig.hpp"

namespace lintas::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

// The line of the last status block in out that begins with label.
std::string lastStatusLine(const std::string& out, const std::string& label) {
  size_t block = out.rfind("[Lintas] Status ");
  if (block == std::string::npos) return "<no status block>";
  size_t at = out.find("\n  " + label, block);
  if (at == std::string::npos) return "<no line " + label + ">";
  at += 3;  // the line feed and the indentation
  size_t end = out.find('\n', at);
  return end == std::string::npos ? "<cut line>" : out.substr(at, end - at);
}

// Asks for the status (typed, or by signal) until line label of the new
// block begins with want; gives the last line seen.
std::string statusUntil(GatewayRig& rig, const std::string& label, const std::string& want, bool bySignal = false) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    const int before = CountOf(rig.Process().Out(), "[Lintas] Status ");
    if (bySignal) rig.Process().Signal(SIGUSR1);
    else rig.Process().Type("status\n");
    // The block is whole once its last line is there.
    if (!rig.Process().WaitOut("  Error terakhir : ", kWait, before + 1)) return "<no new block>";
    line = lastStatusLine(rig.Process().Out(), label);
    if (line.rfind(want, 0) == 0) return line;
    std::this_thread::sleep_for(50ms);
  }
  return line;
}

// Lets held handshakes go when the test ends early.
struct AtExitRelease {
  ChatServer& chat;
  ~AtExitRelease() { chat.HoldHandshakes(false); }
};

TEST(GatewayStatus, CountsTrafficBothWaysAndShowsNoSecret) {
  RigOptions o;
  o.postgresStore = true;
  auto made = GatewayRig::Create(o);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto& rig = **made;
  std::string err;
  const std::string storePassword = SharedPostgres(&err)->Password();
  const std::string irsPassword = rig.MariaDb().Password();
  ASSERT_FALSE(storePassword.empty());
  ASSERT_FALSE(irsPassword.empty());

  auto& chat = rig.Chat();
  auto& budi = chat.AddDevice(GatewayRig::PhoneJID("6281377778888", 0));
  chat.AddDevice(GatewayRig::PhoneJID("6281399990000", 0));
  chat.RefuseFor("6281399990000", 479);
  ASSERT_FALSE(rig.Start()) << rig.Output();

  // Linked and connected (the client reports it once its post-login
  // requests are through, which may be after the prompt), nothing done yet.
  const std::string up = statusUntil(rig, "WhatsApp", "WhatsApp       : terhubung sejak ");
  EXPECT_EQ(up.rfind("WhatsApp       : terhubung sejak ", 0), 0u) << rig.Output();
  EXPECT_EQ(statusUntil(rig, "Hari ini", "Hari ini       : 0 pesan masuk disimpan, 0 balasan otomatis terkirim, "
                                         "0 pesan outbox terkirim"),
            "Hari ini       : 0 pesan masuk disimpan, 0 balasan otomatis terkirim, 0 pesan outbox terkirim")
      << rig.Output();
  const std::string out0 = rig.Process().Out();
  EXPECT_EQ(lastStatusLine(out0, "Versi"), "Versi          : 1.4");
  EXPECT_EQ(lastStatusLine(out0, "Nomor").rfind("Nomor          : " + GatewayRig::Account().User, 0), 0u) << out0;
  EXPECT_EQ(lastStatusLine(out0, "Device store").rfind("Device store   : postgres://tessera:****@127.0.0.1:", 0), 0u)
      << out0;

  // Two texts in (two rows, two automatic replies); three outbox rows: one
  // two delivered, one refused by the server, one to a number without
  // WhatsApp (no device to encrypt for).
  ASSERT_FALSE(rig.SendText(budi, "cek saldo", "ST-IN-1"));
  ASSERT_FALSE(rig.SendText(budi, "cek harga", "ST-IN-2"));
  ASSERT_EQ(rig.WaitInbox(2, kWait).size(), 2u) << rig.Output();
  ASSERT_TRUE(rig.AddOutbox("081377778888", "saldo anda 5000").ok());
  ASSERT_TRUE(rig.AddOutbox("081377778888", "harga pulsa 10rb").ok());
  ASSERT_TRUE(rig.AddOutbox("081399990000", "ditolak server").ok());
  ASSERT_TRUE(rig.AddOutbox("12", "nomor salah").ok());
  ASSERT_TRUE(rig.WaitOutboxCount(2, kWait)) << rig.Output();  // the two failed rows stay

  EXPECT_EQ(statusUntil(rig, "Hari ini", "Hari ini       : 2 pesan masuk disimpan, 2 balasan otomatis terkirim, "
                                         "2 pesan outbox terkirim"),
            "Hari ini       : 2 pesan masuk disimpan, 2 balasan otomatis terkirim, 2 pesan outbox terkirim")
      << rig.Output();
  EXPECT_EQ(statusUntil(rig, "Gagal hari ini", "Gagal hari ini : 0 simpan pesan masuk, 0 kirim balasan, 2 kirim outbox, "
                                               "0 hapus outbox, 0 baca outbox"),
            "Gagal hari ini : 0 simpan pesan masuk, 0 kirim balasan, 2 kirim outbox, 0 hapus outbox, 0 baca outbox")
      << rig.Output();
  EXPECT_EQ(statusUntil(rig, "Dalam proses", "Dalam proses   : 0 baris outbox, 0 pesan masuk antre, 0 kiriman menunggu ack"),
            "Dalam proses   : 0 baris outbox, 0 pesan masuk antre, 0 kiriman menunggu ack")
      << rig.Output();
  const std::string out1 = rig.Process().Out();
  EXPECT_EQ(lastStatusLine(out1, "Database IRS").rfind("Database IRS   : terhubung (dicek ", 0), 0u) << out1;
  EXPECT_NE(lastStatusLine(out1, "Error terakhir").find("mengirim pesan outbox: "), std::string::npos) << out1;

  // SIGUSR1: the same block, and the program goes on.
  EXPECT_EQ(statusUntil(rig, "Hari ini", "Hari ini       : 2 pesan masuk disimpan, 2 balasan otomatis terkirim, "
                                         "2 pesan outbox terkirim", true),
            "Hari ini       : 2 pesan masuk disimpan, 2 balasan otomatis terkirim, 2 pesan outbox terkirim")
      << rig.Output();
  EXPECT_TRUE(rig.Running());
  {
    const std::string out = rig.Process().Out();
    std::cout << "last status block:\n" << out.substr(out.rfind("[Lintas] Status ")) << std::flush;
  }
  ASSERT_TRUE(rig.AddOutbox("081377778888", "setelah sinyal").ok());
  ASSERT_TRUE(rig.WaitOutboxCount(2, kWait)) << rig.Output();
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();

  const std::string all = rig.Output();
  EXPECT_EQ(all.find(storePassword), std::string::npos);
  EXPECT_EQ(all.find(irsPassword), std::string::npos);
}

// While the client waits in a handshake with a server that does not
// answer (it holds its connection lock meanwhile, up to the handshake's
// time limit), the status block still comes at once, by signal or typed.
TEST(GatewayStatus, AnswersAtOnceWhileAConnectionIsBeingMade) {
  auto made = GatewayRig::Create();
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto& rig = **made;
  auto& chat = rig.Chat();
  ASSERT_FALSE(rig.Start()) << rig.Output();
  chat.HoldHandshakes(true);
  AtExitRelease release{chat};
  chat.Drop();
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (chat.HandshakesHeld() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(chat.HandshakesHeld(), 1) << rig.Output();
  const int before = CountOf(rig.Process().Out(), "[Lintas] Status ");
  rig.Process().Signal(SIGUSR1);
  EXPECT_TRUE(rig.Process().WaitOut("  Error terakhir : ", 3s, before + 1)) << rig.Output();
  rig.Process().Type("status\n");
  EXPECT_TRUE(rig.Process().WaitOut("  Error terakhir : ", 3s, before + 2)) << rig.Output();
  EXPECT_EQ(chat.HandshakesHeld(), 1) << "the handshake was still under way";
  chat.HoldHandshakes(false);
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

}  // namespace
}  // namespace lintas::testing
