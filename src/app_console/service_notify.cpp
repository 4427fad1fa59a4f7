#include "app_console/service_notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>

#include <fmt/format.h>

#include "libs/console.hpp"
#include "libs/gateway_stats.hpp"
#include "libs/service_status.hpp"
#include "tessera/handlerqueue_watch.hpp"

namespace lintas {

using namespace std::chrono_literals;

namespace {

// The client's queue loop moves on after 5 minutes on a hung handler.
constexpr auto kHandlerBound = 6min;
// One poll waits at most for the database's connect and read time-outs
// (30 s + 60 s) and for room among sends, whose acks time out after 75 s.
constexpr auto kOutboxBound = 3min;
// A batch of rows waits at most for a statement's time-outs, and for the
// database to tell about rows whose INSERT broke off.
constexpr auto kInboxBound = 5min;

}  // namespace

ServiceNotifier& ServiceNotifier::Get() {
  static ServiceNotifier n;
  return n;
}

void ServiceNotifier::Init() {
  handlerBound_ = kHandlerBound;
  outboxBound_ = kOutboxBound;
  inboxBound_ = kInboxBound;
#ifdef LINTAS_STALL_BOUND_MS
  // A test build: a stuck worker shows within seconds, not minutes.
  handlerBound_ = outboxBound_ = inboxBound_ = std::chrono::milliseconds(LINTAS_STALL_BOUND_MS);
#endif
  const char* sock = std::getenv("NOTIFY_SOCKET");
  enabled_ = sock && *sock;
  if (!enabled_) return;
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    watchdog_ = std::chrono::microseconds(usec);
    // Twice per watchdog period, as systemd advises; at least once a second
    // for the state.
    interval_ = std::min<std::chrono::milliseconds>(
        1000ms, std::max<std::chrono::milliseconds>(
                    50ms, std::chrono::duration_cast<std::chrono::milliseconds>(watchdog_ / 2)));
  }
}

int ServiceNotifier::TickMs() const { return enabled_ ? static_cast<int>(interval_.count()) : -1; }

void ServiceNotifier::send(const std::string& message) {
  // A failed send is no reason to stop the gateway; systemd notices what
  // matters (no READY, no WATCHDOG) by itself.
  (void)sd_notify(0, message.c_str());
}

std::string ServiceNotifier::stuck() {
  std::string s = GatewayStats::Get().Stalled(outboxBound_, inboxBound_);
  if (client_) {
    auto d = tessera::HandlerQueueStalledFor(*client_);
    if (d > handlerBound_) {
      if (!s.empty()) s += ", ";
      s += fmt::format("antrean node WhatsApp tidak bergerak selama {} detik",
                       std::chrono::duration_cast<std::chrono::seconds>(d).count());
    }
  }
  return s;
}

void ServiceNotifier::Started() {
  if (!enabled_ || ready_) return;
  ready_ = true;
  lastStatus_ = ServiceStatusText(GatewayStats::Get().Snapshot());
  send("READY=1\nSTATUS=" + lastStatus_);
}

void ServiceNotifier::Tick() {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < nextTick_) return;
  nextTick_ = now + interval_;
  const StatusSnapshot snap = GatewayStats::Get().Snapshot();
  // A QR code waiting for its scan is as far as start-up goes by itself.
  if (!ready_ && snap.wa == WaState::WaitingForScan) Started();
  const std::string what = stuck();
  std::string status = ServiceStatusText(snap);
  if (!what.empty()) status = "macet: " + what + " · " + status;
  std::string msg;
  if (status != lastStatus_) msg = "STATUS=" + status;
  if (what.empty() && watchdog_.count() > 0) msg += msg.empty() ? "WATCHDOG=1" : "\nWATCHDOG=1";
  if (!msg.empty()) send(msg);
  lastStatus_ = status;
  if (what != lastStuck_ && !what.empty()) {
    PrintLogAt(Priority::Error, "Lintas macet: " + what + "; systemd menjalankannya ulang bila tetap begini");
  }
  lastStuck_ = what;
}

void ServiceNotifier::Stopping(const std::string& status) {
  if (!enabled_) return;
  lastStatus_ = status;
  send("STOPPING=1\nSTATUS=" + status);
}

}  // namespace lintas
