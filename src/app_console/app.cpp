#include "app_console/app.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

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

// Settings and database; false when start-up must stop before WhatsApp.
bool openSettingsAndDatabase() {
  auto c = GetConfig();
  if (!c.ok()) {
    config = Config{};
    PrintLog("Gagal mengambil config");
    PrintLog(c.error().Message());
    return false;
  }
  config = *c;
  if (!ConnectDatabase(db, config)) {
    PrintLog("Koneksi Database Gagal, Periksa Config");
    return false;
  }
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

int waitforExit(int in) {
  PromptInput input(in, ShutdownFd());
  int status = 0;
  for (;;) {
    PrintPrompt("ketik exit untuk keluar: ");
    std::string line;
    PromptInput::Got got = input.Next(line);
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
