#pragma once
// The outbox dispatcher: every 200 ms, today's outbox rows for this terminal
// are read; each new row is sent as a text to its number on a small pool of
// workers and deleted once the server has accepted it.
//
// A row is taken on once per run: its id stays in the in-flight set from the
// moment it is queued until its row is deleted. A row whose destination is
// bad or whose send was refused therefore stays in the table and is not
// tried again in this run; a send that failed only because the client was
// not connected is handed back and taken up again once it is.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "database/db.hpp"
#include "libs/worker_pool.hpp"
#include "models/pesan_kirim.hpp"
#include "tessera/util/context.hpp"
#include "tessera/util/error.hpp"

namespace lintas {

struct OutboxLink {
  // Whether the WhatsApp client is connected now.
  std::function<bool()> connected;
  // Sends text to the phone number (international form, digits only) and
  // waits for the server's acceptance.
  std::function<tessera::Error(const std::string& number, const std::string& text)> send;
  // Whether err means the send failed before anything was written because
  // the client was not connected.
  std::function<bool(const tessera::Error& err)> notConnected;
};

struct OutboxOptions {
  std::chrono::milliseconds interval{200};
  size_t workers = 4;
  size_t queueCapacity = 256;
};

class Outbox {
 public:
  Outbox(std::shared_ptr<DB> db, std::string userTerminal, OutboxLink link, OutboxOptions opts = {});
  ~Outbox();  // Stop()
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Starts the poller and returns at once.
  void Start();
  // Stops the poller and the workers and waits for them; sends already
  // running finish first. Idempotent.
  void Stop();
  // Tells the poller to end and queue nothing more, without waiting (safe
  // on any thread, also one the workers may be waiting for).
  void RequestStop();

  // One poll: reads the outbox and queues the rows not yet taken on.
  // Exposed for tests; the poller calls it.
  void PollOnce();
  size_t InFlight() const;

 private:
  void loop();
  void sendRow(const PesanKirim& row);
  // Takes id out of flight; sent marks it deleted (see done_).
  void finish(int64_t id, bool sent);
  tessera::Result<std::vector<PesanKirim>> readRows();

  std::shared_ptr<DB> db_;
  const std::string userTerminal_;
  const OutboxLink link_;
  const OutboxOptions opts_;
  WorkerPool pool_;

  mutable std::mutex mu_;  // guards the fields below; never held across I/O
  std::unordered_set<int64_t> inFlight_;
  // A poll whose read began before a row was deleted may still list it.
  // Deleted ids are kept with the number of the last poll begun at the time
  // of deletion; later polls see the table without them and forget them.
  std::unordered_map<int64_t, uint64_t> done_;
  uint64_t pollGen_ = 0;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  tessera::Context ctx_;
  tessera::Context::CancelFunc cancel_;
  std::thread poller_;
  std::set<int64_t> reportedNull_;  // poller thread only
};

}  // namespace lintas
