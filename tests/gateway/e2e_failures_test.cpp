// The gateway program end to end when the server refuses it or unlinks it:
// a temporary ban is waited out, a reason the program does not know is
// tried again later, a refusal only the operator can mend ends the program
// with a status the service manager does not restart, and a logout ends it
// with a status it does restart (showing a new QR code). Also the optional
// settings for the log level and the announced client version.
#include <gtest/gtest.h>

#include <thread>

#include "support/gateway/gateway_rig.hpp"
#include "tessera/store/clientpayload.hpp"

namespace lintas::testing {
namespace {

using namespace std::chrono_literals;
using tessera::binary::Node;
using tessera::binary::Value;

constexpr auto kWait = 20s;

Node failure(int reason, tessera::binary::Attrs extra = {}) {
  extra["reason"] = Value(std::to_string(reason));
  return Node{"failure", std::move(extra), {}};
}

// The first login is answered with refusal, the later ones succeed.
void refuseFirstLogin(ChatServer& chat, Node refusal) {
  chat.SetLoginAnswer([refusal](int login) -> std::optional<Node> {
    if (login == 1) return refusal;
    return std::nullopt;
  });
}

// Waits until the inbox holds a row with this text.
bool waitRow(GatewayRig& rig, const std::string& text) {
  auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    auto rows = rig.Inbox();
    if (rows.ok()) {
      for (const auto& r : *rows)
        if (r.pesan == text) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A temporary ban: the operator sees the reason and when it ends; once it
// has ended the gateway logs in again and works.
TEST(Refusals, TemporaryBanIsWaitedOutThenTheGatewayLogsInAgain) {
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  auto& chat = rig.Chat();
  refuseFirstLogin(chat, failure(402, {{"code", Value("102")}, {"expire", Value("2")}}));
  ASSERT_FALSE(rig.Start()) << rig.Output();
  ASSERT_TRUE(rig.Process().WaitErr("[Lintas] Akun diblokir sementara: 102: ", kWait)) << rig.Output();
  EXPECT_TRUE(rig.Process().WaitErr("blokir berakhir dalam 2 detik (pukul ", 1s)) << rig.Output();
  EXPECT_TRUE(rig.Process().WaitErr("), lalu Lintas tersambung lagi\n", 1s)) << rig.Output();
  ASSERT_TRUE(chat.WaitLogins(2, kWait)) << rig.Output();
  auto& dev = chat.AddDevice(GatewayRig::PhoneJID("6281388880001", 0));
  ASSERT_FALSE(rig.SendText(dev, "setelah blokir", "BAN-1"));
  EXPECT_TRUE(waitRow(rig, "setelah blokir")) << rig.Output();
  EXPECT_TRUE(rig.Running());
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

// A reason the program does not know is no reason to give up: the operator
// is told, and the gateway connects again after the first wait, a minute
// (the growing waits that follow are the client's own tests, on its clock).
TEST(Refusals, UnknownReasonIsTriedAgainWithALine) {
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  auto& chat = rig.Chat();
  refuseFirstLogin(chat, failure(418, {{"message", Value("who?")}}));
  ASSERT_FALSE(rig.Start()) << rig.Output();
  EXPECT_TRUE(rig.Process().WaitErr("[Lintas] Koneksi ditolak server: 418: unknown error (who?); mencoba lagi dalam "
                                    "1 menit\n",
                                    kWait))
      << rig.Output();
  ASSERT_TRUE(chat.WaitLogins(2, 60s + kWait)) << rig.Output();
  auto& dev = chat.AddDevice(GatewayRig::PhoneJID("6281388880002", 0));
  ASSERT_FALSE(rig.SendText(dev, "setelah ditolak", "REF-1"));
  EXPECT_TRUE(waitRow(rig, "setelah ditolak")) << rig.Output();
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

// Client out of date: only the operator can mend it. The program says what
// to do (naming LINTAS_WA_VERSION), writes what is queued and ends with 78,
// which the service manager does not restart; it does not knock again.
TEST(Refusals, ClientOutdatedEndsTheProgramWithStatus78) {
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  auto& chat = rig.Chat();
  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto& dev = chat.AddDevice(GatewayRig::PhoneJID("6281388880003", 0));
  auto locker = rig.LockInbox();
  ASSERT_TRUE(locker.ok()) << locker.error().Message();
  ASSERT_FALSE(rig.SendText(dev, "sebelum 405", "OUT-1"));
  ASSERT_TRUE(chat.WaitDeliveries([](const auto& d) { return !d.empty(); }, kWait)) << rig.Output();
  // The next login is refused as out of date.
  chat.SetLoginAnswer([](int) -> std::optional<Node> { return failure(405); });
  chat.Drop();
  ASSERT_TRUE(rig.Process().WaitErr("LINTAS_WA_VERSION", kWait)) << rig.Output();
  EXPECT_TRUE(rig.Process().WaitErr("[Lintas] Server menolak versi client " +
                                        tessera::store::WAVersion.String() + " (405: client is out of date)",
                                    1s))
      << rig.Output();
  std::this_thread::sleep_for(300ms);  // shutdown is under way, the row waits
  EXPECT_FALSE((*locker)->Exec("UNLOCK TABLES"));
  EXPECT_EQ(rig.Process().Wait(kWait), 78) << rig.Output();
  const int logins = chat.Logins();
  auto rows = rig.Inbox();
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u) << rig.Output();
  EXPECT_EQ((*rows)[0].pesan, "sebelum 405");
  EXPECT_TRUE(rig.Process().WaitErr("[Lintas] WhatsApp Terhenti\n", 1s)) << rig.Output();
  EXPECT_EQ(chat.Logins(), logins);
  (*locker)->Close();
}

// The phone removes the device while the gateway runs: after the lines
// about the lost login it writes what is queued and ends with 3, so the
// service manager starts it again, which shows a new QR code.
TEST(Refusals, LogoutWhileRunningEndsTheProgramWithStatus3) {
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  auto& chat = rig.Chat();
  ASSERT_FALSE(rig.Start()) << rig.Output();
  auto& dev = chat.AddDevice(GatewayRig::PhoneJID("6281388880004", 0));
  auto locker = rig.LockInbox();
  ASSERT_TRUE(locker.ok()) << locker.error().Message();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(rig.SendText(dev, "antri " + std::to_string(i), "LO-" + std::to_string(i)));
  ASSERT_TRUE(chat.WaitDeliveries([](const auto& d) { return d.size() >= 3; }, kWait)) << rig.Output();
  ASSERT_FALSE(chat.Send(Node{"stream:error", {{"code", "401"}},
                              Value::Nodes{Node{"conflict", {{"type", "device_removed"}}, {}}}}));
  ASSERT_TRUE(rig.Process().WaitErr("[Lintas] Login Hilang, Silahkan restart Addon\n", kWait)) << rig.Output();
  std::this_thread::sleep_for(300ms);  // shutdown is under way, the rows wait
  EXPECT_TRUE(rig.Running()) << "the queued rows must be written first";
  EXPECT_FALSE((*locker)->Exec("UNLOCK TABLES"));
  EXPECT_EQ(rig.Process().Wait(kWait), 3) << rig.Output();
  auto rows = rig.Inbox();
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 3u) << rig.Output();
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*rows)[i].pesan, "antri " + std::to_string(i));
  const std::string err = rig.Process().Err();
  const auto lost = err.find("[Lintas] Login Hilang. Silahkan Start Kembali\n");
  const auto again = err.find("[Lintas] Login Hilang, Silahkan restart Addon\n");
  const auto stopped = err.find("[Lintas] WhatsApp Terhenti\n");
  EXPECT_NE(lost, std::string::npos) << err;
  EXPECT_LT(lost, again) << err;
  EXPECT_LT(again, stopped) << err;
  (*locker)->Close();
}

// The optional settings: a wrong value stops the start like any settings
// error, naming the key; the first start's .env does not mention them.
TEST(OptionalSettings, BadValuesStopTheStartNamingTheKey) {
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  struct Case {
    const char* name;
    std::string logLevel, version, key;
  } cases[] = {{"log level", "VERBOSE", "", "LINTAS_LOG_LEVEL"},
               {"version with two numbers", "", "2.3000", "LINTAS_WA_VERSION"},
               {"version with letters", "", "2.3000.12a", "LINTAS_WA_VERSION"}};
  const Config good = rig.CurrentConfig();
  ASSERT_FALSE(good.NamaIrs.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = good;
    cfg.LogLevel = c.logLevel;
    cfg.WAVersion = c.version;
    ASSERT_FALSE(rig.SetConfig(cfg));
    const int logins = rig.Chat().Logins();
    auto p = std::make_unique<GatewayProcess>(LintasBinary(), rig.Dir(),
                                              std::map<std::string, std::string>{
                                                  {"TESSERA_WS_URL", rig.Chat().URL()},
                                                  {"TESSERA_NOISE_ROOT_KEY", rig.Chat().RootKeyHex()}});
    ASSERT_TRUE(p->WaitErr("ketik exit untuk keluar: ", kWait)) << p->Err();
    p->Type("exit\n");
    EXPECT_EQ(p->Wait(kWait), 0);
    const std::string err = p->Err();
    EXPECT_NE(err.find("[Lintas] Gagal mengambil config\n[Lintas] " + c.key + " must be "), std::string::npos) << err;
    EXPECT_EQ(err.find("Koneksi Database"), std::string::npos) << err;
    EXPECT_EQ(rig.Chat().Logins(), logins) << "no WhatsApp start with bad settings";
  }
}

// LINTAS_WA_VERSION replaces the version the client announces; DEBUG shows
// the client's own lines (received nodes among them).
TEST(OptionalSettings, VersionIsAnnouncedAndDebugShowsTheClientsLines) {
  auto r = GatewayRig::Create();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& rig = **r;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  EXPECT_EQ(rig.Process().Out().find("[Client/Recv DEBUG]"), std::string::npos) << "ERROR is the default level";
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
  ASSERT_EQ(rig.Chat().Versions().back(), tessera::store::WAVersion.String());

  Config cfg = rig.CurrentConfig();
  cfg.LogLevel = "debug";
  cfg.WAVersion = "2.3000.1012345678";
  ASSERT_FALSE(rig.SetConfig(cfg));
  ASSERT_FALSE(rig.Start()) << rig.Output();
  EXPECT_EQ(rig.Chat().Versions().back(), "2.3000.1012345678");
  EXPECT_TRUE(rig.Process().WaitOut("[Client/Recv DEBUG] <success", kWait)) << rig.Output();
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

}  // namespace
}  // namespace lintas::testing
