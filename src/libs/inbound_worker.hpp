#pragma once
// The inbound handler's own workers, so that the client's node handling
// never waits for the database or for a reply's acknowledgement:
//
//  - one reply sender sends the automatic replies and the failure replies
//    in the order they were queued, each without waiting for the previous
//    one's acknowledgement (so they leave in that order);
//  - one insert worker writes the accepted messages in arrival order; when
//    several are waiting it writes them with one multi-row INSERT.
//
// Both queues are bounded: when one is full, Submit waits (the client's
// node handling slows down instead of memory growing); nothing is dropped.
// A message's automatic reply is queued before its row, so a failure reply
// for the row always comes after it.
//
// Crash safety: a message's acknowledgement to the server (its Ack) is held
// until its outcome is safe: its row committed and its Stored record durable
// (the acknowledgements are released from the commit that carries it), or
// its failure reply sent; and until every reply of it has ended. Until then
// a copy delivered again joins the held acknowledgements (JoinInFlight).
// With a record store, each message is recorded Pending before its row is
// written (with the commit of its decryption when the client's hook did it,
// else in one transaction per batch) and Stored or Failed after: Failed at
// once, before its failure reply; Stored with a later commit
// (deferStored). A message found Pending after a restart is looked for in
// the inbox before it is written, so it never gets a second row. A message
// that cannot be recorded Pending gets no row and no acknowledgement: it
// comes again. No failure reply leaves without its Failed record stored:
// when that record cannot be written the message is neither answered nor
// acknowledged, and comes again.
//
// A row whose INSERT broke off with its connection is never answered as
// failed: that statement may go on inside MariaDB (waiting for a lock) and
// commit later. Before the row is looked for, the statement is ended on the
// server (KILL QUERY of its connection, then checked gone); only then does
// the look-up tell. The row waits, Pending and unacknowledged, until it is
// decided; a row once undecided that is then refused is not answered as
// failed either: it comes again.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/db.hpp"
#include "libs/outgoing_text.hpp"
#include "libs/recent_messages.hpp"
#include "tessera/store/store.hpp"
#include "tessera/types/events/events.hpp"
#include "tessera/types/jid.hpp"
#include "tessera/util/error.hpp"
#include "tessera/util/queue.hpp"

namespace lintas {

struct InboundFlight;  // a message being handled (inbound_worker.cpp)
class InboundFlights;

// Sends text to an account under messageID (a new id when empty); returns
// once it is written or has failed and calls done exactly once with the
// result, from the client's send thread: done must be quick.
using SendTextFn = std::function<void(const tessera::types::JID& to, const std::string& text,
                                      const std::string& messageID, std::function<void(tessera::Error)> done)>;

// One accepted message, with every value of its inbox row already taken.
struct InboundRow {
  tessera::types::JID replyTo;  // the sender's account, for a failure reply
  std::string senderUser;       // with messageId: its key in the recent set
  std::string messageId;
  std::string waktu;            // receipt time
  std::string pengirim;         // sender number as the IRS knows it
  std::string isi;
  std::string digestInput;
  // The ids of the automatic reply and of the failure reply (empty: new
  // ones): fixed by the message, so that a reply sent again after a crash
  // is the same message to the phone.
  std::string replyID;
  std::string failureReplyID;
  tessera::store::TimePoint messageTime{};  // the message's own timestamp
  // Recorded Pending by an earlier run: the row may already be written.
  bool mayExist = false;
  // Recorded Pending already, with the commit of the message's decryption.
  bool recorded = false;
  // The message's acknowledgement, released once the row is safe.
  std::shared_ptr<tessera::events::MessageAck> ack;
  // Set by the worker: the message being handled, which this row holds.
  std::shared_ptr<InboundFlight> flight = nullptr;
};

// Where the records of handled messages and sent texts are kept (null: none).
using MessageRecordsFn = std::function<std::shared_ptr<tessera::store::MessageRecordStore>()>;

struct InboundOptions {
  size_t rowCapacity = 1024;    // rows waiting for the insert worker
  size_t replyCapacity = 1024;  // replies waiting for the reply sender
  size_t maxBatch = 100;        // rows in one INSERT
  // Whether a reply failed only because its connection broke or the client
  // stopped (it may not have reached the phone), or without anything of it
  // written (a store commit that failed, a device list that did not come).
  // Such a reply's message is not acknowledged, so it comes again, and its
  // reply with it, under the same id. Null: no failure counts so.
  std::function<bool(const tessera::Error&)> cutOff;
  // Whether the device was logged out and its store deleted. Nothing can be
  // recorded then, and no message comes again to a removed device: a message
  // already received is written without its records rather than lost. Null:
  // never.
  std::function<bool()> deviceRemoved;
  // Sends the replies of a batch together, each with its sent text recorded
  // in the transaction of its encryption (see SendTextsFn). Null: each goes
  // through the worker's send, its text recorded just before.
  SendTextsFn sendTexts;
  // Takes the Stored records of written rows to commit with a later store
  // transaction, and calls done once: with no error after that commit (the
  // messages' acknowledgements are released then), or with the error when
  // they could not be written (the messages come again; their records are
  // still Pending, so each is looked for in the inbox and found). Null:
  // committed at once.
  std::function<void(std::vector<tessera::store::InboundRecord>, std::function<void(tessera::Error)> done)>
      deferStored;
};

class InboundWorker {
 public:
  using SendFn = SendTextFn;

