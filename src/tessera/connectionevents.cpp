// What the server says about the connection: login accepted or refused,
// stream errors, offline sync, and requests of its own.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>

#include "tessera/client.hpp"
#include "tessera/store/clientpayload.hpp"

namespace tessera {

using binary::Node;
using events::ConnectFailureReason;

void Client::handleConnectSuccess(const Node& node) {
  Log->Infof("Successfully authenticated");
  {
    std::lock_guard<std::mutex> l(lastConnectMu);
    lastSuccessfulConnect = now();
  }
  autoReconnectErrors = 0;
  refusedLogins_ = 0;
  isLoggedIn = true;

  auto lid = node.AttrGetter().OptionalJID("lid");
  if (Store->GetLID().IsEmpty() && lid) {
    Store->SetLID(*lid);
    if (auto err = Store->Save(Context::Background())) {
      Log->Warnf("Failed to save device after updating LID: {}", format_as(err));
    } else {
      Log->Infof("Updated LID to {}", lid->String());
    }
    if (auto ownID = Store->GetID(); Store->LIDs && ownID) {
      if (auto err = Store->LIDs->PutLIDMapping(Context::Background(), lid->ToNonAD(), ownID->ToNonAD()))
        Log->Warnf("Failed to store own LID mapping: {}", format_as(err));
    }
  }
  go([this] { postLogin(); });
}

void Client::postLogin() {
  // Ends with the client, so that shutdown does not wait for answers.
  const Context& ctx = lifetimeCtx_;
  auto dbCount = Store->PreKeys ? Store->PreKeys->UploadedPreKeyCount(ctx) : Result<int>(ErrNotLoggedIn);
  if (!dbCount) {
    Log->Errorf("Failed to get number of prekeys in database: {}", format_as(dbCount.error()));
  } else if (auto serverCount = getServerPreKeyCount(ctx); !serverCount) {
    Log->Warnf("Failed to get number of prekeys on server: {}", format_as(serverCount.error()));
  } else {
    Log->Debugf("Database has {} prekeys, server says we have {}", *dbCount, *serverCount);
    if (*dbCount < MinPreKeyCount || *serverCount < MinPreKeyCount) {
      uploadPreKeys(ctx);
      if (auto after = getServerPreKeyCount(ctx)) Log->Debugf("Prekey count after upload: {}", *after);
    }
  }
  if (auto err = SetPassive(ctx, false)) Log->Warnf("Failed to send post-connect passive IQ: {}", format_as(err));
  dispatchEvent(std::make_shared<events::Connected>());
  closeSocketWaitChan();
  // Sends cut off by the last connection go out again now.
  if (auto* p = pipelinePtr_.load(std::memory_order_acquire)) p->OnReady();
}

namespace {
// The server closes the connection after every refusal. After most, that
// close is no lost connection to reconnect at once: the refusal says what
// comes next. Session refusals (413, 414) and the server's own trouble
// (500, 503) are left to the automatic reconnect.
bool refusalClosesForGood(int code) { return code != 413 && code != 414 && code != 500 && code != 503; }
}  // namespace

namespace {
// A stream error after which the server's close is no lost connection: the
// device was removed, or another connection took over.
bool streamErrorClosesForGood(const Node& node) {
  std::string code = node.AttrGetter().OptionalString("code");
  std::string conflictType;
  if (auto [conflict, found] = node.GetOptionalChildByTag("conflict"); found)
    conflictType = conflict.AttrGetter().OptionalString("type");
  return (code == "401" && conflictType == "device_removed") || conflictType == "replaced";
}
}  // namespace

void Client::handleConnectionVerdict(Node node, uint64_t epoch) {
  // Decided as the frame arrives, for the connection it came on: its close
  // often follows in the same read and may be reported before any handler
  // runs.
  if (node.Tag == "failure") {
    if (refusalClosesForGood(static_cast<int>(node.AttrGetter().Int("reason")))) expectEnd(epoch);
  } else if (streamErrorClosesForGood(node)) {
    expectEnd(epoch);
  } else {
    // A stream error after which the client connects again (503, 515, an
    // unknown code) keeps its place in the queue: the close that follows is
    // a lost connection and reconnects without this handler, and the
    // handler ends the connection's requests and sends, which must come
    // after the nodes queued before it. Run ahead of a held-up queue, a 503
    // left the next connection's login unhandled.
    queueNode(QueuedNode{std::move(node), epoch});
    return;
  }
  // Handled at once, whatever the handler queue is doing: its loop ends
  // with the connection this close ends, and after an expected close no
  // new connection comes to run what it left (only this handler starts
  // one).
  auto it = nodeHandlers.find(node.Tag);
  if (it == nodeHandlers.end()) return;
  auto shared = std::make_shared<const Node>(std::move(node));
  go([this, handler = it->second, shared, epoch] {
    try {
      handler(*shared, epoch);
    } catch (const std::exception& e) {
      Log->Errorf("Node handler for {} failed: {}", shared->XMLString(), e.what());
    } catch (...) {
      Log->Errorf("Node handler for {} failed", shared->XMLString());
    }
  });
}

void Client::handleConnectFailure(const Node& node, uint64_t epoch) {
  auto ag = node.AttrGetter();
  auto reason = static_cast<ConnectFailureReason>(ag.Int("reason"));
  std::string message = ag.OptionalString("message");
  int code = static_cast<int>(reason);

  bool cat = code == 413 || code == 414;
  std::shared_lock<std::shared_mutex> readLock;
  if (cat) {
    readLock = std::shared_lock<std::shared_mutex>(socketLock);
  } else if (refusalClosesForGood(code)) {
    // The server's close that follows is not a lost connection: no event,
    // and no reconnect unless one is scheduled below.
    expectEnd(epoch);
  }
  if (code == 403) {
    Log->Debugf("Message for 403 connect failure: {} / {}", ag.OptionalString("logout_message_header"),
                ag.OptionalString("logout_message_subtext"));
  }
  // A refusal that may pass is tried again later, growing the wait with each
  // refusal in a row, so that a paired device neither gives up for good nor
  // knocks on the server every few seconds.
  const bool mayRetry = EnableAutoReconnect && Store->GetID().has_value();
  auto nextDelay = [this] {
    int n = std::min(refusedLogins_.fetch_add(1), 30);
    Duration d = Timing.RefusedReconnectFirst;
    for (int i = 0; i < n && d < Timing.RefusedReconnectMax; ++i) d *= 2;
    return std::min(d, Timing.RefusedReconnectMax);
  };
  auto millis = [](Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); };

