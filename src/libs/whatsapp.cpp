#include "libs/whatsapp.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <thread>

#include "libs/console.hpp"
#include "libs/gateway_stats.hpp"
#include "libs/journal_logger.hpp"
#include "libs/qr.hpp"
#include "libs/whatsapp_refusal.hpp"
#include "libs/whatsapp_stop.hpp"
#include "tessera/pair.hpp"
#include "tessera/store/clientpayload.hpp"
#include "tessera/store/sqlstore/postgres_database.hpp"
#include "tessera/util/log/log.hpp"

namespace lintas {

using tessera::Context;
using tessera::Duration;
using tessera::Error;
using tessera::Result;
using namespace std::chrono_literals;

namespace {

// How often the wait for the scan looks for news.
constexpr Duration kPairPoll = 200ms;
// Pause before a new attempt when the last one ended without showing a code
// (a refused connection would otherwise be retried in a tight loop).
constexpr Duration kRetryPause = 5s;

// The first code of the channel, or none when it closed without one (or a
// stop was requested meanwhile).
void readFirstCode(WhatsappSession& s) {
  for (;;) {
    if (s.tick) s.tick();
    auto item = s.qr->PopFor(kPairPoll);
    if (!item) {
      if (s.qr->Closed() && s.qr->Size() == 0) return;
      if (s.stop && s.stop->load()) return;
      continue;
    }
    PrintDiag("evt:  " + item->Event);
    if (item->Event == tessera::QRChannelEventCode) {
      s.code = item->Code;
      s.codeTimeout = item->Timeout;
      return;
    }
    PrintOut("Login event: " + item->Event);
  }
}

bool hasIdentity(const WhatsappSession& s) { return s.client && s.client->Store->ID.has_value(); }

// Sleeps d in small steps; false when stop was set meanwhile.
bool pause(Duration d, const std::atomic<bool>& stop) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (stop.load()) return false;
    std::this_thread::sleep_for(std::min<Duration>(kPairPoll, until - std::chrono::steady_clock::now()));
  }
  return !stop.load();
}

enum class PairWait { Paired, Expired, Failed, Stopped };

// Waits while the shown code is valid. The channel tells how the pairing
// went; the store's identity is read only after the channel said "success",
// which the pairing task sends after it saved the identity and sent its
// confirmation, so the read does not race the write.
PairWait waitForScan(WhatsappSession& s, const std::atomic<bool>& stop, std::string& what) {
  auto deadline = std::chrono::steady_clock::now() + s.codeTimeout;
  for (;;) {
    if (stop.load()) return PairWait::Stopped;
    if (s.tick) s.tick();
    auto item = s.qr->PopFor(kPairPoll);
    if (item) {
      if (item->Event == "success") return hasIdentity(s) ? PairWait::Paired : PairWait::Failed;
      if (item->Event == tessera::QRChannelEventCode || item->Event == "err-scanned-without-multidevice") {
        if (item->Event != tessera::QRChannelEventCode) PrintOut("Login event: " + item->Event);
        continue;  // later codes are not shown; the shown one stays up
      }
      what = item->Event;
      if (item->Error) what += ": " + item->Error.Message();
      return PairWait::Failed;
    }
    if (s.qr->Closed() && s.qr->Size() == 0) {
      what = "channel closed";
      return PairWait::Failed;
    }
    if (std::chrono::steady_clock::now() >= deadline) return PairWait::Expired;
  }
}

// Ends the current QR login: the channel is cancelled and read to its end
// (the channel disconnects the client before it closes). True when a scan
// that raced the expiry paired the device after all.
bool endQRLogin(WhatsappSession& s) {
  bool paired = false;
  if (s.cancelQR) s.cancelQR();
  if (s.qr) {
    while (auto item = s.qr->PopFor(5s)) {
      if (item->Event == "success") paired = true;
    }
  }
  s.qr.reset();
  s.cancelQR = nullptr;
  return paired && hasIdentity(s);
}

// The dial and the handshake can take up to half a minute on a bad link.
void announceDial() { PrintLog("Menghubungkan ke server WhatsApp (paling lama 30 detik)..."); }

