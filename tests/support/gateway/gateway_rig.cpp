/*
 * Builds a complete environment for one end-to-end test: a temporary directory, a database, a
 * configuration file, a paired device store and a chat server, and runs the gateway program
 * against them. Create makes all of it without starting the program; Start and Stop then run it,
 * and may be repeated, since directory, database and chat server outlast a run. Messages enter
 * through the chat server or as outbox rows, and the Wait methods poll the database until the
 * expected rows show. The destructor ends the program before it takes away what the program uses.
 */
#include "support/gateway/gateway_rig.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "libs/config.hpp"
#include "tessera/proto/adv.pb.h"
#include "tessera/store/sqlstore/container.hpp"
#include "tessera/util/log/log.hpp"

namespace lintas::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessera::Error;
using tessera::Result;

std::string LintasBinary() { return LINTAS_BIN; }

// Used both for the stored device and for the chat server's account, which must name the same
// device.
JID GatewayRig::Account() { return JID{"6281200001111", 0, 7, 0, std::string(tessera::types::DefaultUserServer)}; }
JID GatewayRig::PhoneJID(const std::string& user, uint16_t dev) {
  return JID{user, 0, dev, 0, std::string(tessera::types::DefaultUserServer)};
}
JID GatewayRig::LIDJID(const std::string& user, uint16_t dev) {
  return JID{user, 0, dev, 0, std::string(tessera::types::LIDServer)};
}

Result<std::unique_ptr<GatewayRig>> GatewayRig::Create(RigOptions opts) {
  std::unique_ptr<GatewayRig> r(new GatewayRig());
  r->opts_ = opts;
  char tmpl[] = "/tmp/lintas-e2e-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array.
  if (!mkdtemp(tmpl)) return Error::New("mkdtemp failed");
  r->dir_ = tmpl;

  if (opts.privateMariaDb) {
    // Killed and started again by the test: its commits must survive that,
    // as they do with MariaDB's default settings.
    TRY_ASSIGN(r->ownMariaDb_, MariaDbServer::Start(/*durableCommits=*/true));
    // mariadb_ only points to the server in use; a private one is owned by ownMariaDb_, a shared
    // one outside the rig.
    r->mariadb_ = r->ownMariaDb_.get();
  } else {
    std::string err;
    r->mariadb_ = SharedMariaDb(&err);
    if (!r->mariadb_) return Error::Format("no MariaDB: {}", err);
  }
  // Rigs may use the same shared server, so each works in a database of its own name.
  r->database_ = UniqueDatabaseName("e2e");
  TRY(r->mariadb_->CreateIrsDatabase(r->database_));
  auto db = DB::Open(r->mariadb_->DsnFor(r->database_));
  if (!db) return db.error();
  r->db_ = *db;
  TRY(r->db_->Exec("INSERT INTO info (jalurharga) VALUES (?)", {opts.jalurharga}));

  Config c = DefaultConfig();
  c.UserTerminal = opts.userTerminal;
  c.PesanProses = opts.pesanProses;
  c.AlamatIrs = r->mariadb_->Host();
  c.PortIrs = std::to_string(r->mariadb_->Port());
  c.UsernameIrs = r->mariadb_->User();
  c.PasswordIrs = r->mariadb_->Password();
  c.NamaIrs = r->database_;
  if (opts.postgresStore) {
    std::string err;
    auto* pg = SharedPostgres(&err);
    if (!pg) return Error::Format("no PostgreSQL: {}", err);
    const std::string name = UniquePostgresName("e2e_store");
    TRY(pg->CreateDatabase(name));
    // Has to be set before prepareStore runs, which takes an empty deviceStore_ to mean SQLite.
    r->deviceStore_ = pg->URIFor(name);
    c.DeviceStore = r->deviceStore_;
  }
  // The file lands in dir_, which Start also makes the program's working directory.
  TRY(r->SetConfig(c));

  TRY(r->prepareStore());
  auto chat = ChatServer::Start(Account());
  if (!chat) return chat.error();
  r->chat_ = std::move(chat).value();
  return r;
}

