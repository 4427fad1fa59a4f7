#pragma once
// The inbound handler: every private text that reaches the account becomes
// one row of the IRS inbox table, after an optional automatic reply to the
// sender. It also tells the operator why the gateway went quiet (logout,
// replaced stream).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/db.hpp"
#include "libs/inbound_worker.hpp"
#include "libs/recent_messages.hpp"
#include "models/config.hpp"
#include "tessera/store/store.hpp"
#include "tessera/types/events/events.hpp"

namespace lintas {

// The text of a received message: conversation when it is set and there is
// no extended text, else the extended text (empty for media and the like).
std::string ExtractText(const tessera::proto::Message& msg);

// Whether a message event is one the gateway answers and stores: not older
// than the start, not in a group or broadcast, not an edit, not our own.
// A message is old, and ignored, when it was sent while no run of the
// gateway was up: before this run started and outside the spans the runs
// before recorded (each run's start up to its last "still running" mark,
// plus kRunAliveSlack for the time after the last mark). Such orders are not
// acted on late; a message that reached an earlier run (or was on its way)
// when it died is, also after several crashes in a row.
inline constexpr std::chrono::seconds kRunAliveSlack{3};
bool AcceptMessage(const tessera::events::Message& evt, std::chrono::system_clock::time_point startedTime,
                   const std::vector<tessera::store::RunSpan>& previousRuns = {});

// Looks a linked identity up in the store: the phone-number JID or an empty JID.
using LIDLookup = std::function<tessera::types::JID(const tessera::types::JID& lid)>;

// The sender's account on the phone-number server, without device part.
// A sender addressed by linked identity is mapped through SenderAlt when it
// is a phone number, else through lookup. Empty when no number is known.
tessera::types::JID SenderPhone(const tessera::events::MessageInfo& info, const LIDLookup& lookup);

// Writes one inbox row now; true when it was written.
bool InsertMessage(const std::string& pengirim, const std::string& isi, const std::string& jalurharga, DB* db,
                   const Config& config);

// The status line for a connection event that silences the gateway, or
// empty for any other event.
std::string QuietReason(const tessera::events::Event& evt);

// The id of a reply of the given kind ("reply" for the automatic reply,
// "failure" for "Gagal mengirim pesan") to message messageId of senderUser,
// sent by ownUser: the same message always gets the same reply id.
std::string ReplyMessageID(std::string_view ownUser, std::string_view senderUser, std::string_view messageId,
                           std::string_view kind);

// The client is reached through the functions below (filled from the
// WhatsApp client by GatewayHooks); an empty Send means there is no client.
// Accepted messages are handed to Inbound, which replies and writes the rows
// off the client's task; without it they are handled on the calling task.
struct WhatsAppHandler {
  std::shared_ptr<DB> Db;
  lintas::Config Config;
  std::string Jalurharga;
  std::function<void(std::string_view)> PrintLog;
  std::function<void()> LoggedOut;
  std::chrono::system_clock::time_point StartedTime;
  std::vector<tessera::store::RunSpan> PreviousRuns;  // the runs before this one, newest first
  // Sends text to the account without waiting for its acceptance.
  SendTextFn Send;
  LIDLookup LookupLID;                  // the store's linked-identity map
  // The same inside a store transaction (null: LookupLID is not asked there).
  std::function<tessera::types::JID(const tessera::Context& tx, const tessera::types::JID& lid)> LookupLIDIn;
  std::function<std::string()> OwnUser;  // the account's user part; empty when unknown
  std::function<bool()> IsConnected;    // whether the client is connected
  std::function<void()> Logout;         // unlinks the device
  std::shared_ptr<RecentMessages> Recent = std::make_shared<RecentMessages>();
  // The records of handled messages, kept across restarts (null: none).
  MessageRecordsFn Records;
  std::shared_ptr<InboundWorker> Inbound;

  void WhatsappEventHandler(const tessera::events::EventPtr& evt);
  // The client's DecryptedMessageHook: a message that becomes a row and has
  // no record yet is recorded Pending in tx, the transaction of its
  // decryption, under the receipt time its row will carry (noted in
  // evt.AppNote). Never fails: what it cannot record is recorded by the
  // inbound worker before the row is written.
  tessera::Error RecordOnDecryption(const tessera::Context& tx, tessera::events::Message& evt);
  // The client's DecryptingMessagesHook: reads at once, in tx, the records
  // RecordOnDecryption will look up for these messages. Never fails.
  tessera::Error PrefetchRecords(const tessera::Context& tx,
                                 const std::vector<const tessera::events::MessageInfo*>& infos);

 private:
  void handleMessage(const tessera::events::Message& evt);
};

}  // namespace lintas