void showCode(const std::string& code) {
  auto drawing = RenderQR(code);
  if (!drawing.ok()) {
    PrintLog("Gagal membuat QR code: " + drawing.error().Message());
    return;
  }
  std::fwrite(drawing->data(), 1, drawing->size(), stdout);
  std::fflush(stdout);
  ShowQRImage(code);
}

Result<std::array<uint8_t, 32>> parseHexKey(const std::string& hex) {
  std::array<uint8_t, 32> key{};
  if (hex.size() != 64) return Error::New("TESSERA_NOISE_ROOT_KEY must be 64 hex digits");
  for (size_t i = 0; i < 32; ++i) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error::New("TESSERA_NOISE_ROOT_KEY must be 64 hex digits");
    key[i] = uint8_t(hi << 4 | lo);
  }
  return key;
}

}  // namespace

void ShowQRImage(const std::string& code) {
  GatewayStats::Get().SetWhatsApp(WaState::WaitingForScan);
  if (Error e = SaveQRPNG(kQRImageFile, code)) PrintLog("Gagal menulis qr.png: " + e.Message());
}

void AnnounceOS() { tessera::store::SetOSInfo("lintas", tessera::store::WAVersionContainer{{0, 1, 0}}); }

void OnRefusal(const tessera::events::EventPtr& evt) {
  if (!evt) return;
  if (ServiceMode() && tessera::events::As<tessera::events::StreamReplaced>(evt)) {
    // At a terminal the operator sees the handler's line and decides; a
    // service would sit idle and "active" without a connection for ever.
    PrintLogAt(Priority::Error,
               "Sesi WhatsApp ini sekarang dipakai salinan Lintas lain dengan wa.db yang sama: hentikan salinan "
               "yang lain (atau tautkan ulang yang ini), lalu jalankan lagi; Lintas berhenti");
    RequestShutdown(kExitNeedsOperator);
    return;
  }
  RefusalNotice n = NoticeFor(*evt, std::chrono::system_clock::now());
  if (!n.line.empty()) PrintLog(n.line);
  if (n.exitStatus != 0) RequestShutdown(n.exitStatus);
}

Error ApplyTestSeam(tessera::Client& client) {
  if (const char* url = std::getenv("TESSERA_WS_URL"); url && *url) client.WebSocketURL = url;
  if (const char* key = std::getenv("TESSERA_NOISE_ROOT_KEY"); key && *key) {
    auto k = parseHexKey(key);
    if (!k.ok()) return k.error();
    client.ServerRootKey = *k;
  }
  return {};
}

Result<std::shared_ptr<tessera::store::sqlstore::Container>> OpenDeviceStore(const std::string& deviceStore,
                                                                            tessera::log::LoggerPtr log) {
  if (deviceStore.empty()) {
    return tessera::store::sqlstore::Container::New(Context::Background(), "sqlite3", kDeviceStoreAddress, log);
  }
  PrintDiag("devicestore:  " + tessera::store::sqlstore::MaskPassword(deviceStore));
  if (deviceStore.rfind("postgres://", 0) != 0 && deviceStore.rfind("postgresql://", 0) != 0)
    return Error::New("LINTAS_DEVICE_STORE must be a PostgreSQL URI (postgres://user:password@host:port/database)");
  return tessera::store::sqlstore::Container::New(Context::Background(), "postgres", deviceStore, log);
}

