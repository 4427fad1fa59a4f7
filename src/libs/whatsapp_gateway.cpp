#include "libs/whatsapp_gateway.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "libs/console.hpp"
#include "libs/inbound_worker.hpp"
#include "libs/outbox.hpp"
#include "libs/store_pruner.hpp"
#include "libs/whatsapp_handler.hpp"
#include "tessera/errors.hpp"
#include "tessera/sendattrs.hpp"
#include "tessera/socket/constants.hpp"

namespace lintas {

namespace {

// Records of received messages kept at most (the oldest go first).
constexpr size_t kInboundRecordsKept = 200000;

// Records in the device store, every second, that this run is still up (the
// next start reads the span, see AcceptMessage). On a device not yet paired
// the store appears with the pairing: the run is recorded from then on.
// It first runs atStart (the start-up's slow store work, kept off the way
// of the first messages), then once an hour bounds the records of received
// messages.
class RunClock {
 public:
  RunClock(tessera::Client* c, std::chrono::system_clock::time_point started, bool begun,
           std::chrono::system_clock::time_point pruneBefore, std::function<void()> atStart)
      : client_(c),
        started_(started),
        pruneBefore_(pruneBefore),
        atStart_(std::move(atStart)),
        begun_(begun),
        thread_([this] { loop(); }) {}
  ~RunClock() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void loop() {
    if (atStart_) atStart_();
    bool reported = false;
    std::unique_lock<std::mutex> l(mu_);
    while (!cv_.wait_for(l, std::chrono::seconds(1), [this] { return stop_; })) {
      l.unlock();
      // A store that is being paired is wired by the pairing task: its
      // handles are read only once the client has logged in with it.
      auto store = (begun_ || client_->IsLoggedIn()) && client_->Store ? client_->Store->RunRecords : nullptr;
      tessera::Error err;
      if (store && begun_) {
        err = store->MarkRunAlive(tessera::Context::Background(), std::chrono::system_clock::now());
      } else if (store) {
        auto r = store->BeginRun(tessera::Context::Background(), started_);
        if (r.ok()) begun_ = true;
        else err = r.error();
      }
      if (err && !reported) PrintDiag("Error recording the run time:  " + err.Message());
      reported = reported || err;
      if (++ticks_ % 3600 == 0 && begun_ && client_->Store) {
        if (auto recs = client_->Store->MessageRecords) {
          (void)recs->PruneInboundRecords(tessera::Context::Background(), pruneBefore_, kInboundRecordsKept);
        }
      }
      l.lock();
    }
  }

  tessera::Client* client_;
  const std::chrono::system_clock::time_point started_;
  const std::chrono::system_clock::time_point pruneBefore_;
  const std::function<void()> atStart_;
  bool begun_;  // loop thread only
  uint64_t ticks_ = 0;  // loop thread only
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// A send that failed because its connection broke (and did not come back in
// time), the client stopped, or the server never answered: it may not have
// reached the phone, and sending it again under its id is harmless. Also one
// that ended with nothing of it written (its store commit failed, its device
// list did not come): it certainly did not reach the phone.
bool ReplyCutOff(const tessera::Error& e) {
  return e.As<tessera::DisconnectedError>() || e.Is(tessera::ErrNotConnected) ||
         e.Is(tessera::socket::ErrSocketClosed) || e.Is(tessera::ErrMessageTimedOut) ||
         e.Is(tessera::ErrMessageNotWritten);
}

// Whether two addresses name one account: the same user, or a linked
// identity and the phone number the store maps it to.
bool SameAccount(tessera::Client& c, const tessera::types::JID& a, const tessera::types::JID& b) {
  namespace types = tessera::types;
  if (a.User.empty() || b.User.empty()) return false;
  if (a.User == b.User && a.Server == b.Server) return true;
  auto lids = c.Store ? c.Store->LIDs : nullptr;
  if (!lids) return false;
  auto pnOf = [&](const types::JID& j) -> types::JID {
    if (j.Server != types::LIDServer) return types::NewJID(j.User, j.Server);
    auto pn = lids->GetPNForLID(tessera::Context::Background(), types::NewJID(j.User, types::LIDServer));
    return pn.ok() ? types::NewJID(pn->User, pn->Server) : types::JID{};
  };
  const types::JID pa = pnOf(a), pb = pnOf(b);
  return !pa.User.empty() && pa.User == pb.User && pa.Server == pb.Server;
}

// Hands texts to the client together: their Signal state, and what each
// records, commit once.
std::vector<tessera::Error> SendTexts(tessera::Client& c, std::vector<OutgoingText> texts) {
  std::vector<tessera::OutgoingMessage> msgs;
  msgs.reserve(texts.size());
  for (OutgoingText& t : texts) {
    tessera::OutgoingMessage m;
    m.To = t.to;
    m.Message.set_conversation(t.text);
    m.Extra.ID = t.messageID;
    m.Record = std::move(t.record);
    m.Done = [done = std::move(t.done)](tessera::SendResponse, tessera::Error err) { done(err); };
    msgs.push_back(std::move(m));
  }
  return c.SendMessagesAsync(tessera::Context::Background(), std::move(msgs));
}

// The gateway's side of the client: the outbox, the inbound worker and the
// run clock, wired into the client step by step. One per process.
class Gateway {
 public:
  void Register(tessera::Client& client, std::function<void()> onLoggedOut, std::shared_ptr<DB> db, Config config,
                std::string jalurharga);
  void ReadMessages(tessera::Client& client, std::shared_ptr<DB> db, const std::string& userTerminal, double sendRate);
  void StopOutbox();
  void StopInbound();

