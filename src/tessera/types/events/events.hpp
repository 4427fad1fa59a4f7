#pragma once
// Everything the client tells the application that is not the answer to a
// call is an event: a typed record handed to every registered handler. A
// handler tells the kinds apart with As<T>(); kinds it does not know it
// ignores.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tessera/binary/node.hpp"
#include "tessera/proto/message.pb.h"
#include "tessera/types/events/message_info.hpp"
#include "tessera/types/jid.hpp"
#include "tessera/util/context.hpp"
#include "tessera/util/error.hpp"

namespace tessera::events {

using Time = std::chrono::system_clock::time_point;

class Event {
 public:
  virtual ~Event() = default;
  // The record's kind, for log lines ("events.Connected").
  virtual const char* Kind() const = 0;
};

using EventPtr = std::shared_ptr<const Event>;

// The record as T, or null when it is another kind.
template <typename T>
const T* As(const Event& e) { return dynamic_cast<const T*>(&e); }
template <typename T>
const T* As(const EventPtr& e) { return e ? dynamic_cast<const T*>(e.get()) : nullptr; }

#define TESSERA_EVENT_KIND(name) \
  const char* Kind() const override { return "events." #name; }

// ---- connection ---------------------------------------------------------

enum class ConnectFailureReason : int {
  Generic = 400,
  LoggedOut = 401,
  TempBanned = 402,
  MainDeviceGone = 403,
  ClientOutdated = 405,
  UnknownLogout = 406,
  BadUserAgent = 409,
  CATExpired = 413,
  CATInvalid = 414,
  NotFound = 415,
  ClientUnknown = 418,
  InternalServerError = 500,
  Experimental = 501,
  ServiceUnavailable = 503,
};
// 401, 403 and 406.
bool IsLoggedOut(ConnectFailureReason r);
// "%d: %s" with the reason's text, or "unknown error".
std::string String(ConnectFailureReason r);

enum class TempBanReason : int {
  SentToTooManyPeople = 101,
  BlockedByUsers = 102,
  CreatedTooManyGroups = 103,
  SentTooManySameMessage = 104,
  BroadcastList = 106,
};
std::string String(TempBanReason r);

struct QR final : Event {
  TESSERA_EVENT_KIND(QR)
  std::vector<std::string> Codes;
};

struct PairSuccess final : Event {
  TESSERA_EVENT_KIND(PairSuccess)
  types::JID ID;
  types::JID LID;
  std::string BusinessName;
  std::string Platform;
};

struct PairError final : Event {
  TESSERA_EVENT_KIND(PairError)
  types::JID ID;
  types::JID LID;
  std::string BusinessName;
  std::string Platform;
  tessera::Error Error;
};

struct QRScannedWithoutMultidevice final : Event {
  TESSERA_EVENT_KIND(QRScannedWithoutMultidevice)
};

struct Connected final : Event {
  TESSERA_EVENT_KIND(Connected)
};

struct Disconnected final : Event {
  TESSERA_EVENT_KIND(Disconnected)
};

struct LoggedOut final : Event {
  TESSERA_EVENT_KIND(LoggedOut)
  bool OnConnect = false;
  ConnectFailureReason Reason = ConnectFailureReason::Generic;
};

struct StreamReplaced final : Event {
  TESSERA_EVENT_KIND(StreamReplaced)
};

struct StreamError final : Event {
  TESSERA_EVENT_KIND(StreamError)
  std::string Code;
  binary::Node Raw;
};

struct ConnectFailure final : Event {
  TESSERA_EVENT_KIND(ConnectFailure)
  ConnectFailureReason Reason = ConnectFailureReason::Generic;
  std::string Message;
  binary::Node Raw;
  // When the client connects again by itself; zero when it does not.
  std::chrono::milliseconds ReconnectIn{0};
};

struct TemporaryBan final : Event {
  TESSERA_EVENT_KIND(TemporaryBan)
  TempBanReason Code = TempBanReason::SentToTooManyPeople;
  std::chrono::seconds Expire{0};
  // When the client connects again by itself (once the ban is over); zero
  // when it does not.
  std::chrono::milliseconds ReconnectIn{0};
  // "You've been temporarily banned: %v[. The ban expires in %v]"
  std::string String() const;
};

struct ClientOutdated final : Event {
  TESSERA_EVENT_KIND(ClientOutdated)
};

struct CATRefreshError final : Event {
  TESSERA_EVENT_KIND(CATRefreshError)
  tessera::Error Error;
};

struct ManualLoginReconnect final : Event {
  TESSERA_EVENT_KIND(ManualLoginReconnect)
};

struct KeepAliveTimeout final : Event {
  TESSERA_EVENT_KIND(KeepAliveTimeout)
  int ErrorCount = 0;
  Time LastSuccess;
};

struct KeepAliveRestored final : Event {
  TESSERA_EVENT_KIND(KeepAliveRestored)
};

// The device store could not be written (Error says why): messages that
// arrive meanwhile are left unacknowledged with the server. Raised once,
// until StoreWritable.
struct StoreUnwritable final : Event {
  TESSERA_EVENT_KIND(StoreUnwritable)
  tessera::Error Error;
};

// The device store writes again; the client connects anew so that the
// server delivers what was left unacknowledged.
struct StoreWritable final : Event {
  TESSERA_EVENT_KIND(StoreWritable)
};

struct OfflineSyncPreview final : Event {
  TESSERA_EVENT_KIND(OfflineSyncPreview)
  int Total = 0;
  int AppDataChanges = 0;
  int Messages = 0;
  int Notifications = 0;
  int Receipts = 0;
};

struct OfflineSyncCompleted final : Event {
  TESSERA_EVENT_KIND(OfflineSyncCompleted)
  int Count = 0;
};

// ---- messages -----------------------------------------------------------

struct NewsletterMessageMeta {
  Time EditTS;
  Time OriginalTS;
};

// The server's acknowledgement of a received message node, while it is held
// back (Client::DeferMessageAck): sent when the last copy is released.
struct MessageAck {
  // Store writes made once the acknowledgement has been sent (a record of
  // when it was), committed with the client's deferred writes.
  struct SentWrites {
    std::mutex mu;
    std::vector<std::function<tessera::Error(const tessera::Context&)>> writes;
  };
  std::function<void()> Release;
  const std::shared_ptr<SentWrites> AfterSent = std::make_shared<SentWrites>();
  MessageAck() = default;
  MessageAck(const MessageAck&) = delete;
  MessageAck& operator=(const MessageAck&) = delete;
  ~MessageAck() {
    std::function<void()> release;
    {
      std::lock_guard<std::mutex> l(mu_);
      release = std::move(Release);
    }
    if (release) release();
  }
  // Never acknowledged: the server delivers the message again. Only while
  // the caller holds a copy; holders on several threads may each cancel.
  void Cancel() {
    std::lock_guard<std::mutex> l(mu_);
    Release = nullptr;
  }
  bool Cancelled() {
    std::lock_guard<std::mutex> l(mu_);
    return !Release;
  }
  // write runs (in a store transaction) once the acknowledgement was sent;
  // never when it is cancelled or could not be sent.
  void WriteAfterSent(std::function<tessera::Error(const tessera::Context&)> write) {
    std::lock_guard<std::mutex> l(AfterSent->mu);
    AfterSent->writes.push_back(std::move(write));
  }

 private:
  std::mutex mu_;
};

struct Message final : Event {
  TESSERA_EVENT_KIND(Message)
  MessageInfo Info;
  // Set while acknowledgements are held back: keep a copy until the message
  // is safe, then let it go.
  std::shared_ptr<MessageAck> Ack;
  // The content after unwrapping; may point inside RawMessage.
  std::shared_ptr<const proto::Message> Message;
  bool IsEphemeral = false;
  bool IsViewOnce = false;
  bool IsViewOnceV2 = false;
  bool IsViewOnceV2Extension = false;
  bool IsDocumentWithCaption = false;
  bool IsLottieSticker = false;
  bool IsEdit = false;
  // The archived web message (encoded) for messages that came from history
  // sync; absent for live messages.
  std::optional<std::vector<uint8_t>> SourceWebMsg;
  std::string UnavailableRequestID;
  int RetryCount = 0;
  std::optional<NewsletterMessageMeta> NewsletterMeta;
  // The content exactly as decrypted.
  std::shared_ptr<const proto::Message> RawMessage;
  // What the client's DecryptedMessageHook noted while the decryption
  // committed (empty: nothing).
  std::string AppNote;

  // Sets Message from RawMessage and peels the known wrappers, setting the
  // flags of those it found. Returns this event.
  struct Message& UnwrapRaw();
};

struct UndecryptableMessage final : Event {
  TESSERA_EVENT_KIND(UndecryptableMessage)
  MessageInfo Info;
  bool IsUnavailable = false;
  std::string UnavailableType;
  std::string DecryptFailMode;
};

// The fields of the message source come first.
struct Receipt final : Event, MessageSource {
  TESSERA_EVENT_KIND(Receipt)
  std::vector<std::string> MessageIDs;
  Time Timestamp;
  ReceiptType Type;
  types::JID MessageSender;
};

struct PushName final : Event {
  TESSERA_EVENT_KIND(PushName)
  types::JID JID;
  std::shared_ptr<const MessageInfo> Message;
  std::string OldPushName;
  std::string NewPushName;
};

struct BusinessName final : Event {
  TESSERA_EVENT_KIND(BusinessName)
  types::JID JID;
  std::shared_ptr<const MessageInfo> Message;
  std::string OldBusinessName;
  std::string NewBusinessName;
};

struct IdentityChange final : Event {
  TESSERA_EVENT_KIND(IdentityChange)
  types::JID JID;
  Time Timestamp;
  bool Implicit = false;
};

}  // namespace tessera::events