GatewayRig::~GatewayRig() {
  process_.reset();  // kills a program still running
  chat_.reset();
  std::error_code ec;
  // The error_code form reports a failed removal in ec instead of throwing, which a destructor
  // must not do.
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// The store as a completed pairing leaves it: a device row with the
// account's address; and one-time prekeys handed out as bundles, as the
// server would have them after the upload.
Error GatewayRig::prepareStore() {
  const auto ctx = tessera::Context::Background();
  auto container =
      deviceStore_.empty()
          ? tessera::store::sqlstore::Container::New(ctx, "sqlite3", "file:" + (dir_ / "wa.db").string() + "?_foreign_keys=on",
                                                     tessera::log::Noop())
          : tessera::store::sqlstore::Container::New(ctx, "postgres", deviceStore_, tessera::log::Noop());
  if (!container) return container.error();
  auto device = (*container)->NewDevice();
  device->ID = Account();
  device->PushName = "Lintas";
  // The signed identity the phone hands over at pairing. Nothing here checks
  // the signatures, so they are fixed bytes of the right lengths.
  tessera::proto::ADVDeviceIdentity details;
  details.set_rawid(1);
  details.set_timestamp(1700000000);
  details.set_keyindex(3);
  tessera::proto::ADVSignedDeviceIdentity account;
  account.set_details(details.SerializeAsString());
  account.set_accountsignaturekey(std::string(32, '\x11'));
  account.set_accountsignature(std::string(64, '\x22'));
  account.set_devicesignature(std::string(64, '\x33'));
  device->Account = account;
  TRY((*container)->PutDevice(ctx, *device));
  // One bundle is used up by each contact device that opens a session, so opts_.bundles limits how
  // many can: with 2, a third device gets the error from NextBundle.
  for (int i = 0; i < opts_.bundles; ++i) {
    auto b = fakewa::BundleOf(*device);
    if (!b) return b.error();
    bundles_.push_back(*b);
  }
  (*container)->Close();
  return {};
}

Error GatewayRig::SetConfig(const Config& c) { return SaveConfig(c, dir_ / ".env"); }

Config GatewayRig::CurrentConfig() const {
  auto c = GetConfig(dir_ / ".env");
  // A file that can't be read gives a plain Config{}, not DefaultConfig(), and the caller gets no
  // error.
  return c.ok() ? *c : Config{};
}

Error GatewayRig::Start(std::chrono::milliseconds timeout) {
  if (Running()) return Error::New("the gateway is already running");
  // The chat server counts logins over all runs. Taken before the launch, the count makes the wait
  // below ask for a new login: after two earlier ones, it waits for the third.
  int logins = chat_->Logins();
  process_.reset();
  std::map<std::string, std::string> env = opts_.env;
  // Set after copying opts_.env, so these two values win over entries of the same name there.
  env["TESSERA_WS_URL"] = chat_->URL();
  env["TESSERA_NOISE_ROOT_KEY"] = chat_->RootKeyHex();
  process_ = std::make_unique<GatewayProcess>(opts_.program.empty() ? LintasBinary() : opts_.program, dir_, env,
                                              opts_.service ? std::vector<std::string>{"--service"}
                                                            : std::vector<std::string>{});
  if (!process_->Started()) return Error::New("cannot start the gateway");
  // The line that shows the program is up depends on the mode: a start message as a service, the
  // input prompt otherwise. The timeout applies to each of the two waits below, so Start can take
  // up to twice that long.
  const char* up = opts_.service ? "[Lintas] Berhasil Menjalankan WhatsApp\n" : "ketik exit untuk keluar: ";
  if (!process_->WaitErr(up, timeout) || !chat_->WaitLogins(logins + 1, timeout)) {
    return Error::Format("the gateway did not come up:\n{}", Output());
  }
  readyAt_ = std::chrono::system_clock::now();
  return {};
}

int GatewayRig::Stop(std::chrono::milliseconds timeout) {
  // -3 means no program was ever started, distinct from the values Wait gives for an ended one.
  if (!process_) return -3;
  if (opts_.service) process_->Signal(SIGTERM);
  else process_->Type("exit\n");
  return process_->Wait(timeout);
}

std::string GatewayRig::Output() const {
  if (!process_) return "(not started)";
  return "--- stderr:\n" + process_->Err() + "\n--- stdout:\n" + process_->Out();
}

int64_t GatewayRig::Now() const {
  // The handler takes its start time before the prompt; a timestamp in whole
  // seconds taken in the same second could fall before it.
  auto ready = std::chrono::ceil<std::chrono::seconds>(readyAt_).time_since_epoch().count();
  // Rounding the ready time up and the present down, then taking the later, keeps the result at or
  // after readiness. Ready at 10.4 s and asked at 10.9 s gives max(11, 10) = 11; asked at 15.2 s
  // gives 15.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
  return std::max<int64_t>(ready, now);
}

Error GatewayRig::SendMessage(fakewa::PeerDevice& from, const tessera::proto::Message& msg, const std::string& id,
                              std::optional<int64_t> t, tessera::binary::Attrs extra) {
  std::optional<tessera::libsignal::PreKeyBundle> bundle;
  // Only a device without a session needs a bundle; later messages go out on the session and leave
  // the supply untouched.
  if (!chat_->HasSession(from)) {
    auto b = NextBundle();
    if (!b) return b.error();
    bundle = *b;
  }
  return chat_->SendMessage(from, msg, id, t ? *t : Now(), std::move(extra), bundle);
}

Result<tessera::libsignal::PreKeyBundle> GatewayRig::NextBundle() {
  if (nextBundle_ >= bundles_.size()) return Error::New("no prekey bundle of the gateway left (raise bundles)");
  // The index only moves forward, so no bundle is handed out twice, as its prekey is meant for one
  // use.
  return bundles_[nextBundle_++];
}

Error GatewayRig::SendText(fakewa::PeerDevice& from, const std::string& text, const std::string& id,
                           std::optional<int64_t> t, tessera::binary::Attrs extra) {
  tessera::proto::Message m;
  m.set_conversation(text);
  return SendMessage(from, m, id, t, std::move(extra));
}

Result<std::vector<GatewayRig::InboxRow>> GatewayRig::Inbox() {
  auto rows = db_->Query(
      "SELECT DATE_FORMAT(tgl_entri, '%Y/%m/%d %H:%i:%s'), userserver, pengirim, pesan, kode "
      "FROM pesanterimacentergt ORDER BY idpesanterima");
  if (!rows) return rows.error();
  std::vector<InboxRow> out;
  for (const auto& r : rows->rows) {
    // NULL and missing columns become "<NULL>", so a test can tell them from an empty string.
    auto v = [&](size_t i) { return r.size() > i && r[i] ? *r[i] : std::string("<NULL>"); };
    out.push_back(InboxRow{v(0), v(1), v(2), v(3), v(4)});
  }
  return out;
}

Result<std::shared_ptr<DB>> GatewayRig::LockInbox() {
  // A pool of one keeps the connection that took the lock.
  auto locker = DB::Open(mariadb_->DsnFor(database_), DBOptions{.maxOpen = 1, .maxIdle = 1});
  if (!locker) return locker.error();
  // The lock belongs to the connection, so it lasts while the caller keeps the returned handle.
  // Meanwhile other connections wait to read or write the table, and that includes Inbox() on this
  // rig.
  TRY((*locker)->Exec("LOCK TABLES pesanterimacentergt WRITE"));
  return *locker;
}

std::vector<GatewayRig::InboxRow> GatewayRig::WaitInbox(size_t n, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto rows = Inbox();
    if (rows.ok() && rows->size() >= n) return *rows;
    // On timeout the rows found so far are returned, or none if the last query failed, so the
    // caller must check the size. Failed queries before that are simply tried again.
    if (std::chrono::steady_clock::now() >= until) return rows.ok() ? *rows : std::vector<InboxRow>{};
    std::this_thread::sleep_for(20ms);
  }
}

