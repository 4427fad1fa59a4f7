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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/db.hpp"
#include "libs/recent_messages.hpp"
#include "tessera/types/jid.hpp"
#include "tessera/util/error.hpp"
#include "tessera/util/queue.hpp"

namespace lintas {

// Sends text to an account under messageID (a new id when empty); returns
// once it is written or has failed and
// calls done exactly once with the result (on the calling thread when nothing
// was written, else later from the client's send thread: done must be quick).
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
};

struct InboundOptions {
  size_t rowCapacity = 1024;    // rows waiting for the insert worker
  size_t replyCapacity = 1024;  // replies waiting for the reply sender
  size_t maxBatch = 100;        // rows in one INSERT
};

class InboundWorker {
 public:
  using SendFn = SendTextFn;

  InboundWorker(std::shared_ptr<DB> db, std::string userTerminal, SendFn send,
                std::shared_ptr<RecentMessages> recent, InboundOptions opts = {});
  ~InboundWorker();  // Stop()
  InboundWorker(const InboundWorker&) = delete;
  InboundWorker& operator=(const InboundWorker&) = delete;

  // Queues reply (when not empty) for the sender, then the row; waits while
  // a queue is full. False once the worker stops taking rows.
  bool Submit(InboundRow row, const std::string& reply);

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
  struct Reply {
    tessera::types::JID to;
    std::string text;
    std::string id;
  };

  void insertLoop();
  void replyLoop();
  void writeBatch(std::vector<InboundRow>& batch);
  void failed(const InboundRow& row, const tessera::Error& e);
  bool queueReply(Reply r);
  bool batchAllowed();

  const std::shared_ptr<DB> db_;
  const std::string userTerminal_;
  const SendFn send_;
  const std::shared_ptr<RecentMessages> recent_;
  const InboundOptions opts_;

  tessera::BoundedQueue<InboundRow> rows_;
  tessera::BoundedQueue<Reply> replies_;

  std::mutex mu_;  // guards the counters and the stop flags
  std::condition_variable idle_;
  uint64_t rowsQueued_ = 0, rowsDone_ = 0;
  uint64_t repliesQueued_ = 0, repliesDone_ = 0;
  bool insertsStopped_ = false, repliesStopped_ = false;
  // Whether one statement may carry several rows: only on a transactional
  // table, where a failing statement leaves none of its rows behind.
  int batchSafe_ = -1;  // -1 not known yet; insert worker only

  std::mutex submitMu_;  // keeps each message's reply and row together
  std::thread inserter_;
  std::thread replier_;
};

}  // namespace lintas
