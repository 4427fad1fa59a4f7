#pragma once
// The gateway's WhatsApp side: opens the device store, creates and connects
// the client, shows a QR code until the operator has linked the gateway to
// the phone, and hands the connected client to the inbound handler and the
// outbox dispatcher.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "tessera/client.hpp"
#include "tessera/qrchan.hpp"
#include "tessera/store/sqlstore/container.hpp"
#include "tessera/util/result.hpp"

namespace lintas {

// What the rest of the gateway plugs into the start.
struct WhatsappHooks {
  // Registers the inbound handler on the client, once, before its first
  // connection; onLoggedOut is its logged-out callback.
  std::function<void(tessera::Client& client, std::function<void()> onLoggedOut)> registerHandler;
  // Starts the outbox dispatcher.
  std::function<void(tessera::Client& client)> startDispatcher;
};

// The gateway's WhatsApp state: the store, the client and, while a QR login
// runs, its channel.
struct WhatsappSession {
  std::shared_ptr<tessera::store::sqlstore::Container> container;
  std::unique_ptr<tessera::Client> client;
  tessera::QRChannel qr;
  tessera::Context::CancelFunc cancelQR;
  // The code to show and how long it is valid; empty when none.
  std::string code;
  tessera::Duration codeTimeout{};
  // Whether the store held a linked identity when the client connected;
  // read then because a pairing task may write the identity afterwards.
  bool hadIdentity = false;
  // Set while StartWhatsapp runs: ends the wait for the first code.
  const std::atomic<bool>* stop = nullptr;
  // Where the device store lives: empty for the file wa.db, else a
  // PostgreSQL connection URI (the setting LINTAS_DEVICE_STORE).
  std::string deviceStore;
  // The lowest level of the client's and the store's log lines (the setting
  // LINTAS_LOG_LEVEL); empty: ERROR.
  std::string logLevel;
  // The WhatsApp Web version announced (LINTAS_WA_VERSION, already checked);
  // empty: the built-in one.
  std::string waVersion;
  // Called about every 200 ms on the main thread while start-up waits for a
  // code or a scan (the service manager's status and watchdog).
  std::function<void()> tick;
};

// How StartWhatsapp ended.
enum class StartOutcome { Ready, Stopped };

// The address of the device store, relative to the working directory.
inline constexpr char kDeviceStoreAddress[] = "file:wa.db?_foreign_keys=on";

// Opens the device store: the file wa.db when deviceStore is empty, else the
// PostgreSQL database of that URI, whose address is printed first with the
// password masked ("devicestore:  postgres://user:****@host/db"). A value
// that is not a "postgres://" or "postgresql://" URI is an error.
tessera::Result<std::shared_ptr<tessera::store::sqlstore::Container>> OpenDeviceStore(
    const std::string& deviceStore, tessera::log::LoggerPtr log);

// Also shows code as the image qr.png in the working directory, for a
// gateway without a terminal; removed once linked and at exit.
void ShowQRImage(const std::string& code);

// The operating system name and version announced to WhatsApp.
void AnnounceOS();

// Tells the operator of a refused login and asks for the end of the program
// when only the operator can mend it (registered on the client as it is
// created, so that the first connection's answer is seen too).
void OnRefusal(const tessera::events::EventPtr& evt);

// Opens the store (OpenDeviceStore) and creates the client when s has none,
// with the log level and client version of s, registering the handler of
// hooks on it before it ever connects; disconnects a connected client;
// prints the identity line; then either opens a QR channel, connects and
// takes the first code, or just connects. An error means the gateway must
// end.
tessera::Error NewWhatsappClient(WhatsappSession& s, const WhatsappHooks& hooks = {});

// The whole start. Returns Stopped when stop became true while waiting for
// the QR code to be scanned; an error means the gateway must end. After a
// logout (once the handler's lines are printed) the program is asked to end
// with kExitLoggedOut: the next start shows a new QR code.
tessera::Result<StartOutcome> StartWhatsapp(WhatsappSession& s, const WhatsappHooks& hooks,
                                            const std::atomic<bool>& stop);

// Shutdown: ends a QR login still running, disconnects and destroys the
// client and closes the store. Call it before main returns: a client left to
// the destructors of static objects would outlive what its tasks use.
void StopWhatsapp(WhatsappSession& s);

// The test seam: TESSERA_WS_URL replaces the chat server's address,
// and TESSERA_NOISE_ROOT_KEY (64 hex digits) the root key of its
// certificates.
// A malformed value is an error.
tessera::Error ApplyTestSeam(tessera::Client& client);

}  // namespace lintas
