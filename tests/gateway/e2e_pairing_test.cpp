// The gateway program end to end from a fresh working directory: linked by
// QR code through the fake phone, restarted by the server as after every
// pairing, and then delivering the outbox. A poller that gave up at that
// first reconnect would never send anything in the run that paired. Run with
// the device store in wa.db and in a PostgreSQL database. While the code
// waits for its scan it is also the image qr.png (for a gateway without a
// terminal), gone once linked; the status block (SIGUSR1, `status`) tells
// which of the two the gateway is in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <sstream>

#include "libs/config.hpp"
#include "libs/qr_readback.hpp"
#include "support/fakewa/peer_device.hpp"
#include "support/fakewa/phone.hpp"
#include "support/gateway/gateway_process.hpp"
#include "support/gateway/gateway_rig.hpp"
#include "support/postgres/postgres_server.hpp"
#include "tessera/store/sqlstore/container.hpp"

namespace lintas::testing {
namespace {

using namespace std::chrono_literals;
using tessera::binary::Node;
using tessera::binary::Value;
namespace fs = std::filesystem;

constexpr auto kWait = 30s;

std::string hex(const tessera::keys::Key32& k) {
  std::string s;
  for (uint8_t b : k) s += fmt::format("{:02x}", b);
  return s;
}

std::string attr(const Node& n, const char* key) {
  auto it = n.Attrs.find(key);
  return it == n.Attrs.end() ? std::string() : it->second.DefaultText();
}

class GatewayPairing : public ::testing::TestWithParam<bool> {};  // true: store on PostgreSQL
INSTANTIATE_TEST_SUITE_P(Stores, GatewayPairing, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "WaDb"; });

TEST_P(GatewayPairing, DeliversTheOutboxAfterTheRestartThatFollowsPairing) {
  char tmpl[] = "/tmp/lintas-e2e-pair-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  struct Cleanup {
    fs::path d;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } cleanup{dir};

  std::string err;
  auto* maria = SharedMariaDb(&err);
  ASSERT_NE(maria, nullptr) << err;
  const std::string name = UniqueDatabaseName("pair");
  ASSERT_FALSE(maria->CreateIrsDatabase(name));
  Config c = DefaultConfig();
  c.UserTerminal = "WA01";
  c.AlamatIrs = maria->Host();
  c.PortIrs = std::to_string(maria->Port());
  c.UsernameIrs = maria->User();
  c.PasswordIrs = maria->Password();
  c.NamaIrs = name;
  if (GetParam()) {
    auto* pg = SharedPostgres(&err);
    ASSERT_NE(pg, nullptr) << err;
    const std::string store = UniquePostgresName("pair_store");
    ASSERT_FALSE(pg->CreateDatabase(store));
    c.DeviceStore = pg->URIFor(store);
  }
  ASSERT_FALSE(SaveConfig(c, dir / ".env"));

  auto srv = fakewa::Scripted::Start();
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  auto& server = **srv;
  fakewa::FakePhone phone(server);
  const auto contact = GatewayRig::PhoneJID("6281455550001");
  fakewa::PeerDevice peer(GatewayRig::PhoneJID("6281455550001", 0));

  // The chat server side of a send: the contact's device list and bundle,
  // then every message decrypted by the contact and acked.
  std::mutex mu;
  std::vector<std::string> delivered;
  // The server's answers below read these locals: it stops before they go.
  struct StopServer {
    fakewa::Scripted& s;
    ~StopServer() { s.server().Stop(); }
  } stopServer{server};
  server.AnswerIQ("usync", [&](const Node& req) -> std::optional<Node> {
    Value::Nodes users;
    for (const auto& user : req.GetChildByTag("usync", "list").GetChildren()) {
      auto u = *user.Attrs.at("jid").AsJID();
      Value::Nodes devs;
      if (u == contact) devs.push_back(Node{"device", {{"id", "0"}}, {}});
      users.push_back(Node{"user", {{"jid", u}},
                           Value::Nodes{Node{"devices", {}, Value::Nodes{Node{"device-list", {}, std::move(devs)}}}}});
    }
    return fakewa::ResultFor(req, Value::Nodes{Node{"usync", {}, Value::Nodes{Node{"list", {}, std::move(users)}}}});
  });
  server.AnswerIQ("encrypt", [&](const Node& req) -> std::optional<Node> {
    if (auto [key, fetch] = req.GetOptionalChildByTag("key"); fetch) {
      std::lock_guard<std::mutex> l(mu);
      return fakewa::ResultFor(req, Value::Nodes{Node{"list", {}, Value::Nodes{peer.BundleNode()}}});
    }
    if (req.GetOptionalChildByTag("count").second) {
      return fakewa::ResultFor(req, Value::Nodes{Node{"count", {{"value", "50"}}, {}}});
    }
    return fakewa::ResultFor(req);
  });
  server.SetObserver([&](const Node& n) {
    if (n.Tag != "message") return false;
    {
      std::lock_guard<std::mutex> l(mu);
      for (const auto& to : n.GetChildByTag("participants").GetChildren()) {
        if (*to.Attrs.at("jid").AsJID() != peer.JID()) continue;
        auto m = peer.Decrypt(phone.DeviceJID(), to.GetChildByTag("enc"));
        delivered.push_back(m.ok() ? m->conversation() : "decrypt error: " + m.error().Message());
      }
    }
    (void)server.Send(Node{"ack", {{"id", attr(n, "id")}, {"class", "message"}, {"t", "1700000123"}}, {}});
    return true;
  });