Result<int64_t> GatewayRig::AddOutbox(const std::string& untukUser, const std::string& isi, const std::string& waktu,
                                      const std::string& terminal) {
  // An empty terminal means the configured one; an empty waktu below means the database's own
  // clock.
  const std::string user = terminal.empty() ? opts_.userTerminal : terminal;
  Error e = waktu.empty()
                ? db_->Exec("INSERT INTO pesankirimcenterGT (WaktuKirim, userserver, untukuser, isi) "
                            "VALUES (NOW(), ?, ?, ?)",
                            {user, untukUser, isi})
                : db_->Exec("INSERT INTO pesankirimcenterGT (WaktuKirim, userserver, untukuser, isi) "
                            "VALUES (?, ?, ?, ?)",
                            {waktu, user, untukUser, isi});
  if (e) return e;
  // The id of the newest row with exactly these values.
  auto rows = db_->Query(
      "SELECT MAX(idpesankirim) FROM pesankirimcenterGT WHERE userserver=? AND untukuser=? AND isi=?",
      {user, untukUser, isi});
  if (!rows) return rows.error();
  // MAX over no matching rows still gives one row, holding NULL, so the cell is checked as well as
  // the row count.
  if (rows->rows.empty() || !rows->rows[0][0]) return Error::New("inserted outbox row not found");
  return std::stoll(*rows->rows[0][0]);
}

Error GatewayRig::AddOutboxBulk(const std::vector<std::pair<std::string, std::string>>& toAndText) {
  constexpr size_t kChunk = 500;
  // Sends many rows per statement while keeping each statement bounded: 1200 pairs go as 500, 500
  // and 200. An empty list runs nothing, and the first failing chunk ends the loop.
  for (size_t at = 0; at < toAndText.size(); at += kChunk) {
    size_t end = std::min(toAndText.size(), at + kChunk);
    std::string sql = "INSERT INTO pesankirimcenterGT (WaktuKirim, userserver, untukuser, isi) VALUES ";
    std::vector<std::string> args;
    for (size_t i = at; i < end; ++i) {
      sql += i == at ? "(NOW(), ?, ?, ?)" : ", (NOW(), ?, ?, ?)";
      // The three values must follow the order of the placeholders: terminal, recipient, text.
      args.push_back(opts_.userTerminal);
      args.push_back(toAndText[i].first);
      args.push_back(toAndText[i].second);
    }
    TRY(db_->Exec(sql, args));
  }
  return {};
}

Result<std::vector<int64_t>> GatewayRig::OutboxIDs() {
  auto rows = db_->Query("SELECT idpesankirim FROM pesankirimcenterGT ORDER BY idpesankirim");
  if (!rows) return rows.error();
  std::vector<int64_t> out;
  for (const auto& r : rows->rows) out.push_back(r[0] ? std::stoll(*r[0]) : -1);
  return out;
}

bool GatewayRig::WaitOutboxCount(size_t n, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto ids = OutboxIDs();
    // The count must match exactly, so 0 waits for an empty table. A count that holds only between
    // two polls, 20 ms apart, goes unnoticed.
    if (ids.ok() && ids->size() == n) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace lintas::testing
