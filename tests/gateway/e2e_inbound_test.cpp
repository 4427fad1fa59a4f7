// The gateway program end to end, inbound: messages from contacts' devices
// through the chat server reach the running lintas program, which replies
// and writes the IRS inbox table of a real MariaDB.
#include <gtest/gtest.h>

#include <ctime>

#include "support/gateway/gateway_rig.hpp"

namespace lintas::testing {
namespace {

using namespace std::chrono_literals;
using tessera::binary::Node;

constexpr auto kWait = 20s;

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
class Inbound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto r = GatewayRig::Create();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    rig_ = std::move(r).value().release();
    ASSERT_FALSE(rig_->Start()) << rig_->Output();
  }
  static void TearDownTestSuite() {
    if (rig_ && rig_->Running()) EXPECT_EQ(rig_->Stop(), 0) << rig_->Output();
    delete rig_;
    rig_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(rig_, nullptr); }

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

  static GatewayRig* rig_;
};
GatewayRig* Inbound::rig_ = nullptr;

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

}  // namespace
}  // namespace lintas::testing