  server.SetLoginReply(std::nullopt);  // a new device gets no login answer
  GatewayProcess p(LintasBinary(), dir,
                   {{"TESSERA_WS_URL", server.URL()}, {"TESSERA_NOISE_ROOT_KEY", hex(server.RootPub())}});
  ASSERT_TRUE(server.WaitConnection(kWait)) << p.Err();
  ASSERT_FALSE(phone.OfferRefs({"2@r1", "2@r2", "2@r3", "2@r4", "2@r5", "2@r6"}, kWait));
  ASSERT_TRUE(p.WaitErr("Scan QR Code Untuk Login", kWait)) << p.Err();
  std::string drawing;
  {
    std::istringstream in(p.Out());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.find_first_not_of(" \xE2\x96\x80\x84\x88") == std::string::npos) drawing += line + "\n";
    }
  }
  const std::string code = ReadQRDrawing(drawing, dir / "qr.pgm");
  ASSERT_FALSE(code.empty()) << p.Out();
  // The same code as an image, private to the gateway's user.
  struct stat st {};
  ASSERT_EQ(stat((dir / "qr.png").c_str(), &st), 0) << p.Err();
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(DecodeQRImage(dir / "qr.png"), code);
  // The prompt is not read while the code waits; SIGUSR1 shows the status.
  p.Signal(SIGUSR1);
  ASSERT_TRUE(p.WaitOut("  Error terakhir : ", kWait)) << p.Out();
  EXPECT_NE(p.Out().find("  WhatsApp       : menunggu scan QR code (qr.png) sejak "), std::string::npos) << p.Out();
  EXPECT_NE(p.Out().find("  Nomor          : belum ditautkan\n"), std::string::npos) << p.Out();
  EXPECT_FALSE(p.Exited());

  server.SetLoginReply(Node{"success", {{"lid", phone.LID()}}, {}});
  const int logins = server.Logins();
  auto id = phone.Scan(code);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(phone.WaitAnswer(*id, kWait));
  ASSERT_FALSE(phone.Restart());
  ASSERT_TRUE(p.WaitErr("[Lintas] Berhasil Menjalankan WhatsApp", kWait)) << p.Err();
  EXPECT_FALSE(fs::exists(dir / "qr.png")) << "qr.png is left after linking";
  // The reconnect the restart asked for.
  for (int i = 0; i < 1500 && server.Logins() <= logins; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GT(server.Logins(), logins) << p.Err();

  auto db = DB::Open(maria->DsnFor(name));
  ASSERT_TRUE(db.ok());
  ASSERT_FALSE((*db)->Exec("INSERT INTO pesankirimcenterGT (WaktuKirim, userserver, untukuser, isi) "
                           "VALUES (NOW(), 'WA01', '081455550001', 'setelah pairing')"));
  bool gone = false;
  for (int i = 0; i < 1500 && !gone; ++i) {
    auto rows = (*db)->Query("SELECT COUNT(*) FROM pesankirimcenterGT");
    gone = rows.ok() && rows->rows[0][0] == std::optional<std::string>("0");
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << p.Err() << "\n--- stdout:\n" << p.Out();
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(delivered, std::vector<std::string>{"setelah pairing"});
  }
  // Linked: the status names the number and the row sent.
  bool linked = false;
  for (int i = 1; i <= 100 && !linked; ++i) {
    p.Type("status\n");
    ASSERT_TRUE(p.WaitOut("  Error terakhir : ", kWait, i + 1)) << p.Out();
    const std::string out = p.Out();
    const std::string last = out.substr(out.rfind("[Lintas] Status "));
    linked = last.find("  WhatsApp       : terhubung sejak ") != std::string::npos &&
             last.find("  Nomor          : " + phone.DeviceJID().User) != std::string::npos &&
             last.find(", 1 pesan outbox terkirim\n") != std::string::npos;
    if (!linked) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(linked) << p.Out();
  p.Type("exit\n");
  EXPECT_EQ(p.Wait(kWait), 0) << p.Err();
  EXPECT_FALSE(fs::exists(dir / "qr.png"));

  // The pairing was saved where the settings put the store.
  EXPECT_EQ(fs::exists(dir / "wa.db"), !GetParam());
  auto store = GetParam() ? tessera::store::sqlstore::Container::New(tessera::Context::Background(), "postgres",
                                                                     c.DeviceStore, tessera::log::Noop())
                          : tessera::store::sqlstore::Container::New(tessera::Context::Background(), "sqlite3",
                                                                     "file:" + (dir / "wa.db").string() +
                                                                         "?_foreign_keys=on",
                                                                     tessera::log::Noop());
  ASSERT_TRUE(store.ok()) << store.error().Message();
  auto device = (*store)->GetFirstDevice(tessera::Context::Background());
  ASSERT_TRUE(device.ok()) << device.error().Message();
  ASSERT_TRUE((*device)->ID);
  EXPECT_EQ((*device)->ID->User, phone.DeviceJID().User);
}

}  // namespace
}  // namespace lintas::testing
