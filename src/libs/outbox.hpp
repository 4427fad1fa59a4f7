#pragma once
// The outbox dispatcher: every 200 ms, today's outbox rows for this terminal
// are read; each new row is sent as a text to its number and deleted once
// the server has accepted it.
//
// The poller itself sends the rows it read, in idpesankirim order, without
// waiting for each acknowledgement: a send returns once its message is
// written, and its result comes later to a callback. So rows to one number
// leave in the order of their ids, and a slow link costs one round trip for
// a whole backlog rather than one per row. At most maxPending rows are
// between their send and their deletion at once; the poller waits for room
// beyond that.
//
// A sent row is deleted by one deleter thread: the rows acknowledged within
// 10 ms of one another (or while its last statement ran) are deleted
// together by one statement, so a row stays acknowledged but undeleted for
// no longer than that and a statement or two (a crash in that window sends
// it again after the restart, as for any row sent but not deleted).
//
// The outbox is read again only once every row of the last read has been
// handed to the client.
//
// With a record store, every row gets its message id before it is sent: the
// id of a new row is recorded in the device store's transaction that holds
// the encryption of its text (the rows of one poll share it), so it is
// durable before the text leaves, and a row sent again after a restart
// reuses its id, so that the phone shows it once. A row whose id could not
// be recorded is not sent; it is taken up again at the next poll. The acknowledgement of a row is recorded
// before its DELETE; a row found acknowledged at the next start is deleted
// without being sent again. Records of rows that are no longer read (deleted,
// or of an earlier day) are dropped.
//
// A row is taken on once per run: its id stays in the in-flight set from the
// moment it is queued until its row is deleted. A row whose destination is
// bad, whose number has no WhatsApp, or whose send was written and then
// failed (refused, not acknowledged) therefore stays in the table and is not
// tried again in this run; a send that failed only because the client was
// not connected is handed back and taken up again once it is. A send that
// failed otherwise with nothing written (a device-list query that timed out,
// a record or commit that failed) is handed back too, and tried again at a
// later poll on a growing delay (OutboxRetry); the console tells once per
// row.
//
// The IRS server's ids may start again (a reset AUTO_INCREMENT, an emptied
// table, a restored backup): a row is known by its id and its content (time,
// number and a digest of the text, see OutboxRowKey). A record or a
// finished in-flight entry of an earlier row with the same id does not stand
// for a new row: that row gets an id of its own and is sent.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database/db.hpp"
#include "libs/outbox_retry.hpp"
#include "libs/outgoing_text.hpp"
#include "libs/send_pace.hpp"
#include "tessera/util/queue.hpp"
#include "models/pesan_kirim.hpp"
#include "tessera/store/store.hpp"
#include "tessera/util/context.hpp"
#include "tessera/util/error.hpp"

namespace lintas {

struct OutboxLink {
  // Whether the WhatsApp client is connected now.
  std::function<bool()> connected;
  // Sends text to the phone number (international form, digits only);
  // returns once it is written (no error) or has failed before that (why),
  // and calls done exactly once with the result, on another thread, with
  // the server's acceptance or the error.
  // messageID is the id the message is sent under.
  std::function<tessera::Error(const std::string& number, const std::string& text, const std::string& messageID,
                               std::function<void(tessera::Error)> done)>
      send;
  // Whether err means the send failed before anything was written because
  // the client was not connected.
  std::function<bool(const tessera::Error& err)> notConnected;
  // A new message id.
  std::function<std::string()> newMessageID;
  // Where the ids given to rows and their acknowledgements are recorded;
  // none: a row sent again after a restart gets a new id.
  std::function<std::shared_ptr<tessera::store::OutboxRecordStore>()> records;
  // Sends the rows of a poll together (see SendTextsFn): the record of each
  // new row's id commits with the encryption of its text. Null: each row
  // goes through send, its record committed on its own just before.
  SendTextsFn sendTexts;
  // Whether err, of a send that wrote nothing, means the row cannot be sent
  // as it stands (its number has no WhatsApp): it waits for the operator
  // instead of being tried again. Null: no error means that.
  std::function<bool(const tessera::Error& err)> cannotSucceed;
};

// What tells a row from an earlier row with the same id: its time, its
// number and the SHA-256 of its text.
std::string OutboxRowKey(const PesanKirim& row);

struct OutboxOptions {
  std::chrono::milliseconds interval{200};
  // Rows sent and not yet deleted (waiting for their acknowledgement or for
  // their DELETE) at most.
  size_t maxPending = 1024;
  size_t maxDeleteBatch = 200;  // ids in one DELETE
  // How long the deleter waits for more acked rows to join a DELETE. A crash
  // in this window sends those rows again after the restart.
  std::chrono::milliseconds deleteLinger{10};
  // Delays before a row whose send wrote nothing is tried again.
  OutboxRetry::Options retry{};
  // Texts per second at most, in row order (LINTAS_SEND_RATE); 0: no pace.
  double sendRate = 0;
};

class Outbox {
 public:
  Outbox(std::shared_ptr<DB> db, std::string userTerminal, OutboxLink link, OutboxOptions opts = {});
  ~Outbox();  // Stop()
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Starts the poller and returns at once.
  void Start();
  // Stops the poller and waits for it; sends already written end first
  // (acknowledged, failed or timed out), and every row acknowledged is
  // deleted before it returns. Idempotent.
  void Stop();
  // Tells the poller to end and send nothing more, without waiting (safe on
  // any thread).
  void RequestStop();

