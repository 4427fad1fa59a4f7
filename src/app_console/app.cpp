#include "app_console/app.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app_console/service_notify.hpp"
#include "app_console/status.hpp"
#include "app_console/whatsapp_step.hpp"
#include "database/irs.hpp"
#include "libs/config.hpp"
#include "libs/console.hpp"
#include "libs/gateway_stats.hpp"
#include "libs/irs_connection.hpp"
#include "libs/media.hpp"
#include "libs/prompt_input.hpp"
#include "libs/whatsapp_stop.hpp"

namespace lintas {

std::shared_ptr<DB> db;
Config config;
std::string jalurharga;

namespace {

using namespace std::chrono_literals;

// Waits d, feeding the service manager; true when a shutdown was requested
// meanwhile.
bool waitOrStop(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    int ms = static_cast<int>(left.count());
    if (int tick = ServiceNotifier::Get().TickMs(); tick >= 0) ms = std::min(ms, tick);
    pollfd p{ShutdownFd(), POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return StopRequested().load();
    ServiceNotifier::Get().Tick();
  }
}

std::string envFile() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::string(".env") : (dir / ".env").string();
}

// As a service a failure only the operator can mend ends the program with
// a status the service manager does not restart on, after a line saying
// what to mend.
void needsOperator(const std::string& line) {
  PrintLogAt(Priority::Error, line);
  RequestShutdown(kExitNeedsOperator);
}

// Opens the database. As a service, a database that does not answer is
// asked again after 2 s, 4 s, ... up to every 60 s, until it answers or a
// stop is requested.
bool openDatabase() {
  tessera::Error e = OpenDatabase(db, config);
  for (auto delay = 2s; e && ServiceMode(); delay = std::min<std::chrono::seconds>(delay * 2, 60s)) {
    const DbFailure f = ClassifyDbFailure(e);
    if (f != DbFailure::Unreachable) {
      PrintLog("Koneksi Database Gagal, Periksa Config");
      if (f == DbFailure::Refused) {
        needsOperator("Database IRS menolak login atau nama database (" + e.Message() +
                      "): periksa LINTAS_USERNAME_IRS, LINTAS_PASSWORD_IRS dan LINTAS_NAMA_IRS di " + envFile() +
                      ", lalu jalankan lagi; Lintas berhenti");
      } else {
        needsOperator("Koneksi database IRS tidak bisa dibuat (" + e.Message() +
                      "): periksa LINTAS_ALAMAT_IRS, LINTAS_PORT_IRS, LINTAS_DB_TLS dan LINTAS_DB_TLS_CA di " +
                      envFile() + ", lalu jalankan lagi; Lintas berhenti");
      }
      return false;
    }
    PrintLogAt(Priority::Warning, fmt::format("Database IRS belum bisa dihubungi ({}); mencoba lagi dalam {} detik",
                                              e.Message(), delay.count()));
    if (waitOrStop(delay)) return false;
    if (db) {
      e = db->Ping();
      GatewayStats::Get().IrsContact(e);
    } else {
      e = OpenDatabase(db, config);
    }
  }
  if (e) {
    PrintLog("Koneksi Database Gagal, Periksa Config");
    return false;
  }
  return true;
}

// Settings and database; false when start-up must stop before WhatsApp.
bool openSettingsAndDatabase() {
  auto c = GetConfig();
  if (!c.ok()) {
    config = Config{};
    PrintLog("Gagal mengambil config");
    PrintLog(c.error().Message());
    if (ServiceMode()) needsOperator("Perbaiki " + envFile() + ", lalu jalankan lagi; Lintas berhenti");
    return false;
  }
  config = *c;
  if (!openDatabase()) return false;
  PrintLog("Koneksi Database Berhasil");
  auto jh = GetJalurHarga(*db);
  if (jh.ok()) {
    jalurharga = *jh;
  } else {
    jalurharga.clear();
    PrintLog("Gagal mengambil jalur harga");
  }
  return true;
}

// The first whitespace-separated word of a line.
std::string firstWord(const std::string& line) {
  const char* ws = " \t\r\n\v\f";
  size_t b = line.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = line.find_first_of(ws, b);
  return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

}  // namespace

void startApp() {
  (void)CleanMediaFolder();  // a failure here does not stop the gateway
  PrintLog(std::string("VERSI: ") + kLintasVersion);
  if (!openSettingsAndDatabase()) return;
  startWhatsapp();
}

int runService() {
  ServiceNotifier& n = ServiceNotifier::Get();
  for (;;) {
    pollfd p{ShutdownFd(), POLLIN, 0};
    int r = poll(&p, 1, n.TickMs());
    if (r > 0) break;
    if (r < 0 && errno != EINTR) {
      // Cannot happen with a valid descriptor; never spin on it.
      PrintLogAt(Priority::Error, "Gagal menunggu sinyal berhenti; Lintas berhenti");
      break;
    }
    n.Tick();
  }
  const int status = ShutdownStatus();
  shutdown(status);
  return status;
}

int waitforExit(int in) {
  PromptInput input(in, ShutdownFd());
  int status = 0;
  for (;;) {
    PrintPrompt("ketik exit untuk keluar: ");
    std::string line;
    PromptInput::Got got;
    while ((got = input.Next(line, ServiceNotifier::Get().TickMs())) == PromptInput::Got::Idle) {
      ServiceNotifier::Get().Tick();
    }
    if (got == PromptInput::Got::Woken) {
      // A logout, a refusal only the operator can mend, or a stop signal.
      PrintPrompt("\n");
      status = ShutdownStatus();
      break;
    }
    if (got == PromptInput::Got::End) {
      // No operator any more (input closed or unreadable): shut down as on
      // "exit" rather than prompt into the void.
      PrintPrompt("\n");
      PrintLog("Input konsol berakhir");
      break;
    }
    if (firstWord(line) == "exit") break;
    if (firstWord(line) == "status") printStatus();
  }
  shutdown(status);
  return status;
}

void shutdown(int status) {
  // A database that hangs (a lock held elsewhere) or a send that waits for
  // its acknowledgement must not keep the program from ending: after
  // kShutdownLimit it ends without waiting further. What was not finished
  // is safe as after a crash: messages not acknowledged are delivered again
  // and outbox rows keep their recorded ids.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&, status] {
    std::unique_lock<std::mutex> l(mu);
    if (cv.wait_for(l, kShutdownLimit, [&] { return done; })) return;
    PrintDiag("Shutdown is taking too long; what is left is taken up at the next start");
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  });
  {
    // Sends still waiting for the server's ack are waited for (up to the
    // limit): say so, rather than look hung.
    const StatusSnapshot snap = GatewayStats::Get().Snapshot();
    // An outbox row in flight is also a send awaiting its ack: the larger
    // count covers both without counting one twice.
    const int64_t waiting = std::max<int64_t>({snap.sendsAwaitingAck, snap.outboxInFlight, 0});
    std::string what = "berhenti";
    if (waiting > 0) {
      what = fmt::format("berhenti: menunggu {} kiriman yang sedang berjalan", waiting);
      PrintLog(fmt::format("Menunggu {} kiriman yang sedang berjalan selesai (paling lama {} detik)...", waiting,
                           kShutdownLimit.count()));
    }
    ServiceNotifier::Get().Stopping(what);
  }
  // Stop the tasks that use the database before closing it, so that none
  // runs a statement on a closed handle.
  stopWhatsapp();
  if (db) db->Close();
  PrintLog("WhatsApp Terhenti");
  {
    std::lock_guard<std::mutex> l(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
}

}  // namespace lintas