Error NewWhatsappClient(WhatsappSession& s, const WhatsappHooks& hooks) {
  AnnounceOS();
  if (!s.waVersion.empty()) {
    auto v = tessera::store::ParseWAVersion(s.waVersion);
    if (!v.ok()) return Error::Wrap("LINTAS_WA_VERSION", v.error());
    tessera::store::SetWAVersion(*v);
  }
  s.code.clear();
  s.codeTimeout = {};
  if (!s.client) {
    const std::string level = s.logLevel.empty() ? "ERROR" : s.logLevel;
    auto dbLog = ConsoleLogger("Database", level);
    auto clientLog = ConsoleLogger("Client", level);
    auto container = OpenDeviceStore(s.deviceStore, dbLog);
    if (!container.ok()) return container.error();
    s.container = *container;
    auto device = s.container->GetFirstDevice(Context::Background());
    if (!device.ok()) return device.error();
    s.client = tessera::NewClient(*device, clientLog);
    TRY(ApplyTestSeam(*s.client));
    s.client->AddEventHandler(OnRefusal);
    // The server delivers what waited for this device right after the
    // login: the handler must be there before the first connection.
    if (hooks.registerHandler) {
      hooks.registerHandler(*s.client, [] {
        PrintLog("Login Hilang, Silahkan restart Addon");
        // Nothing here can link the device again; the next start shows a QR
        // code once what is queued is written.
        RequestShutdown(kExitLoggedOut);
      });
    }
  }
  if (s.client->IsConnected()) s.client->Disconnect();

  // Read before connecting: nothing else touches the device yet.
  const auto& id = s.client->Store->ID;
  PrintDiag(id ? fmt::format("{}", static_cast<const void*>(&*id)) : std::string("0x0"));
  s.hadIdentity = id.has_value();

  if (!id && !s.client->IsLoggedIn()) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto ch = tessera::GetQRChannel(s.client.get(), ctx);
    if (!ch.ok()) {
      cancel();
      return ch.error();
    }
    s.qr = *ch;
    s.cancelQR = cancel;
    announceDial();
    TRY(s.client->Connect());
    readFirstCode(s);
    if (!s.code.empty()) return {};
  } else {
    announceDial();
    TRY(s.client->Connect());
  }
  PrintDiag("Client connected");
  return {};
}

void StopWhatsapp(WhatsappSession& s) {
  if (s.cancelQR) s.cancelQR();
  s.cancelQR = nullptr;
  if (s.client && s.client->IsConnected()) s.client->Disconnect();
  s.client.reset();
  s.qr.reset();
  if (s.container) s.container->Close();
  s.container.reset();
}

Result<StartOutcome> StartWhatsapp(WhatsappSession& s, const WhatsappHooks& hooks, const std::atomic<bool>& stop) {
  s.stop = &stop;
  TRY(NewWhatsappClient(s, hooks));
  PrintLog("Menjalankan Client...");
  PrintDiag(std::string("Store ID:  ") + (s.hadIdentity ? "false" : "true"));

  if (!s.qr) {
    PrintLog("Login Ditemukan");
    PrintLog("Berhasil Menjalankan WhatsApp");
  } else {
    // Until linked: show the first code of each attempt; when it runs out
    // or the attempt fails, start a new one on a fresh connection.
    for (bool first = true;; first = false) {
      bool hadCode = !s.code.empty();
      if (hadCode) {
        if (first) PrintLog("Login tidak ditemukan");
        showCode(s.code);
        PrintLog("Scan QR Code Untuk Login");
        std::string what;
        PairWait w = waitForScan(s, stop, what);
        if (w == PairWait::Paired) {
          endQRLogin(s);
          break;
        }
        if (w == PairWait::Stopped) {
          endQRLogin(s);
          return StartOutcome::Stopped;
        }
        if (w == PairWait::Expired) PrintLog("QR code kedaluwarsa, membuat QR code baru");
        else PrintLog("Login gagal (" + what + "), membuat QR code baru");
      } else {
        if (stop.load()) {
          endQRLogin(s);
          return StartOutcome::Stopped;
        }
        PrintLog("Login gagal: server tidak memberi QR code, mencoba lagi");
      }
      // A scan that raced the expiry may still have linked the device.
      if (endQRLogin(s)) break;
      if (!hadCode && !pause(kRetryPause, stop)) return StartOutcome::Stopped;
      if (stop.load()) return StartOutcome::Stopped;
      TRY(NewWhatsappClient(s));
      if (!s.qr) break;  // cannot happen without an identity, but never loop on one
    }
    RemoveQRImage(kQRImageFile);
    PrintLog("Login Berhasil");
    PrintLog("Berhasil Menjalankan WhatsApp");
  }
  if (hooks.startDispatcher) hooks.startDispatcher(*s.client);
  return StartOutcome::Ready;
}

}  // namespace lintas
