#pragma once
// GatewayRig: everything an end-to-end test of the gateway needs around the
// real `lintas` program: a working directory with its .env pointing at a
// private MariaDB database with the IRS tables, a device store (wa.db, or a
// database of a private PostgreSQL server) holding a linked device as pairing
// leaves it, and the ChatServer that the
// program reaches through TESSERA_WS_URL and TESSERA_NOISE_ROOT_KEY.
//
//   auto rig = GatewayRig::Create();            // ASSERT_TRUE(rig.ok())
//   auto& budi = (*rig)->Chat().AddDevice(JID("6281234567890", 0, 0, 0, "s.whatsapp.net"));
//   ASSERT_FALSE((*rig)->Start());
//   ASSERT_FALSE((*rig)->SendText(budi, "cek saldo", "ID1"));
//   (*rig)->WaitInbox(1, 10s);
//   (*rig)->Stop();                             // "exit", exit status 0
//
// The program may be stopped and started again on the same directory
// (Start after Stop); settings changed in between with SetConfig.
#include <chrono>
#include <filesystem>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database/db.hpp"
#include "models/config.hpp"
#include "support/gateway/chat_server.hpp"
#include "support/gateway/gateway_process.hpp"
#include "support/mariadb/mariadb_server.hpp"
#include "support/postgres/postgres_server.hpp"

namespace lintas::testing {

// Path of the lintas program, from the build.
std::string LintasBinary();

struct RigOptions {
  std::string userTerminal = "WA01";
  std::string pesanProses = "Pesan anda sedang diproses...";
  // The price route stored in the info table (part of the inbox digest).
  std::string jalurharga = "JALUR-A";
  // Prekey bundles of the gateway made before its first start: one per
  // contact device that writes first.
  int bundles = 24;
  // A MariaDB of the rig's own, with durable commits, for tests that stop
  // and restart it (MariaDb()); default: the shared server of the test binary.
  bool privateMariaDb = false;
  // Keep the device store in a database of the binary's private PostgreSQL
  // server (LINTAS_DEVICE_STORE in .env) instead of wa.db.
  bool postgresStore = false;
  // Added to the program's environment (SSL_CERT_FILE for a local media
  // server, for example).
  std::map<std::string, std::string> env;
  // Run as a service (--service): no prompt; Start waits for the end of
  // the WhatsApp start, Stop sends SIGTERM.
  bool service = false;
  // Another build of the program to run; empty: lintas.
  std::string program;
};

class GatewayRig {
 public:
  static tessera::Result<std::unique_ptr<GatewayRig>> Create(RigOptions opts = {});
  ~GatewayRig();  // kills a program still running, removes the directory
  GatewayRig(const GatewayRig&) = delete;
  GatewayRig& operator=(const GatewayRig&) = delete;

  // The gateway's own device (phone number 6281200001111, device 7).
  static JID Account();
  // A contact's address: user on the phone-number server, device dev.
  static JID PhoneJID(const std::string& user, uint16_t dev = 0);
  static JID LIDJID(const std::string& user, uint16_t dev = 0);

  ChatServer& Chat() { return *chat_; }
  MariaDbServer& MariaDb() { return *mariadb_; }
  const std::string& Database() const { return database_; }
  // The LINTAS_DEVICE_STORE URI; empty when the store is wa.db.
  const std::string& DeviceStore() const { return deviceStore_; }
  // A handle on the test's database (not the program's).
  DB& Db() { return *db_; }
  const std::filesystem::path& Dir() const { return dir_; }
  const RigOptions& Options() const { return opts_; }
  GatewayProcess& Process() { return *process_; }
  bool Running() { return process_ && !process_->Exited(); }

  // Rewrites .env (takes effect at the next Start).
  tessera::Error SetConfig(const Config& c);
  Config CurrentConfig() const;

  // Starts the program and waits until it is paired, connected and at its
  // prompt ("ketik exit untuk keluar: "). The error holds its output.
  tessera::Error Start(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Types "exit" and gives the exit status (-2: had to be killed).
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // What the program wrote, for failure messages.
  std::string Output() const;

  // ---- inbound -----------------------------------------------------------
  // A timestamp the running gateway accepts as not older than its start.
  int64_t Now() const;
  // msg from a contact's device, with a prekey bundle of the gateway when
  // the device has no session yet. t: Now() when not given.
  tessera::Error SendMessage(fakewa::PeerDevice& from, const tessera::proto::Message& msg, const std::string& id,
                             std::optional<int64_t> t = std::nullopt, tessera::binary::Attrs extra = {});
  tessera::Error SendText(fakewa::PeerDevice& from, const std::string& text, const std::string& id,
                          std::optional<int64_t> t = std::nullopt, tessera::binary::Attrs extra = {});
  // The next unused prekey bundle of the gateway (for nodes built by hand).
  tessera::Result<tessera::libsignal::PreKeyBundle> NextBundle();

  // ---- the IRS tables ----------------------------------------------------
  struct InboxRow {
    std::string tgl_entri, userserver, pengirim, pesan, kode;
  };
  tessera::Result<std::vector<InboxRow>> Inbox();
  // A connection of its own holding a write lock on the inbox table: every
  // insert waits until it runs UNLOCK TABLES (or is closed).
  tessera::Result<std::shared_ptr<DB>> LockInbox();
  // Waits until the inbox has at least n rows; gives them.
  std::vector<InboxRow> WaitInbox(size_t n, std::chrono::milliseconds timeout);
  // Adds an outbox row; waktu is a DATETIME text, empty for NOW(); terminal
  // empty for this gateway's. Gives its id.
  tessera::Result<int64_t> AddOutbox(const std::string& untukUser, const std::string& isi,
                                     const std::string& waktu = "", const std::string& terminal = "");
  // Many rows for this terminal dated now, in few statements.
  tessera::Error AddOutboxBulk(const std::vector<std::pair<std::string, std::string>>& toAndText);
  // Ids of the outbox rows still in the table.
  tessera::Result<std::vector<int64_t>> OutboxIDs();
  // Waits until the outbox has exactly n rows left.
  bool WaitOutboxCount(size_t n, std::chrono::milliseconds timeout);

 private:
  GatewayRig() = default;
  tessera::Error prepareStore();

  RigOptions opts_;
  std::filesystem::path dir_;
  MariaDbServer* mariadb_ = nullptr;
  std::unique_ptr<MariaDbServer> ownMariaDb_;  // with privateMariaDb
  std::string database_;
  std::string deviceStore_;
  std::shared_ptr<DB> db_;
  std::unique_ptr<ChatServer> chat_;
  std::unique_ptr<GatewayProcess> process_;
  std::vector<tessera::libsignal::PreKeyBundle> bundles_;
  size_t nextBundle_ = 0;
  std::chrono::system_clock::time_point readyAt_{};
};

}  // namespace lintas::testing
