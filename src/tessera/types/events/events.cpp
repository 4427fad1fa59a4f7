/*
 * Turns event data into text for people and peels received messages down to their content. The
 * text half maps connect failure and ban codes to sentences through lookup helpers that return
 * null for a code without text, and the String functions then supply a fallback.
 * TemporaryBan::String builds on these and adds the remaining time. UnwrapRaw is separate: it
 * walks from RawMessage through the known wrappers, recording each one it removes as a flag or,
 * for device-sent messages, as metadata in Info.
 */
#include "tessera/types/events/events.hpp"

#include <fmt/format.h>

namespace tessera::events {

std::string MessageSource::SourceString() const {
  if (Sender == Chat) return Chat.String();
  return fmt::format("{} in {}", Sender.String(), Chat.String());
}

// TempBanned (402) does not count, so a ban is not taken for the end of the login.
bool IsLoggedOut(ConnectFailureReason r) {
  return r == ConnectFailureReason::LoggedOut || r == ConnectFailureReason::MainDeviceGone ||
         r == ConnectFailureReason::UnknownLogout;
}

namespace {

const char* ReasonText(ConnectFailureReason r) {
  switch (r) {
    case ConnectFailureReason::LoggedOut: return "logged out from another device";
    case ConnectFailureReason::TempBanned: return "account temporarily banned";
    case ConnectFailureReason::MainDeviceGone: return "primary device was logged out";
    case ConnectFailureReason::ClientOutdated: return "client is out of date";
    case ConnectFailureReason::UnknownLogout: return "logged out for unknown reason";
    case ConnectFailureReason::BadUserAgent: return "client user agent was rejected";
    case ConnectFailureReason::CATExpired: return "messenger crypto auth token has expired";
    case ConnectFailureReason::CATInvalid: return "messenger crypto auth token is invalid";
    default: return nullptr;
  }
}

const char* BanText(TempBanReason r) {
  switch (r) {
    case TempBanReason::SentToTooManyPeople:
      return "you sent too many messages to people who don't have you in their address books";
    case TempBanReason::BlockedByUsers: return "too many people blocked you";
    case TempBanReason::CreatedTooManyGroups:
      return "you created too many groups with people who don't have you in their address books";
    case TempBanReason::SentTooManySameMessage: return "you sent the same message to too many people";
    case TempBanReason::BroadcastList: return "you sent too many messages to a broadcast list";
  }
  // Reached for a value outside the enum, such as 105; the caller must check for null.
  return nullptr;
}

// A duration the way people read it: "1h2m3s", "45s", "0s".
std::string HumanDuration(std::chrono::seconds d) {
  int64_t s = d.count();
  std::string out;
  // The sign is written once and the split works on a positive number, since / and % would
  // otherwise make each part negative.
  if (s < 0) {
    out = "-";
    s = -s;
  }
  // For 3725 seconds: h = 1, m = 62 % 60 = 2, sec = 5, giving "1h2m5s". Minutes are kept after
  // hours even when zero: 3605 gives "1h0m5s".
  int64_t h = s / 3600, m = (s / 60) % 60, sec = s % 60;
  if (h) out += fmt::format("{}h{}m", h, m);
  else if (m) out += fmt::format("{}m", m);
  out += fmt::format("{}s", sec);
  return out;
}

}  // namespace

std::string String(ConnectFailureReason r) {
  const char* t = ReasonText(r);
  return fmt::format("{}: {}", static_cast<int>(r), t ? t : "unknown error");
}

std::string String(TempBanReason r) {
  const char* t = BanText(r);
  return fmt::format("{}: {}", static_cast<int>(r),
                     t ? t : "you may have violated the terms of service (unknown error)");
}

std::string TemporaryBan::String() const {
  // A zero Expire leaves out the expiry sentence. The events:: prefix is needed because the member
  // String hides the free functions.
  if (Expire.count() == 0) return fmt::format("You've been temporarily banned: {}", events::String(Code));
  return fmt::format("You've been temporarily banned: {}. The ban expires in {}", events::String(Code),
                     HumanDuration(Expire));
}

struct Message& Message::UnwrapRaw() {
  // Starting from RawMessage makes a repeated call end at the same content; the flags are only set
  // here, never cleared.
  Message = RawMessage;
  if (!Message) return *this;
  // Each step looks at the result of the previous one; the unwrapped content
  // shares ownership with the raw message it lives in.
  auto inner = [this](const proto::FutureProofMessage& w) {
    // The aliasing constructor points at the nested message but shares the raw message's reference
    // count, so nothing is copied.
    return std::shared_ptr<const proto::Message>(Message, &w.message());
  };
  // The has_message checks matter: protobuf returns an empty default for an unset field, which
  // would replace the real content.
  if (Message->has_devicesentmessage() && Message->devicesentmessage().has_message()) {
    const auto& dsm = Message->devicesentmessage();
    Info.DeviceSentMeta = DeviceSentMeta{dsm.destinationjid(), dsm.phash()};
    Message = std::shared_ptr<const proto::Message>(Message, &dsm.message());
  }
  // Wrappers are tested once each, in this order: a view-once message inside an ephemeral one sets
  // both flags, but an ephemeral one inside a view-once one stays wrapped.
  if (Message->has_ephemeralmessage() && Message->ephemeralmessage().has_message()) {
    Message = inner(Message->ephemeralmessage());
    IsEphemeral = true;
  }
  if (Message->has_viewoncemessage() && Message->viewoncemessage().has_message()) {
    Message = inner(Message->viewoncemessage());
    IsViewOnce = true;
  }
  if (Message->has_viewoncemessagev2() && Message->viewoncemessagev2().has_message()) {
    Message = inner(Message->viewoncemessagev2());
    IsViewOnce = true;
    IsViewOnceV2 = true;
  }
  if (Message->has_viewoncemessagev2extension() && Message->viewoncemessagev2extension().has_message()) {
    Message = inner(Message->viewoncemessagev2extension());
    // The later forms also set the flags of the earlier ones, so testing IsViewOnce alone covers
    // all three.
    IsViewOnce = true;
    IsViewOnceV2 = true;
    IsViewOnceV2Extension = true;
  }
  if (Message->has_lottiestickermessage() && Message->lottiestickermessage().has_message()) {
    Message = inner(Message->lottiestickermessage());
    IsLottieSticker = true;
  }
  if (Message->has_documentwithcaptionmessage() && Message->documentwithcaptionmessage().has_message()) {
    Message = inner(Message->documentwithcaptionmessage());
    IsDocumentWithCaption = true;
  }
  if (Message->has_editedmessage() && Message->editedmessage().has_message()) {
    Message = inner(Message->editedmessage());
    IsEdit = true;
  }
  return *this;
}

}  // namespace tessera::events
