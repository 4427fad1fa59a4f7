// Turning one decoded app state record into a store update and its events.
#include "tessera/client.hpp"
#include "tessera/types/events/appstate.hpp"

namespace tessera {

using types::JID;

namespace {

// Index entries each kind needs: its name and what follows it.
size_t neededEntries(const std::string& kind) {
  // Each count includes the name itself and is what makes the fixed subscripts in dispatchAppState
  // valid: "star" reads up to m.Index[4], so it needs 5. A branch that reads a further entry must
  // raise its count here. An unlisted kind gives 0, which the caller takes as "not handled".
  static const std::map<std::string, size_t, std::less<>> needed = {
      {"mute", 2},          {"pin_v1", 2},         {"archive", 2},
      {"contact", 2},       {"clearChat", 2},      {"deleteChat", 2},
      {"markChatAsRead", 2}, {"userStatusMute", 2}, {"star", 5},
      {"deleteMessageForMe", 5}, {"label_edit", 2}, {"label_jid", 3},
      {"label_message", 6}, {"setting_pushName", 1}, {"setting_unarchiveChats", 1},
  };
  auto it = needed.find(kind);
  return it == needed.end() ? 0 : it->second;
}

// Kinds whose second entry is the chat or contact.
bool hasChatJID(const std::string& kind) {
  // This is a list of exceptions: a kind not named here has its second entry parsed as a JID. A
  // new kind without a JID there must be added, or its records are dropped as invalid; one with a
  // single entry would have no m.Index[1] to read.
  return kind != "label_edit" && kind != "label_jid" && kind != "label_message" && kind != "setting_pushName" &&
         kind != "setting_unarchiveChats";
}

// Fills the fields the typed events share; the record's timestamp is taken as milliseconds since
// the epoch. The caller sets the target and the Action.
template <typename T>
std::shared_ptr<T> change(const proto::SyncActionValue& action, bool fullSync) {
  auto e = std::make_shared<T>();
  e->Timestamp = events::Time(std::chrono::milliseconds(action.timestamp()));
  e->FromFullSync = fullSync;
  return e;
}

// Needs an index of at least five entries, which the count check in dispatchAppState ensures for
// both kinds that come here. A "0" in the last one means no sender is given; a sender that doesn't
// parse also leaves SenderJID at its default, and the event still goes out.
template <typename T>
void fillMessageRecord(T& e, const std::vector<std::string>& index, const JID& chat) {
  e.ChatJID = chat;
  e.MessageID = index[2];
  e.IsFromMe = index[3] == "1";
  if (index[4] != "0") {
    if (auto sender = types::ParseJID(index[4])) e.SenderJID = *sender;
  }
}

}  // namespace

// Works in a fixed order: the raw event, the index checks, the store update, then the typed event.
// A record that fails a check has therefore already been sent as a raw AppState event, but changes
// nothing in the store.
void Client::dispatchAppState(const Context& ctx, const appstate::Mutation& m, bool fullSync, bool emitOnFullSync) {
  if (m.Operation != proto::SyncdMutation::SET) return;
  // This silences events only, not store writes. With fullSync true and emitOnFullSync false, a
  // "pin_v1" record still reaches PutPinned but no listener hears of it.
  const bool emit = !fullSync || emitOnFullSync;
  if (emit) {
    auto evt = std::make_shared<events::AppState>();
    evt->Index = m.Index;
    evt->SyncActionValue = m.Action;
    dispatchEvent(evt);
  }
  if (m.Index.empty()) {
    Log->Warnf("Ignoring app state record with an empty index");
    return;
  }
  const std::string& kind = m.Index[0];
  const size_t needed = neededEntries(kind);
  if (needed == 0) return;  // a kind this client does not act on
  // Only too few entries are refused; extra ones are ignored.
  if (m.Index.size() < needed) {
    Log->Warnf("Ignoring app state record {} with {} index entries (needs {})", kind, m.Index.size(), needed);
    return;
  }
  JID jid;
  if (hasChatJID(kind)) {
    auto parsed = types::ParseJID(m.Index[1]);
    if (!parsed) {
      Log->Warnf("Ignoring app state record {} with invalid JID {}: {}", kind, m.Index[1], format_as(parsed.error()));
      return;
    }
    jid = *parsed;
  }

  const auto& a = m.Action;
  Error storeErr;
  events::EventPtr evt;
  if (kind == "mute") {
    auto e = change<events::Mute>(a, fullSync);
    e->JID = jid;
    e->Action = a.muteaction();
    if (Store->ChatSettings) {
      // Three cases: not muted stores the zero time point, which clears an earlier mute; muted
      // with an end of 1700000000000 stores that instant in milliseconds; muted with an end of 0
      // or below has no end time and stores MutedForever.
      store::TimePoint until{};
      if (a.muteaction().muted()) {
        const int64_t end = a.muteaction().muteendtimestamp();
        until = end > 0 ? store::TimePoint(std::chrono::milliseconds(end)) : MutedForever;
      }
      storeErr = Store->ChatSettings->PutMutedUntil(ctx, jid, until);
    }
    evt = e;
  } else if (kind == "pin_v1") {
    auto e = change<events::Pin>(a, fullSync);
    e->JID = jid;
    e->Action = a.pinaction();
    if (Store->ChatSettings) storeErr = Store->ChatSettings->PutPinned(ctx, jid, a.pinaction().pinned());
    evt = e;
  } else if (kind == "archive") {
    auto e = change<events::Archive>(a, fullSync);
    e->JID = jid;
    e->Action = a.archivechataction();
    if (Store->ChatSettings) storeErr = Store->ChatSettings->PutArchived(ctx, jid, a.archivechataction().archived());
    evt = e;
  } else if (kind == "contact") {
    auto e = change<events::Contact>(a, fullSync);
    e->JID = jid;
    e->Action = a.contactaction();
    if (Store->Contacts) {
      storeErr = Store->Contacts->PutContactName(ctx, jid, a.contactaction().fullname(), a.contactaction().firstname());
    }
    evt = e;
  } else if (kind == "clearChat") {
    // From here to "label_message" the kinds only produce an event; nothing is written to the
    // store.
    auto e = change<events::ClearChat>(a, fullSync);
    e->JID = jid;
    e->Action = a.clearchataction();
    evt = e;
  } else if (kind == "deleteChat") {
    auto e = change<events::DeleteChat>(a, fullSync);
    e->JID = jid;
    e->Action = a.deletechataction();
    evt = e;
  } else if (kind == "markChatAsRead") {
    auto e = change<events::MarkChatAsRead>(a, fullSync);
    e->JID = jid;
    e->Action = a.markchatasreadaction();
    evt = e;
  } else if (kind == "userStatusMute") {
    auto e = change<events::UserStatusMute>(a, fullSync);
    e->JID = jid;
    e->Action = a.userstatusmuteaction();
    evt = e;
  } else if (kind == "star") {
    auto e = change<events::Star>(a, fullSync);
    fillMessageRecord(*e, m.Index, jid);
    e->Action = a.staraction();
    evt = e;
  } else if (kind == "deleteMessageForMe") {
    auto e = change<events::DeleteForMe>(a, fullSync);
    fillMessageRecord(*e, m.Index, jid);
    e->Action = a.deletemessageformeaction();
    evt = e;
  } else if (kind == "label_edit") {
    auto e = change<events::LabelEdit>(a, fullSync);
    e->LabelID = m.Index[1];
    e->Action = a.labeleditaction();
    evt = e;
  } else if (kind == "label_jid") {
    auto e = change<events::LabelAssociationChat>(a, fullSync);
    e->LabelID = m.Index[1];
    // Unlike the JID in the second entry, one that doesn't parse here doesn't reject the record:
    // the event goes out with a default JID.
    if (auto chat = types::ParseJID(m.Index[2])) e->JID = *chat;
    e->Action = a.labelassociationaction();
    evt = e;
  } else if (kind == "label_message") {
    auto e = change<events::LabelAssociationMessage>(a, fullSync);
    e->LabelID = m.Index[1];
    if (auto chat = types::ParseJID(m.Index[2])) e->JID = *chat;
    e->MessageID = m.Index[3];
    e->Action = a.labelassociationaction();
    evt = e;
  } else if (kind == "setting_pushName") {
    auto e = change<events::PushNameSetting>(a, fullSync);
    e->Action = a.pushnamesetting();
    // The push name belongs to the device record itself, so it is set in memory and then saved as
    // a whole. A failed save is logged, and the new name stays in use in memory.
    Store->SetPushName(a.pushnamesetting().name());
    if (auto err = Store->Save(ctx)) Log->Errorf("Failed to save device store after updating push name: {}", format_as(err));
    evt = e;
  } else if (kind == "setting_unarchiveChats") {
    auto e = change<events::UnarchiveChatsSetting>(a, fullSync);
    e->Action = a.unarchivechatssetting();
    evt = e;
  }
  // A failed write is logged and not returned, so the typed event below is still sent and the
  // caller can't tell that the store lags behind.
  if (storeErr) Log->Errorf("Failed to update device store after app state mutation: {}", format_as(storeErr));
  // evt is null for a kind that neededEntries lists but no branch above handles.
  if (emit && evt) dispatchEvent(evt);
}

}  // namespace tessera
