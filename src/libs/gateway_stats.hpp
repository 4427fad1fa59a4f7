#pragma once
// What the operator's `status` shows: the day's counts, the state of the
// WhatsApp connection and of the IRS database, and the last error. One
// process-wide object, written by the gateway's workers and read by the
// prompt and the SIGUSR1 watcher; every call takes one short lock and never
// blocks on I/O, so it may be called from the client's tasks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "tessera/util/error.hpp"

namespace lintas {

using StatsClock = std::chrono::system_clock;

// The day's counts. A new local day starts from zero.
struct DayCounts {
  uint64_t inboxStored = 0;      // inbound messages written to the IRS inbox
  uint64_t inboxFailed = 0;      // inbound messages answered "Gagal mengirim pesan"
  uint64_t repliesSent = 0;      // automatic replies (and failure replies) accepted by the server
  uint64_t repliesFailed = 0;    // replies that could not be sent
  uint64_t outboxSent = 0;       // outbox rows accepted by the server
  uint64_t outboxFailed = 0;     // outbox rows whose send failed
  uint64_t outboxUndeleted = 0;  // outbox rows sent but not deleted
  uint64_t outboxReadFailed = 0; // polls that could not read the outbox
  bool operator==(const DayCounts&) const = default;
};

enum class WaState {
  NotStarted,      // the WhatsApp side was not started (settings or database failed)
  Connecting,      // started, not yet logged in
  WaitingForScan,  // a QR code is shown
  Connected,
  Reconnecting,
  LoggedOut,
};

// Everything the status block shows, taken at one moment.
struct StatusSnapshot {
  StatsClock::time_point now{};
  std::string version;
  WaState wa = WaState::NotStarted;
  StatsClock::time_point waSince{};
  std::string account;   // linked number, empty when none
  std::string pushName;  // empty when not known
  // IRS database: whether the last contact worked, when, and the last error.
  std::optional<bool> irsReachable;  // unknown before the first contact
  StatsClock::time_point irsCheckedAt{};
  std::string irsError;
  StatsClock::time_point irsErrorAt{};
  std::string deviceStore;  // where the device store is, password masked
  DayCounts today;
  int64_t outboxInFlight = -1;  // outbox rows between send and deletion; -1: no dispatcher
  int64_t inboxQueued = 0;      // inbound rows waiting to be written
  int64_t sendsAwaitingAck = -1;  // -1: no client
  int64_t outboxWaitingTurn = -1;  // rows held back by the send rate; -1: no send rate
  std::string lastError;
  StatsClock::time_point lastErrorAt{};
};

class GatewayStats {
 public:
  static GatewayStats& Get();

  // ---- counters (one call per event) --------------------------------------
  void InboxStored();
  void InboxFailed(const tessera::Error& e);
  void ReplyDone(const tessera::Error& e);
  void OutboxSent();
  void OutboxFailed(const tessera::Error& e);
  void OutboxUndeleted();
  // The outcome of one read of the outbox: also tells whether the IRS
  // database answers.
  void OutboxRead(const tessera::Error& e);
  // Rows between their send and their deletion (+1 / -1), and inbound rows
  // queued for the database writer (+n / -n).
  void OutboxPending(int64_t delta);
  void InboxQueued(int64_t delta);
  // Outbox rows read and waiting for their turn under the send rate.
  void OutboxWaitingTurn(int64_t n);

  // ---- states -------------------------------------------------------------
  // The result of contacting the IRS database (start-up ping).
  void IrsContact(const tessera::Error& e);
  void SetWhatsApp(WaState s);
  // A connection's loss is kept apart from the state it interrupts: the
  // reconnect time counts from the first loss after the last connect.
  void Disconnected();
  // Records an error shown elsewhere on the console, with its time.
  void RecordError(const std::string& what);
  void SetDeviceStore(std::string shown);
  // Live values read at snapshot time (linked number, push name, sends in
  // flight). Must be quick; clear it (nullptr) before what it reads goes
  // away: that waits for a snapshot reading it.
  struct Live {
    std::string account, pushName;
    int64_t sendsAwaitingAck = -1;
    bool connected = false;  // connected and logged in now
  };
  void SetLiveSource(std::function<Live()> source);

  StatusSnapshot Snapshot();

  // ---- liveness (the service manager's watchdog) ---------------------------
  // What of the gateway's own workers has had work and made no progress
  // for longer than its bound: the outbox poller, which reads the outbox
  // several times a second while WhatsApp is connected, and the inbox
  // writer, while rows wait for it. Empty when neither is stuck. Measured
  // on the monotonic clock: a wall clock set forward is no stall.
  std::string Stalled(std::chrono::steady_clock::duration outboxBound, std::chrono::steady_clock::duration inboxBound);
  // For tests: back to the state at program start.
  void Reset();

 private:
  void rollDay(StatsClock::time_point now);  // under mu_
  // Held while the live source runs and while it is replaced, never
  // together with mu_: the source reads the client, whose tasks call in here.
  std::mutex liveMu_;
  void errorLocked(const std::string& what, StatsClock::time_point now);

  std::mutex mu_;
  DayCounts today_;
  int dayKey_ = -1;  // local year * 1000 + day of year of today_
  WaState wa_ = WaState::NotStarted;
  StatsClock::time_point waSince_{};
  std::optional<bool> irsReachable_;
  StatsClock::time_point irsCheckedAt_{}, irsErrorAt_{};
  std::string irsError_;
  std::string deviceStore_;
  int64_t outboxPending_ = 0, inboxQueued_ = 0;
  int64_t outboxWaitingTurn_ = -1;
  bool outboxStarted_ = false;
  std::string lastError_;
  StatsClock::time_point lastErrorAt_{};
  std::function<Live()> live_;  // guarded by liveMu_
  // Liveness, under mu_: the last read of the outbox, the last time the
  // inbox writer took rows off its queue (or the queue became non-empty),
  // and since when WhatsApp is connected.
  std::optional<std::chrono::steady_clock::time_point> outboxReadAt_;
  std::chrono::steady_clock::time_point inboxProgressAt_{}, connectedAt_{};
};

// The status block, one line per item, each ending with a line feed. No
// value in it is a secret: the device store address comes masked.
std::string FormatStatus(const StatusSnapshot& s);

// The gateway's version, as the first status line shows it.
inline constexpr char kLintasVersion[] = "1.4";

}  // namespace lintas