  // recent: the handler's set of messages seen, from which a message that
  // must come again is removed.
  InboundWorker(std::shared_ptr<DB> db, std::string userTerminal, SendFn send, InboundOptions opts = {},
                MessageRecordsFn records = {}, std::shared_ptr<RecentMessages> recent = nullptr);
  ~InboundWorker();  // Stop()
  InboundWorker(const InboundWorker&) = delete;
  InboundWorker& operator=(const InboundWorker&) = delete;

  // Queues reply (when not empty) for the sender, then the row; waits while
  // a queue is full. The message is acknowledged once its row is safe and
  // its reply accepted by the server. False once the worker stops taking rows (the row's Ack
  // is then cancelled: the server delivers the message again).
  bool Submit(InboundRow row, const std::string& reply);

  // A copy of a message delivered again: when the message is still being
  // handled, its Ack waits for the first copy's outcome (true); else false.
  bool JoinInFlight(const std::string& senderUser, const std::string& messageId,
                    std::shared_ptr<tessera::events::MessageAck> ack);

  // Sends reply under id without a row, for message messageId of
  // senderUser delivered again (a message already stored gets its automatic
  // reply again, one answered as failed the same failure reply); ack is held
  // until the server accepted it.
  void Resend(const tessera::types::JID& to, const std::string& text, const std::string& id,
              std::shared_ptr<tessera::events::MessageAck> ack, const std::string& senderUser = {},
              const std::string& messageId = {});

  // Waits until every row queued so far is written (or answered as failed)
  // and every reply queued so far has been acknowledged or has failed.
  void WaitIdle();

  // Takes no more rows, writes those still queued and ends the insert
  // worker. The reply sender keeps running. Idempotent.
  void StopInserts();
  // StopInserts, then the reply sender sends what is queued and ends; waits
  // for the results of the replies sent. Idempotent.
  void Stop();

 private:
  using Key = std::pair<std::string, std::string>;  // sender user, message id
  struct Reply {
    tessera::types::JID to;
    std::string text;
    std::string id;
    // The message it answers, held until the reply is accepted by the
    // server (or refused).
    std::shared_ptr<InboundFlight> flight;
    Key message;
  };

  // What became of one row of a batch.
  struct RowOutcome {
    // Undecided: its statement broke off, so it may have been committed.
    // Again: not written, but not answered as failed either (its Failed
    // record could not be stored, or it was once undecided): it stays
    // Pending and unacknowledged, and comes again.
    enum Kind { Failed, Written, Undecided, Again } kind = Failed;
    tessera::Error error;  // why it was not written
    // The INSERT of the row that broke off, still to be ended on the server
    // before the row is looked for.
    tessera::Error lost{};
  };

  void insertLoop();
  void replyLoop();
  void sendBatch(std::vector<Reply>& batch);
  void writeBatch(std::vector<InboundRow>& batch);
  void failed(const InboundRow& row, const tessera::Error& e);
  // Decides the undecided rows of a batch by asking the database until it
  // answers (or the worker stops); see the definition.
  void settleUndecided(const std::vector<InboundRow>& batch, std::vector<RowOutcome>& out);
  // Not acknowledged and forgotten: the server delivers the message again
  // (after the next login) and that copy is handled afresh.
  void comeAgain(const InboundRow& row);
  // The Stored records of the written rows; each row lets its message go
  // once its record is durable.
  void recordStored(const std::vector<InboundRow>& batch, const std::vector<RowOutcome>& out);
  // Records the rows whose state is set, in one transaction.
  bool removed() const { return opts_.deviceRemoved && opts_.deviceRemoved(); }
  tessera::Error record(const std::vector<InboundRow>& rows,
                        const std::vector<std::optional<tessera::store::InboundRecord::State>>& states);
  bool queueReply(Reply r);
  bool batchAllowed();

  const std::shared_ptr<DB> db_;
  const std::string userTerminal_;
  const SendFn send_;
  const InboundOptions opts_;
  const MessageRecordsFn records_;
  const std::shared_ptr<RecentMessages> recent_;

  tessera::BoundedQueue<InboundRow> rows_;
  tessera::BoundedQueue<Reply> replies_;

  std::mutex mu_;  // guards the counters and the stop flags
  std::condition_variable idle_;
  std::condition_variable stopping_;  // insertsStopped_ was set
  uint64_t rowsQueued_ = 0, rowsDone_ = 0;
  uint64_t repliesQueued_ = 0, repliesDone_ = 0;
  bool insertsStopped_ = false, repliesStopped_ = false;
  // Whether one statement may carry several rows: only on a transactional
  // table, where a failing statement leaves none of its rows behind.
  int batchSafe_ = -1;  // -1 not known yet; insert worker only

  // The messages being handled, with their held acknowledgements; shared
  // with the client's callbacks, which may come after the worker is gone.
  const std::shared_ptr<InboundFlights> flights_;

  std::mutex submitMu_;  // keeps each message's reply and row together
  std::thread inserter_;
  std::thread replier_;
};

}  // namespace lintas