  // One poll: reads the outbox and sends the rows not yet taken on, in id
  // order. Exposed for tests; the poller calls it.
  void PollOnce();
  size_t InFlight() const;
  // Rows waiting to be tried again after a send that wrote nothing.
  size_t RetriesWaiting() const { return retry_.Size(); }

 private:
  void loop();
  // Sends rows (each reserved and in flight) together; false when the client
  // was not connected (those rows are handed back and the rest of this poll
  // waits for the next one) or the outbox stops (nothing is sent). fresh: the
  // records still to be written, by row.
  bool sendRows(const std::vector<PesanKirim>& rows, const std::unordered_map<int64_t, std::string>& ids,
                const std::unordered_map<int64_t, tessera::store::OutboxRecordInput>& fresh);
  // The record of a new row, written in the transaction tx of its send.
  tessera::Error recordRow(const std::shared_ptr<tessera::store::OutboxRecordStore>& store,
                           const tessera::store::OutboxRecordInput& rec, const tessera::Context& tx);
  std::vector<tessera::Error> sendTexts(std::vector<OutgoingText> texts);
  // With a send rate: the texts one by one, each at its turn; returned(k,
  // e) tells what the client returned for text k. Rows not sent because
  // the outbox stops or the client is not connected are handed back for a
  // later poll. False when the client was not connected.
  bool sendPaced(std::vector<OutgoingText> texts, const std::vector<int64_t>& ids,
                 const std::function<void(size_t, const tessera::Error&)>& returned);
  // The end of a row's send; notWritten: nothing of it was written;
  // freshRecord: the record of its id was written with it.
  void sent(int64_t id, const tessera::Error& err, bool notWritten, bool freshRecord);
  // Waits for room for one more pending row; false when stopping.
  bool reserve();
  void unreserve();
  // Takes id out of flight; sent marks it deleted (see done_).
  void finish(int64_t id, bool sent);
  void deleteLoop();
  void deleteRows(const std::vector<int64_t>& ids);
  tessera::Result<std::vector<PesanKirim>> readRows();
  // The record store, its records loaded at its first use; null without one.
  // An error when its records cannot be read.
  tessera::Result<std::shared_ptr<tessera::store::OutboxRecordStore>> recordStore();
  // Gives every row of rows its message id (recorded ones keep theirs, new
  // ones get a record to write with their send, in fresh), drops the records
  // of rows no longer read now and then, and takes the rows acknowledged
  // before out of rows (they are deleted); false when the records cannot be
  // read or the outbox stops.
  bool assignIDs(const std::vector<PesanKirim>& read, std::vector<PesanKirim>& rows,
                 const std::unordered_map<int64_t, std::string>& keys,
                 std::unordered_map<int64_t, std::string>& ids,
                 std::unordered_map<int64_t, tessera::store::OutboxRecordInput>& fresh);
  // Takes room for one more pending row if there is some now.
  bool tryReserve();
  // Marks a row taken on whose send ended without deleting it (bad
  // destination, refused, DELETE failed): it stays in flight for this run
  // unless another row comes under its id.
  void park(int64_t id);

  std::shared_ptr<DB> db_;
  const std::string userTerminal_;
  const OutboxLink link_;
  const OutboxOptions opts_;

  mutable std::mutex mu_;  // guards the fields below; never held across I/O
  std::unordered_map<int64_t, std::string> inFlight_;  // id -> the row's key
  std::unordered_set<int64_t> parked_;                 // of inFlight_, see park
  std::unordered_set<int64_t> unrecorded_;  // in flight, their record failed: handed back
  // A poll whose read began before a row was deleted may still list it.
  // Deleted ids are kept with the number of the last poll begun at the time
  // of deletion; later polls see the table without them and forget them.
  std::unordered_map<int64_t, uint64_t> done_;
  // The records as stored (loaded once, then kept in step with every write).
  std::map<int64_t, tessera::store::OutboxRecord> records_;
  bool recordsLoaded_ = false;
  uint64_t pollGen_ = 0;
  size_t pending_ = 0;   // rows sent and not yet deleted or failed
  size_t sending_ = 0;   // sends whose result has not come yet
  std::condition_variable pendingCv_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  tessera::Context ctx_;
  tessera::Context::CancelFunc cancel_;
  std::thread poller_;
  std::set<int64_t> reportedNull_;  // poller thread only
  OutboxRetry retry_;
  tessera::BoundedQueue<int64_t> deletes_;  // acked rows waiting for their DELETE (at most maxPending)
  std::thread deleter_;
  std::unique_ptr<SendPace> pace_;  // with a send rate; poller thread only
};

}  // namespace lintas
