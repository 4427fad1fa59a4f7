#pragma once
// Changes to the account's synchronised settings (app state), one event per
// decoded record, and the end of a full sync of a collection.
#include <string>
#include <vector>

#include "tessera/proto/appstate.pb.h"
#include "tessera/types/events/events.hpp"

namespace tessera::events {

// Every SET record, whatever its kind.
struct AppState final : Event {
  TESSERA_EVENT_KIND(AppState)
  std::vector<std::string> Index;
  proto::SyncActionValue SyncActionValue;
};

struct AppStateSyncComplete final : Event {
  TESSERA_EVENT_KIND(AppStateSyncComplete)
  std::string Name;
};

// The fields every kind below shares: the time of the action and whether it
// came from a full sync.
struct AppStateChange : Event {
  Time Timestamp{};
  bool FromFullSync = false;
};

struct Mute final : AppStateChange {
  TESSERA_EVENT_KIND(Mute)
  types::JID JID;
  proto::MuteAction Action;
};

struct Pin final : AppStateChange {
  TESSERA_EVENT_KIND(Pin)
  types::JID JID;
  proto::PinAction Action;
};

struct Archive final : AppStateChange {
  TESSERA_EVENT_KIND(Archive)
  types::JID JID;
  proto::ArchiveChatAction Action;
};

struct Contact final : AppStateChange {
  TESSERA_EVENT_KIND(Contact)
  types::JID JID;
  proto::ContactAction Action;
};

struct ClearChat final : AppStateChange {
  TESSERA_EVENT_KIND(ClearChat)
  types::JID JID;
  proto::ClearChatAction Action;
};

struct DeleteChat final : AppStateChange {
  TESSERA_EVENT_KIND(DeleteChat)
  types::JID JID;
  proto::DeleteChatAction Action;
};

struct MarkChatAsRead final : AppStateChange {
  TESSERA_EVENT_KIND(MarkChatAsRead)
  types::JID JID;
  proto::MarkChatAsReadAction Action;
};

struct UserStatusMute final : AppStateChange {
  TESSERA_EVENT_KIND(UserStatusMute)
  types::JID JID;
  proto::UserStatusMuteAction Action;
};

// Message-level records: the chat, the message id, whether this account
// sent it, and its sender (empty for none).
struct Star final : AppStateChange {
  TESSERA_EVENT_KIND(Star)
  types::JID ChatJID;
  types::JID SenderJID;
  bool IsFromMe = false;
  std::string MessageID;
  proto::StarAction Action;
};

struct DeleteForMe final : AppStateChange {
  TESSERA_EVENT_KIND(DeleteForMe)
  types::JID ChatJID;
  types::JID SenderJID;
  bool IsFromMe = false;
  std::string MessageID;
  proto::DeleteMessageForMeAction Action;
};

struct LabelEdit final : AppStateChange {
  TESSERA_EVENT_KIND(LabelEdit)
  std::string LabelID;
  proto::LabelEditAction Action;
};

struct LabelAssociationChat final : AppStateChange {
  TESSERA_EVENT_KIND(LabelAssociationChat)
  types::JID JID;
  std::string LabelID;
  proto::LabelAssociationAction Action;
};

struct LabelAssociationMessage final : AppStateChange {
  TESSERA_EVENT_KIND(LabelAssociationMessage)
  types::JID JID;
  std::string LabelID;
  std::string MessageID;
  proto::LabelAssociationAction Action;
};

struct PushNameSetting final : AppStateChange {
  TESSERA_EVENT_KIND(PushNameSetting)
  proto::PushNameSetting Action;
};

struct UnarchiveChatsSetting final : AppStateChange {
  TESSERA_EVENT_KIND(UnarchiveChatsSetting)
  proto::UnarchiveChatsSetting Action;
};

}  // namespace tessera::events
