// The gateway program end to end with its device store on PostgreSQL
// (LINTAS_DEVICE_STORE): a linked device is loaded from the database, texts
// go both ways through Signal sessions kept there, and they survive a
// restart of the program. No wa.db is made, and the password of the URI is
// never shown.
#include <gtest/gtest.h>

#include <thread>

#include "support/gateway/gateway_rig.hpp"

namespace lintas::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

std::vector<std::string> textsTo(const std::string& user, const std::vector<Delivery>& deliveries) {
  std::vector<std::string> out;
  for (const auto& d : deliveries)
    if (d.to.rfind(user, 0) == 0 && d.chat == user + "@s.whatsapp.net") out.push_back(d.text);
  return out;
}

TEST(GatewayPostgresStore, TextsBothWaysAndAcrossARestart) {
  RigOptions o;
  o.postgresStore = true;
  auto made = GatewayRig::Create(o);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto& rig = **made;
  std::string err;
  const std::string password = SharedPostgres(&err)->Password();
  ASSERT_FALSE(rig.DeviceStore().empty());

  auto& chat = rig.Chat();
  auto& budi = chat.AddDevice(GatewayRig::PhoneJID("6281366667777", 0));
  ASSERT_FALSE(rig.Start()) << rig.Output();
  EXPECT_TRUE(rig.Process().WaitErr("devicestore:  postgres://tessera:****@127.0.0.1:", kWait)) << rig.Output();
  EXPECT_TRUE(rig.Process().WaitErr("[Lintas] Login Ditemukan", kWait)) << rig.Output();

  // Inbound: a new session with the gateway, stored in PostgreSQL.
  ASSERT_FALSE(rig.SendText(budi, "cek saldo", "PG-IN-1"));
  auto rows = rig.WaitInbox(1, kWait);
  ASSERT_EQ(rows.size(), 1u) << rig.Output();
  EXPECT_EQ(rows[0].pesan, "cek saldo");
  EXPECT_EQ(rows[0].pengirim, "081366667777");
  // Outbound on the same session.
  auto id = rig.AddOutbox("081366667777", "saldo anda 5000");
  ASSERT_TRUE(id.ok()) << id.error().Message();
  ASSERT_TRUE(rig.WaitOutboxCount(0, kWait)) << rig.Output();
  ASSERT_TRUE(chat.WaitDeliveries([&](const std::vector<Delivery>& d) { return textsTo("6281366667777", d).size() >= 2; },
                                  kWait))
      << rig.Output();
  EXPECT_EQ(textsTo("6281366667777", chat.Deliveries()),
            (std::vector<std::string>{"Pesan anda sedang diproses...", "saldo anda 5000"}));
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
  const std::string firstRun = rig.Output();

  // The second run finds the device and the session in the database: the
  // contact's device keeps its session, so its next message decrypts only
  // with the session state the gateway saved there.
  ASSERT_FALSE(rig.Start()) << rig.Output();
  EXPECT_TRUE(rig.Process().WaitErr("[Lintas] Login Ditemukan", kWait)) << rig.Output();
  ASSERT_FALSE(rig.SendText(budi, "cek saldo lagi", "PG-IN-2"));
  rows = rig.WaitInbox(2, kWait);
  ASSERT_EQ(rows.size(), 2u) << rig.Output();
  EXPECT_EQ(rows[1].pesan, "cek saldo lagi");
  auto again = rig.AddOutbox("081366667777", "saldo anda 4000");
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(rig.WaitOutboxCount(0, kWait)) << rig.Output();
  ASSERT_TRUE(chat.WaitDeliveries([&](const std::vector<Delivery>& d) { return textsTo("6281366667777", d).size() >= 4; },
                                  kWait))
      << rig.Output();
  EXPECT_EQ(textsTo("6281366667777", chat.Deliveries()).back(), "saldo anda 4000");
  EXPECT_TRUE(chat.DecryptErrors().empty());
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();

  EXPECT_FALSE(std::filesystem::exists(rig.Dir() / "wa.db"));
  for (const auto& out : {firstRun, rig.Output()}) EXPECT_EQ(out.find(password), std::string::npos);
}

// A value that is not a PostgreSQL URI stops the start with an error
// instead of being taken for something else.
TEST(GatewayPostgresStore, StoreThatCannotBeOpenedEndsTheStart) {
  auto made = GatewayRig::Create();
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto& rig = **made;
  Config c = rig.CurrentConfig();
  c.DeviceStore = "postgres://lintas:Very-Secret-1@127.0.0.1:1/wa?connect_timeout=2";
  ASSERT_FALSE(rig.SetConfig(c));
  EXPECT_TRUE(rig.Start(10s));  // never reaches the prompt
  EXPECT_NE(rig.Process().Wait(10s), 0);
  EXPECT_NE(rig.Output().find("devicestore:  postgres://lintas:****@127.0.0.1:1/wa"), std::string::npos) << rig.Output();
  EXPECT_NE(rig.Output().find("failed to open database: "), std::string::npos) << rig.Output();
  EXPECT_EQ(rig.Output().find("Very-Secret-1"), std::string::npos) << rig.Output();

  c.DeviceStore = "wa.db";
  ASSERT_FALSE(rig.SetConfig(c));
  EXPECT_TRUE(rig.Start(10s));
  EXPECT_NE(rig.Process().Wait(10s), 0);
  EXPECT_NE(rig.Output().find("LINTAS_DEVICE_STORE must be a PostgreSQL URI"), std::string::npos) << rig.Output();
}

}  // namespace
}  // namespace lintas::testing