  if (events::IsLoggedOut(reason)) {
    Log->Infof("Got {} connect failure, sending LoggedOut event and deleting session", events::String(reason));
    auto evt = std::make_shared<events::LoggedOut>();
    evt->OnConnect = true;
    evt->Reason = reason;
    dispatchEventAsync(evt);
    if (auto err = deleteStore()) Log->Warnf("Failed to delete store after {} failure: {}", code, format_as(err));
  } else if (reason == ConnectFailureReason::TempBanned) {
    Log->Warnf("Temporary ban connect failure: {}", node.XMLString());
    auto evt = std::make_shared<events::TemporaryBan>();
    evt->Code = static_cast<events::TempBanReason>(ag.OptionalInt("code"));
    evt->Expire = std::chrono::seconds(std::max<int64_t>(ag.OptionalInt("expire"), 0));
    if (mayRetry) {
      // Once the ban is over; a ban without an end is tried like any refusal.
      Duration delay = evt->Expire.count() > 0 ? Duration(evt->Expire) : nextDelay();
      evt->ReconnectIn = millis(delay);
      reconnectAfterRefusal(epoch, delay);
    }
    dispatchEventAsync(evt);
  } else if (reason == ConnectFailureReason::ClientOutdated) {
    Log->Errorf("Client outdated (405) connect failure (client version: {})", store::CurrentWAVersion().String());
    dispatchEventAsync(std::make_shared<events::ClientOutdated>());
  } else if (cat && RefreshCAT) {
    Log->Infof("Got {}/{} connect failure, refreshing CAT before reconnecting...", code, message);
    if (auto err = RefreshCAT()) {
      Log->Errorf("Failed to refresh CAT: {}", format_as(err));
      expectEnd(epoch);
      auto evt = std::make_shared<events::CATRefreshError>();
      evt->Error = err;
      dispatchEventAsync(evt);
    }
  } else if (cat || code == 500 || code == 503) {
    Log->Warnf("Got {}/{} connect failure, assuming automatic reconnect will handle it", code, message);
  } else {
    auto evt = std::make_shared<events::ConnectFailure>();
    evt->Reason = reason;
    evt->Message = message;
    evt->Raw = node;
    if (reason == ConnectFailureReason::BadUserAgent) {
      // Only a change on this side helps; trying again would be refused again.
      Log->Errorf("User agent rejected (409) connect failure: {}", node.XMLString());
    } else {
      Log->Warnf("Unknown connect failure: {}", node.XMLString());
      if (mayRetry) {
        Duration delay = nextDelay();
        evt->ReconnectIn = millis(delay);
        reconnectAfterRefusal(epoch, delay);
      }
    }
    dispatchEventAsync(evt);
  }
}

void Client::reconnectAfterRefusal(uint64_t epoch, Duration delay) {
  go([this, epoch, delay] {
    {
      // The refused connection is of no further use; the server closes it
      // too, but the wait below must not depend on that.
      std::unique_lock<std::shared_mutex> l(socketLock);
      if (connEpoch_.load() == epoch && (socket || conn_)) unlockedDisconnect();
    }
    Log->Infof("Reconnecting after {} following a refused login",
               std::chrono::duration_cast<std::chrono::milliseconds>(delay));
    Timing.Sleep(delay, lifetimeCtx_);
    if (lifetimeCtx_.Done()) return;
    // Connected again meanwhile by someone else: nothing left to do.
    if (connEpoch_.load() != epoch) return;
    Error err = connect();
    if (!err || err.Is(ErrAlreadyConnected) || lifetimeCtx_.Done()) return;
    Log->Errorf("Error reconnecting after a refused login: {}", format_as(err));
    if (AutoReconnectHook && !AutoReconnectHook(err)) {
      Log->Debugf("AutoReconnectHook returned false, not reconnecting");
      return;
    }
    autoReconnect();
  });
}