 private:
  std::shared_ptr<WhatsAppHandler> buildHandler(tessera::Client& client, std::function<void()> onLoggedOut,
                                                std::shared_ptr<DB> db, Config config, std::string jalurharga);
  static bool beginRun(tessera::Client& client, WhatsAppHandler& handler);
  static std::chrono::system_clock::time_point pruneCutoff(const WhatsAppHandler& handler);
  static void pruneRecords(const WhatsAppHandler& handler, std::chrono::system_clock::time_point before);
  static void holdAcknowledgements(tessera::Client& client);
  static void answerRetriesFromRecords(tessera::Client& client);
  void keep(tessera::Client& client, const WhatsAppHandler& handler, bool begun,
            std::chrono::system_clock::time_point pruneBefore, std::function<void()> atStart);

  std::mutex mu_;
  std::unique_ptr<Outbox> outbox_;           // guarded by mu_
  std::shared_ptr<InboundWorker> inbound_;   // guarded by mu_
  std::unique_ptr<RunClock> runClock_;       // guarded by mu_
  std::unique_ptr<StorePruner> pruner_;      // guarded by mu_
};

Gateway gateway;

std::shared_ptr<WhatsAppHandler> Gateway::buildHandler(tessera::Client& client, std::function<void()> onLoggedOut,
                                                       std::shared_ptr<DB> db, Config config,
                                                       std::string jalurharga) {
  auto handler = std::make_shared<WhatsAppHandler>();
  tessera::Client* c = &client;  // owned by the WhatsApp session until exit
  handler->Send = [c](const tessera::types::JID& to, const std::string& text, const std::string& messageID,
                      std::function<void(tessera::Error)> done) {
    tessera::proto::Message m;
    m.set_conversation(text);
    tessera::SendRequestExtra extra;
    extra.ID = messageID;
    (void)c->SendMessageAsync(tessera::Context::Background(), to, m,
                        [done = std::move(done)](tessera::SendResponse, tessera::Error err) { done(err); }, {extra});
  };
  handler->OwnUser = [c] {
    auto id = c->Store ? c->Store->GetID() : std::nullopt;
    return id ? id->User : std::string();
  };
  handler->IsConnected = [c] { return c->IsConnected(); };
  handler->Logout = [c] { (void)c->Logout(tessera::Context::Background()); };
  // The store's handles are read when a message needs them, not here: on a
  // store that is not yet linked they are wired only by the pairing task,
  // which may run at this very moment. Messages arrive after that.
  handler->LookupLID = [c](const tessera::types::JID& lid) {
    auto lids = c->Store ? c->Store->LIDs : nullptr;
    if (!lids) return tessera::types::JID{};
    auto pn = lids->GetPNForLID(tessera::Context::Background(), lid);
    return pn.ok() ? *pn : tessera::types::JID{};
  };
  handler->LookupLIDIn = [c](const tessera::Context& tx, const tessera::types::JID& lid) {
    auto lids = c->Store ? c->Store->LIDs : nullptr;
    if (!lids) return tessera::types::JID{};
    auto pn = lids->GetPNForLID(tx, lid);
    return pn.ok() ? *pn : tessera::types::JID{};
  };
  handler->Db = std::move(db);
  handler->Config = std::move(config);
  handler->Jalurharga = std::move(jalurharga);
  handler->PrintLog = [](std::string_view t) { PrintLog(t); };
  handler->LoggedOut = [this, onLoggedOut = std::move(onLoggedOut)] {
    // Nothing can be sent any more: the poller ends, its rows stay.
    {
      std::lock_guard<std::mutex> l(mu_);
      if (outbox_) outbox_->RequestStop();
    }
    if (onLoggedOut) onLoggedOut();
  };
  handler->StartedTime = std::chrono::system_clock::now();
  handler->Records = [c] { return c->Store ? c->Store->MessageRecords : nullptr; };
  return handler;
}

// The span of the run before is read, and this run's start recorded, before
// any message can arrive. False when the store cannot record runs yet.
bool Gateway::beginRun(tessera::Client& client, WhatsAppHandler& handler) {
  auto runs = client.Store ? client.Store->RunRecords : nullptr;
  if (!runs) return false;
  auto prev = runs->BeginRun(tessera::Context::Background(), handler.StartedTime);
  if (!prev.ok()) {
    PrintDiag("Error reading the previous run time:  " + prev.error().Message());
    return false;
  }
  handler.PreviousRuns = std::move(*prev);
  return true;
}

// Records of messages sent while no run was up can never matter again (such
// messages are old).
std::chrono::system_clock::time_point Gateway::pruneCutoff(const WhatsAppHandler& handler) {
  return (handler.PreviousRuns.empty() ? handler.StartedTime : handler.PreviousRuns.back().Started) -
         std::chrono::minutes(1);
}

// Drops the records older than before; beyond kInboundRecordsKept, the
// oldest go.
void Gateway::pruneRecords(const WhatsAppHandler& handler, std::chrono::system_clock::time_point before) {
  auto recs = handler.Records ? handler.Records() : nullptr;
  if (!recs) return;
  if (auto err = recs->PruneInboundRecords(tessera::Context::Background(), before, kInboundRecordsKept)) {
    PrintDiag("Error pruning the records of received messages:  " + err.Message());
  }
}

// A message is acknowledged to the server once it is safe here; until then
// its plaintext waits in the store, so a copy delivered again after a crash
// is not decrypted twice.
void Gateway::holdAcknowledgements(tessera::Client& client) {
  client.EnableDecryptedEventBuffer = true;
  client.DeferMessageAck = true;
}

// A phone that asks again for an outbox text or a reply sent before a
// restart gets it from the records; only the chat it went to.
void Gateway::answerRetriesFromRecords(tessera::Client& client) {
  tessera::Client* c = &client;
  client.GetMessageForRetry = [c](const tessera::types::JID& requester, const tessera::types::JID& chat,
                                  const std::string& id) -> std::shared_ptr<const tessera::proto::Message> {
    auto recs = c->Store ? c->Store->MessageRecords : nullptr;
    if (!recs) return nullptr;
    auto sent = recs->GetSentText(tessera::Context::Background(), id);
    if (!sent.ok() || !*sent) return nullptr;
    if (!SameAccount(*c, (*sent)->Chat, chat) && !SameAccount(*c, (*sent)->Chat, requester)) return nullptr;
    auto m = std::make_shared<tessera::proto::Message>();
    m->set_conversation((*sent)->Text);
    return m;
  };
}

// Keeps the handler's worker and starts the clock of this run.
void Gateway::keep(tessera::Client& client, const WhatsAppHandler& handler, bool begun,
                   std::chrono::system_clock::time_point pruneBefore, std::function<void()> atStart) {
  std::lock_guard<std::mutex> l(mu_);
  if (inbound_) inbound_->Stop();  // a handler registered again replaces the old one
  inbound_ = handler.Inbound;
  runClock_.reset();
  runClock_ = std::make_unique<RunClock>(&client, handler.StartedTime, begun, pruneBefore, std::move(atStart));
}

// Runs before the client connects: the server delivers the messages that
// waited for this device right after the login, and each must find the
// handler, its held acknowledgement and the event buffer in place. Only
// what the first message needs is done here (the previous runs' spans,
// this run's start); the pruning of old records runs on the run clock.
void Gateway::Register(tessera::Client& client, std::function<void()> onLoggedOut, std::shared_ptr<DB> db,
                       Config config, std::string jalurharga) {
  auto handler = buildHandler(client, std::move(onLoggedOut), std::move(db), std::move(config), std::move(jalurharga));
  const bool begun = beginRun(client, *handler);
  const auto pruneBefore = pruneCutoff(*handler);
  std::function<void()> atStart;
  if (begun) atStart = [handler, pruneBefore] { pruneRecords(*handler, pruneBefore); };
  InboundOptions opts;
  opts.cutOff = ReplyCutOff;
  // Messages reach a linked device only: a store without its identity when
  // one is written has had the device logged out meanwhile.
  tessera::Client* c = &client;
  opts.deviceRemoved = [c] { return c->Store && !c->Store->GetID(); };
  opts.sendTexts = [c](std::vector<OutgoingText> texts) { return SendTexts(*c, std::move(texts)); };
  opts.deferStored = [c](std::vector<tessera::store::InboundRecord> recs,
                          std::function<void(tessera::Error)> done) {
    c->DeferStoreWrite(
        [c, recs = std::move(recs)](const tessera::Context& ctx) -> tessera::Error {
          auto store = c->Store ? c->Store->MessageRecords : nullptr;
          return store ? store->PutInboundRecords(ctx, recs) : tessera::Error{};
        },
        std::move(done));
  };
  handler->Inbound = std::make_shared<InboundWorker>(handler->Db, handler->Config.UserTerminal, handler->Send,
                                                     opts, handler->Records, handler->Recent);
  holdAcknowledgements(client);
  // A message's Pending record commits with its decryption.
  client.DecryptedMessageHook = [handler](const tessera::Context& tx, tessera::events::Message& evt) {
    return handler->RecordOnDecryption(tx, evt);
  };
  client.DecryptingMessagesHook = [handler](const tessera::Context& tx,
                                            const std::vector<const tessera::events::MessageInfo*>& infos) {
    return handler->PrefetchRecords(tx, infos);
  };
  answerRetriesFromRecords(client);
  keep(client, *handler, begun, pruneBefore, std::move(atStart));
  client.AddEventHandler([handler](const tessera::events::EventPtr& evt) { handler->WhatsappEventHandler(evt); });
}

void Gateway::ReadMessages(tessera::Client& client, std::shared_ptr<DB> db, const std::string& userTerminal,
                           double sendRate) {
  std::lock_guard<std::mutex> l(mu_);
  if (outbox_ || !db) return;
  tessera::Client* c = &client;
  OutboxLink link{
      [c] { return c->IsConnected() && c->IsLoggedIn(); },
      [c](const std::string& number, const std::string& text, const std::string& messageID,
          std::function<void(tessera::Error)> done) {
        tessera::proto::Message m;
        m.set_conversation(text);
        tessera::SendRequestExtra extra;
        extra.ID = messageID;
        return c->SendMessageAsync(tessera::Context::Background(),
                                   tessera::types::NewJID(number, tessera::types::DefaultUserServer), m,
                                   [done = std::move(done)](tessera::SendResponse, tessera::Error err) { done(err); },
                                   {extra});
      },
      [](const tessera::Error& e) {
        return e.Is(tessera::ErrNotConnected) || e.Is(tessera::socket::ErrSocketClosed);
      },
      [c] { return tessera::GenerateMessageID(c->Store ? c->Store->GetID() : std::nullopt); },
      [c] { return c->Store ? c->Store->OutboxRecords : nullptr; },
      [c](std::vector<OutgoingText> texts) { return SendTexts(*c, std::move(texts)); },
      [](const tessera::Error& e) { return e.Is(tessera::ErrRecipientHasNoDevices); },
  };
  OutboxOptions opts;
  opts.sendRate = sendRate;
  outbox_ = std::make_unique<Outbox>(std::move(db), userTerminal, std::move(link), opts);
  outbox_->Start();
  pruner_ = std::make_unique<StorePruner>(PrunerLink{
      // Read once the client has logged in with the store (see RunClock).
      [c] { return c->IsLoggedIn() && c->Store ? c->Store->Pruning : nullptr; },
      [c]() -> std::optional<std::chrono::system_clock::time_point> {
        if (!c->IsLoggedIn()) return std::nullopt;
        return c->LastSuccessfulConnect();
      }});
}

void Gateway::StopOutbox() {
  std::unique_ptr<Outbox> ob;
  std::unique_ptr<StorePruner> pr;
  {
    std::lock_guard<std::mutex> l(mu_);
    ob = std::move(outbox_);
    pr = std::move(pruner_);
  }
  if (ob) ob->Stop();
  pr.reset();
}

void Gateway::StopInbound() {
  std::shared_ptr<InboundWorker> w;
  std::unique_ptr<RunClock> clock;
  {
    std::lock_guard<std::mutex> l(mu_);
    w = std::move(inbound_);
    clock = std::move(runClock_);
  }
  if (w) w->Stop();
  clock.reset();
}

}  // namespace

void ReadMessages(tessera::Client& client, std::shared_ptr<DB> db, const std::string& userTerminal, double sendRate) {
  gateway.ReadMessages(client, std::move(db), userTerminal, sendRate);
}

void StopGateway() { gateway.StopOutbox(); }

void StopInbound() { gateway.StopInbound(); }

void RegisterHandler(tessera::Client& client, std::function<void()> onLoggedOut, std::shared_ptr<DB> db,
                     Config config, std::string jalurharga) {
  gateway.Register(client, std::move(onLoggedOut), std::move(db), std::move(config), std::move(jalurharga));
}

}  // namespace lintas
