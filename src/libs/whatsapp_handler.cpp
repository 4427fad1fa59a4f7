#include "libs/whatsapp_handler.hpp"

#include "database/irs.hpp"
#include "libs/console.hpp"
#include "libs/inbox_row.hpp"
#include "tessera/sendattrs.hpp"

namespace lintas {

namespace ev = tessera::events;
namespace types = tessera::types;

std::string ReplyMessageID(std::string_view ownUser, std::string_view senderUser, std::string_view messageId,
                           std::string_view kind) {
  return tessera::DeriveMessageID({ownUser, senderUser, messageId, kind});
}

std::string ExtractText(const tessera::proto::Message& msg) {
  if (!msg.conversation().empty() && !msg.has_extendedtextmessage()) return msg.conversation();
  return msg.extendedtextmessage().text();
}

bool AcceptMessage(const ev::Message& evt, std::chrono::system_clock::time_point startedTime,
                   const std::vector<tessera::store::RunSpan>& previousRuns) {
  const auto t = evt.Info.Timestamp;
  if (t < startedTime) {
    // Timestamps are whole seconds: the second a run started in counts as
    // its own.
    bool during = false;
    for (const auto& run : previousRuns) {
      const auto from = std::chrono::floor<std::chrono::seconds>(run.Started);
      during = during || (t >= from && t <= run.Alive + kRunAliveSlack);
    }
    if (!during) return false;
  }
  return !(evt.Info.IsGroup || evt.IsEdit || evt.Info.IsFromMe);
}

types::JID SenderPhone(const ev::MessageInfo& info, const LIDLookup& lookup) {
  const types::JID& s = info.Sender;
  if (s.Server != types::LIDServer) return types::NewJID(s.User, s.Server);
  if (info.SenderAlt.Server == types::DefaultUserServer && !info.SenderAlt.User.empty()) {
    return types::NewJID(info.SenderAlt.User, types::DefaultUserServer);
  }
  if (lookup) {
    types::JID pn = lookup(types::NewJID(s.User, types::LIDServer));
    if (pn.Server == types::DefaultUserServer && !pn.User.empty()) {
      return types::NewJID(pn.User, types::DefaultUserServer);
    }
  }
  return {};
}

bool InsertMessage(const std::string& pengirim, const std::string& isi, const std::string& jalurharga, DB* db,
                   const Config& config) {
  std::string waktu = WaktuTerima(std::chrono::system_clock::now());
  std::string nomor = NomorPengirim(pengirim);
  if (!db) {
    PrintDiag("Error inserting message:  database is not open");
    return false;
  }
  tessera::Error e =
      InsertPesanTerima(*db, waktu, config.UserTerminal, nomor, isi, DigestInput(nomor, waktu, isi, jalurharga));
  if (e) {
    PrintDiag("Error inserting message:  " + e.Message());
    return false;
  }
  return true;
}

std::string QuietReason(const ev::Event& evt) {
  if (ev::As<ev::StreamReplaced>(evt)) {
    return "Koneksi diambil alih perangkat lain (stream replaced); WhatsApp berhenti";
  }
  // Told once each way: messages wait unacknowledged on the server meanwhile.
  if (auto* s = ev::As<ev::StoreUnwritable>(evt)) {
    return "Device store tidak bisa ditulis: " + s->Error.Message() +
           "; pesan masuk menunggu di server sampai bisa ditulis lagi";
  }
  if (ev::As<ev::StoreWritable>(evt)) {
    return "Device store bisa ditulis lagi; tersambung ulang untuk pesan yang menunggu";
  }
  // A refused login is reported where the gateway decides what follows it
  // (whatsapp_refusal).
  return {};
}

tessera::Error WhatsAppHandler::RecordOnDecryption(const tessera::Context& tx, ev::Message& evt) {
  if (!Inbound || !AcceptMessage(evt, StartedTime, PreviousRuns)) return {};
  auto store = Records ? Records() : nullptr;
  if (!store) return {};
  LIDLookup lookup;
  if (LookupLIDIn) lookup = [&](const types::JID& lid) { return LookupLIDIn(tx, lid); };
  const types::JID to = SenderPhone(evt.Info, lookup);
  if (to.User.empty()) return {};
  auto rec = store->GetInboundRecord(tx, to.User, evt.Info.ID);
  if (!rec.ok() || *rec) return {};  // known already, or unknown: looked up when it is handled
  std::string waktu = WaktuTerima(std::chrono::system_clock::now());
  tessera::store::InboundRecord pending{to.User, evt.Info.ID, tessera::store::InboundRecord::Pending, waktu,
                                        evt.Info.Timestamp};
  if (store->PutInboundRecords(tx, {pending})) return {};
  evt.AppNote = std::move(waktu);
  return {};
}

tessera::Error WhatsAppHandler::PrefetchRecords(const tessera::Context& tx,
                                               const std::vector<const tessera::events::MessageInfo*>& infos) {
  if (!Inbound) return {};
  auto store = Records ? Records() : nullptr;
  if (!store) return {};
  LIDLookup lookup;
  if (LookupLIDIn) lookup = [&](const types::JID& lid) { return LookupLIDIn(tx, lid); };
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto* info : infos) {
    const types::JID to = SenderPhone(*info, lookup);
    if (!to.User.empty()) keys.emplace_back(to.User, info->ID);
  }
  // Unread here, a record is looked up on its own.
  (void)store->PrefetchInboundRecords(tx, keys);
  return {};
}