void Client::handleStreamError(const Node& node, uint64_t epoch) {
  // The handler queue outlives connections: a stream error still queued when
  // its connection closed is handled after the reconnect. Its connection's
  // end was seen when it closed; the new connection (its login, its
  // requests, its sends) is none of its business.
  bool current;
  {
    std::shared_lock<std::shared_mutex> l(socketLock);
    current = epoch == connEpoch_.load();
    if (current) {
      isLoggedIn = false;
      connectionEnded(node, epoch);
      clearResponseWaiters(node);
    }
  }
  if (!current) Log->Debugf("Stream error of an earlier connection handled after the reconnect: {}", node.XMLString());
  std::string code = node.AttrGetter().OptionalString("code");
  std::string conflictType;
  if (auto [conflict, found] = node.GetOptionalChildByTag("conflict"); found)
    conflictType = conflict.AttrGetter().OptionalString("type");

  if (code == "515" && !current) {
    Log->Infof("Got 515 code for a connection that is already over, not reconnecting again");
  } else if (code == "515") {
    if (DisableLoginAutoReconnect) {
      Log->Infof("Got 515 code, but login autoreconnect is disabled, not reconnecting");
      dispatchEvent(std::make_shared<events::ManualLoginReconnect>());
      return;
    }
    Log->Infof("Got 515 code, reconnecting...");
    // The server closes the stream next; that close is ours to handle, not a
    // lost connection.
    expectEnd(epoch);
    go([this] {
      Disconnect();
      if (auto err = connect()) {
        Log->Errorf("Failed to reconnect after 515 code: {}", format_as(err));
        // Keep trying rather than stay offline until a restart.
        if (!err.Is(ErrAlreadyConnected)) autoReconnect();
      }
    });
  } else if (code == "401" && conflictType == "device_removed") {
    expectEnd(epoch);
    Log->Infof("Got device removed stream error, sending LoggedOut event and deleting session");
    auto evt = std::make_shared<events::LoggedOut>();
    evt->OnConnect = false;
    evt->Reason = ConnectFailureReason::LoggedOut;
    dispatchEventAsync(evt);
    if (auto err = deleteStore()) Log->Warnf("Failed to delete store after device_removed error: {}", format_as(err));
  } else if (conflictType == "replaced") {
    expectEnd(epoch);
    Log->Infof("Got replaced stream error, sending StreamReplaced event");
    dispatchEventAsync(std::make_shared<events::StreamReplaced>());
  } else if (code == "503") {
    Log->Warnf("Got 503 stream error, assuming automatic reconnect will handle it");
  } else if (RefreshCAT && (code == "413" || code == "414")) {
    Log->Infof("Got {} stream error, refreshing CAT before reconnecting...", code);
    std::shared_lock<std::shared_mutex> l(socketLock);
    if (auto err = RefreshCAT()) {
      Log->Errorf("Failed to refresh CAT: {}", format_as(err));
      expectEnd(epoch);
      auto evt = std::make_shared<events::CATRefreshError>();
      evt->Error = err;
      dispatchEventAsync(evt);
    }
  } else {
    Log->Errorf("Unknown stream error: {}", node.XMLString());
    auto evt = std::make_shared<events::StreamError>();
    evt->Code = code;
    evt->Raw = node;
    dispatchEventAsync(evt);
  }
}

void Client::handleIB(const Node& node) {
  for (const auto& child : node.GetChildren()) {
    auto ag = child.AttrGetter();
    if (child.Tag == "offline_preview") {
      auto evt = std::make_shared<events::OfflineSyncPreview>();
      evt->Total = static_cast<int>(ag.OptionalInt("count"));
      evt->AppDataChanges = static_cast<int>(ag.OptionalInt("appdata"));
      evt->Messages = static_cast<int>(ag.OptionalInt("message"));
      evt->Notifications = static_cast<int>(ag.OptionalInt("notification"));
      evt->Receipts = static_cast<int>(ag.OptionalInt("receipt"));
      dispatchEvent(evt);
    } else if (child.Tag == "offline") {
      auto evt = std::make_shared<events::OfflineSyncCompleted>();
      evt->Count = static_cast<int>(ag.OptionalInt("count"));
      dispatchEvent(evt);
    } else if (child.Tag == "downgrade_webclient") {
      dispatchEventAsync(std::make_shared<events::QRScannedWithoutMultidevice>());
    }
  }
}

void Client::handleIQ(const Node& node) {
  const auto& children = node.GetChildren();
  if (children.size() != 1) return;
  auto from = node.AttrGetter().OptionalJID("from");
  if (!from || *from != types::ServerJID) return;
  auto it = iqHandlers.find(children[0].Tag);
  if (it != iqHandlers.end()) it->second(node);
}

}  // namespace tessera
