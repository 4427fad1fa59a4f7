#pragma once
// What SendMessage takes besides the message, and what it gives back.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "signal/session.hpp"
#include "tessera/binary/node.hpp"
#include "tessera/prekeys.hpp"
#include "tessera/types/events/message_info.hpp"
#include "tessera/types/jid.hpp"
#include "tessera/util/context.hpp"

namespace tessera {

struct SendRequestExtra {
  std::string ID;             // empty: a new id is generated
  types::JID InlineBotJID;    // bots only
  bool Peer = false;          // to another device of the own account
  Duration Timeout{};         // wait for the server's ack; 0 means 75 s, negative means no limit
  std::string MediaHandle;    // newsletters only
  std::optional<events::MsgMetaInfo> Meta;
};

struct MessageDebugTimings {
  Duration Queue{};
  Duration Marshal{};
  Duration GetParticipants{};
  Duration GetDevices{};
  Duration GroupEncrypt{};
  Duration PeerEncrypt{};
  Duration Send{};
  Duration Resp{};
  Duration Retry{};
};

struct SendResponse {
  std::chrono::system_clock::time_point Timestamp{};
  std::string ID;
  int64_t ServerID = 0;
  MessageDebugTimings DebugTimings;
  types::JID Sender;
};

inline constexpr auto DefaultSendTimeout = std::chrono::seconds(75);

class Client;

// One device's copy of a message: its "enc" node, and whether it is a prekey
// message (the sender's device identity must then go along).
struct EncryptedFor {
  binary::Node enc;
  bool includeIdentity = false;
};
// The bundle as the Signal library takes it.
libsignal::PreKeyBundle toLibraryBundle(const PreKeyBundle& b);

// One "enc" node for one device. Without a bundle the session must exist
// (ErrNoSession otherwise); with one, a new session is built from it first.
// Used by sends and by re-sends for retry receipts.
Result<EncryptedFor> encryptMessageForDevice(Client& cli, const Context& ctx, const std::string& plaintext,
                                             const types::JID& to, const std::optional<PreKeyBundle>& bundle,
                                             const binary::Attrs& extraAttrs);

}  // namespace tessera