void WhatsAppHandler::handleMessage(const ev::Message& evt) {
  if (!AcceptMessage(evt, StartedTime, PreviousRuns)) return;
  std::string text = evt.Message ? ExtractText(*evt.Message) : std::string();

  types::JID to = SenderPhone(evt.Info, LookupLID);
  if (to.IsEmpty() || to.User.empty()) {
    if (PrintLog) PrintLog("Nomor pengirim tidak diketahui untuk " + evt.Info.Sender.String() + "; pesan dilewati");
    return;
  }
  // The record of a handled message is kept until some time after its
  // acknowledgement was actually sent (a message left unacknowledged comes
  // again and must find it): the time is noted once it was.
  if (evt.Ack && Records) {
    evt.Ack->WriteAfterSent([records = Records, user = to.User, id = evt.Info.ID](const tessera::Context& ctx) {
      auto store = records();
      return store ? store->MarkInboundAcked(ctx, user, id) : tessera::Error{};
    });
  }
  const std::string own = OwnUser ? OwnUser() : std::string();
  const std::string replyID = ReplyMessageID(own, to.User, evt.Info.ID, "reply");
  const std::string failureID = ReplyMessageID(own, to.User, evt.Info.ID, "failure");
  // The same message delivered twice gives one row. A copy that arrives
  // while the first is still being handled is acknowledged with it.
  if (Recent && !Recent->Add(to.User, evt.Info.ID)) {
    if (Inbound) (void)Inbound->JoinInFlight(to.User, evt.Info.ID, evt.Ack);
    return;
  }
  // Delivered again after a restart: the record says how far it got. A
  // message recorded with its decryption had no record before.
  const bool recorded = !evt.AppNote.empty();
  std::optional<tessera::store::InboundRecord> rec;
  if (auto store = !recorded && Records ? Records() : nullptr) {
    auto r = store->GetInboundRecord(tessera::Context::Background(), to.User, evt.Info.ID);
    if (r.ok()) {
      rec = std::move(*r);
    } else {
      PrintDiag("Error reading the records of received messages:  " + r.error().Message());
    }
  }
  if (rec && rec->Status == tessera::store::InboundRecord::Stored) {
    // Stored, but its automatic reply may have been cut off: it goes again
    // under its id (one message on the phone however often it is sent).
    if (Inbound && Send && !Config.PesanProses.empty()) {
      Inbound->Resend(to, Config.PesanProses, replyID, evt.Ack, to.User, evt.Info.ID);
    }
    return;
  }
  if (rec && rec->Status == tessera::store::InboundRecord::Failed) {
    // Answered as failed: the sender gets the same failure reply (one
    // message on the phone), never a row.
    if (Inbound && Send) Inbound->Resend(to, "Gagal mengirim pesan", failureID, evt.Ack, to.User, evt.Info.ID);
    return;
  }

  if (Inbound) {
    // The receipt time is taken now (or kept from the run that recorded the
    // message); the row may be written a little later.
    std::string waktu = rec ? rec->Received : recorded ? evt.AppNote : WaktuTerima(std::chrono::system_clock::now());
    std::string nomor = NomorPengirim(to.User);
    InboundRow row{to,      to.User,   evt.Info.ID,          waktu, nomor, text, DigestInput(nomor, waktu, text, Jalurharga),
                   replyID, failureID, evt.Info.Timestamp,   rec.has_value(), recorded, evt.Ack};
    std::string reply = Send ? Config.PesanProses : std::string();
    if (!Inbound->Submit(std::move(row), reply) && Recent) Recent->Remove(to.User, evt.Info.ID);
    return;
  }
  // Neither reply's result is looked at: the row is what counts.
  auto ignore = [](const tessera::Error&) {};
  if (!Config.PesanProses.empty() && Send) Send(to, Config.PesanProses, replyID, ignore);
  if (!InsertMessage(to.User, text, Jalurharga, Db.get(), Config)) {
    if (Send) Send(to, "Gagal mengirim pesan", failureID, ignore);
  }
}

void WhatsAppHandler::WhatsappEventHandler(const ev::EventPtr& evt) {
  if (!evt) return;
  if (auto* m = ev::As<ev::Message>(evt)) {
    handleMessage(*m);
    return;
  }
  if (ev::As<ev::LoggedOut>(evt)) {
    if (PrintLog) PrintLog("Login Hilang. Silahkan Start Kembali");
    if (Logout && IsConnected && IsConnected()) Logout();
    if (LoggedOut) LoggedOut();
    return;
  }
  std::string quiet = QuietReason(*evt);
  if (!quiet.empty() && PrintLog) PrintLog(quiet);
}

}  // namespace lintas
