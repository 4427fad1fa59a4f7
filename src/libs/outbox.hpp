#pragma once
// The outbox dispatcher: every 200 ms, today's outbox rows for this terminal
// are read; each new row is sent as a text to its number on a small pool of
// workers and deleted once the server has accepted it.
//
// A sent row is deleted by one deleter thread: the rows acknowledged within
// 10 ms of one another (or while its last statement ran) are deleted
// together by one statement, so a row stays acknowledged but undeleted for
// no longer than that and a statement or two (a crash in that window sends
// it again after the restart, as for any row sent but not deleted).
//
// While the workers still have rows queued the poller does not read the
// outbox again: every row it would find is already queued or in flight,
// and new rows would wait behind the queued ones anyway.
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
#include <vector>

#include "database/db.hpp"
#include "libs/worker_pool.hpp"
#include "tessera/util/queue.hpp"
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
  size_t maxDeleteBatch = 200;  // ids in one DELETE
  // How long the deleter waits for more acked rows to join a DELETE. A crash
  // in this window sends those rows again after the restart.
  std::chrono::milliseconds deleteLinger{10};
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
  // running finish first, and every sent row is deleted before it returns.
  // Idempotent.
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
  void deleteLoop();
  void deleteRows(const std::vector<int64_t>& ids);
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
  tessera::BoundedQueue<int64_t> deletes_;  // sent rows waiting for their DELETE
  std::thread deleter_;
};

}  // namespace lintas
