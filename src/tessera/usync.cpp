// Device lists by usync query, the device-list cache, and the notification
// stanzas: device changes, own-device changes and encryption notices.
#include <algorithm>

#include "tessera/client.hpp"

namespace tessera {

using binary::Node;
using types::JID;

// Sends one usync request and returns the "list" element of the answer, whose children the caller
// reads. The call blocks until sendIQ returns. The request always describes itself as a single,
// complete page (index 0, last true), so splitting a large user set is left to the callers.
Result<Node> Client::usync(const Context& ctx, const std::vector<JID>& jids, const std::string& mode,
                           const std::string& context, binary::Value::Nodes query,
                           const std::vector<UsyncBotPersona>& bots) {
  // Built first, so a user list that cannot be made returns its error before a request is sent.
  TRY_ASSIGN(Node list, usyncUserList(jids, bots));
  Node usyncNode{"usync",
                 {{"sid", generateRequestID()}, {"mode", mode}, {"last", "true"}, {"index", "0"}, {"context", context}},
                 binary::Value::Nodes{Node{"query", {}, std::move(query)}, std::move(list)}};
  infoQuery q;
  q.Namespace = "usync";
  q.Type = iqGet;
  q.To = types::ServerJID;
  q.Content = binary::Value::Nodes{std::move(usyncNode)};
  q.Ctx = ctx;
  auto res = sendIQ(std::move(q));
  if (!res) return Error::Wrap("failed to send usync query", res.error());
  // An answer without usync/list is an error, which keeps it distinct from a list that is present
  // but has no users.
  auto [answer, ok] = res->GetOptionalChildByTag("usync", "list");
  if (!ok) return NewElementMissingError("list", "response to usync query");
  return answer;
}

// The cache lock is held only to read or fill the cache, never across a
// query: a send to a user already cached does not wait for another batch's
// query. An answer fills only entries that are still absent (or empty): an
// entry present by then came from a device notification or another query
// made meanwhile and is as new as the answer.
Result<std::vector<std::pair<JID, std::vector<JID>>>> Client::queryDeviceLists(const Context& ctx,
                                                                               const std::vector<JID>& users) {
  std::vector<std::pair<JID, std::vector<JID>>> out;
  // Users go out in chunks of at most UsyncMaxUsers. If the limit were 3, seven users would give
  // the ranges 0-3, 3-6 and 6-7; std::min keeps the last one inside the vector. A failing chunk
  // ends the whole call and drops the lists collected so far, though earlier chunks have already
  // filled the cache.
  for (size_t from = 0; from < users.size(); from += UsyncMaxUsers) {
    std::vector<JID> chunk(users.begin() + from, users.begin() + std::min(users.size(), from + UsyncMaxUsers));
    binary::Value::Nodes query{Node{"devices", {{"version", "2"}}, {}}};
    TRY_ASSIGN(Node list, usync(ctx, chunk, "query", "message", std::move(query)));
    // Taken after the answer has arrived and released at the end of this iteration, before the
    // next chunk is queried.
    std::lock_guard<std::mutex> l(userDevicesCacheLock);
    for (const auto& user : list.GetChildren()) {
      if (user.Tag != "user") continue;
      auto jid = user.AttrGetter().OptionalJID("jid");
      if (!jid) continue;
      auto userDevices = parseDeviceList(*jid, user.GetChildByTag("devices"));
      if (const auto* cached = userDevicesCache.Get(*jid); !cached || cached->devices.empty()) {
        // The list is copied into the cache together with its participant hash, so the two must be
        // replaced together. The copy has to come before the move into out below.
        userDevicesCache.Put(*jid, deviceCache{userDevices, participantListHashV2(userDevices)});
      }
      out.emplace_back(*jid, std::move(userDevices));
    }
  }
  return out;
}

// Returns one flat list: devices of cached users and bots first, then the queried ones, so the
// order need not follow jids. A cached user named twice contributes its devices twice. A failed
// query fails the whole call, unlike getDeviceLists, which reports failures per user.
Result<std::vector<JID>> Client::GetUserDevicesContext(const Context& ctx, const std::vector<JID>& jids) {
  std::vector<JID> devices;
  std::vector<JID> toQuery;
  {
    // The pointer returned by Get is used only while this lock is held; the devices are copied out
    // before the block ends.
    std::lock_guard<std::mutex> l(userDevicesCacheLock);
    for (const auto& jid : jids) {
      if (const auto* cached = userDevicesCache.Get(jid); cached && !cached->devices.empty()) {
        devices.insert(devices.end(), cached->devices.begin(), cached->devices.end());
      } else if (jid.Server == types::MessengerServer) {
        Log->Warnf("Device lookup for Messenger user {} is not supported", jid.String());
      } else if (jid.IsBot()) {
        devices.push_back(jid);
      } else {
        toQuery.push_back(jid);
      }
    }
  }
  // The lock must be released by now: queryDeviceLists takes the same non-recursive mutex and
  // would deadlock.
  if (!toQuery.empty()) {
    TRY_ASSIGN(auto answered, queryDeviceLists(ctx, toQuery));
    for (auto& [user, list] : answered) devices.insert(devices.end(), list.begin(), list.end());
  }
  return devices;
}

// Keeps the result per user, so one failed query does not spoil the others. Each requested user
// ends up in out.devices, possibly with an empty list, or in out.failed with the error.
DeviceLists Client::getDeviceLists(const Context& ctx, const std::vector<JID>& users) {
  DeviceLists out;
  std::vector<JID> toQuery;
  {
    std::lock_guard<std::mutex> l(userDevicesCacheLock);
    for (const auto& jid : users) {
      // Skips repeats, whether the user was already resolved from the cache or is waiting in
      // toQuery, so nobody is queried twice.
      if (out.devices.count(jid) || std::find(toQuery.begin(), toQuery.end(), jid) != toQuery.end()) continue;
      if (const auto* cached = userDevicesCache.Get(jid); cached && !cached->devices.empty()) {
        out.devices[jid] = cached->devices;
      } else if (jid.Server == types::MessengerServer) {
        Log->Warnf("Device lookup for Messenger user {} is not supported", jid.String());
        out.devices[jid] = {};
      } else if (jid.IsBot()) {
        out.devices[jid] = {jid};
      } else {
        toQuery.push_back(jid);
      }
    }
  }
  for (size_t from = 0; from < toQuery.size(); from += UsyncMaxUsers) {
    std::vector<JID> chunk(toQuery.begin() + from, toQuery.begin() + std::min(toQuery.size(), from + UsyncMaxUsers));
    // The chunk is already within UsyncMaxUsers, so this makes exactly one query and an error
    // concerns only the users in this chunk.
    auto answered = queryDeviceLists(ctx, chunk);
    if (!answered) {
      for (const auto& jid : chunk) out.failed.emplace(jid, answered.error());
      continue;
    }
    // A user the answer leaves out has no device the server would deliver to.
    for (const auto& jid : chunk) out.devices.emplace(jid, std::vector<JID>{});
    // Assignment rather than emplace, because it has to replace the empty list just entered for
    // the user.
    for (auto& [user, list] : *answered) out.devices[user] = std::move(list);
  }
  return out;
}

namespace {

// Handles two cases: a notice from the server itself reports how many prekeys are left, and one
// from a user with an "identity" child says that user's keys changed.
void handleEncryptNotification(Client& cli, const Node& node) {
  auto ag = node.AttrGetter();
  JID from = ag.OptionalJIDOrEmpty("from");
  if (from == types::ServerJID) {
    auto [count, ok] = node.GetOptionalChildByTag("count");
    auto [value, present] = count.AttrGetter().GetInt64("value", true);
    if (!ok || !present) {
      cli.Log->Warnf("Didn't get number of OTKs left in encryption notification {}", node.XMLString());
      return;
    }
    cli.Log->Infof("Got prekey count from server: {}", value);
    // A count equal to MinPreKeyCount does not trigger an upload; only a lower one does.
    if (value < MinPreKeyCount) cli.uploadPreKeys(Context::Background());
  } else if (auto [identity, has] = node.GetOptionalChildByTag("identity"); has) {
    // Rows are keyed by the Signal address user, which for a "lid" user
    // carries the "_1" suffix.
    const std::string user = from.SignalAddressUser();
    cli.Log->Debugf("Got identity change for {}: {}, deleting all identities/sessions for that number",
                    from.String(), node.XMLString());
    Context ctx = Context::Background();
    {
      // One lock covers both deletions, so code that takes signalLock cannot see the identities
      // gone while the old sessions remain.
      std::lock_guard<std::recursive_mutex> l(cli.signalLock);
      // A store that is not set counts as success. A failed deletion is only logged, and the
      // session deletion and the event still follow.
      if (auto err = cli.Store->Identities ? cli.Store->Identities->DeleteAllIdentities(ctx, user) : Error{}) {
        cli.Log->Warnf("Failed to delete all identities of {} from store after identity change: {}", from.String(),
                       format_as(err));
      }
      if (auto err = cli.Store->Sessions ? cli.Store->Sessions->DeleteAllSessions(ctx, user) : Error{}) {
        cli.Log->Warnf("Failed to delete all sessions of {} from store after identity change: {}", from.String(),
                       format_as(err));
      }
    }
    // Dispatched after the block above has released signalLock, so event handlers do not run under
    // the lock taken here.
    auto evt = std::make_shared<events::IdentityChange>();
    evt->JID = from;
    evt->Timestamp = node.AttrGetter().GetUnixTime("t", false).first;
    evt->Implicit = false;
    cli.dispatchEvent(evt);
  } else {
    cli.Log->Debugf("Got unknown encryption notification from server: {}", node.XMLString());
  }
}

void handleDeviceNotification(Client& cli, const Node& node) {
  auto ag = node.AttrGetter();
  auto from = ag.OptionalJID("from");
  auto lid = ag.OptionalJID("lid");
  if (!from) return;
  // The mapping is stored before the cache lock is taken, which keeps that lock limited to the
  // cache update.
  if (lid) cli.StoreLIDPNMapping(Context::Background(), *lid, *from);
  std::lock_guard<std::mutex> l(cli.userDevicesCacheLock);
  cli.userDevicesCache.ApplyDeviceNotification(node, *from, lid, *cli.Log);
}

// Walks all children, so an item that is skipped or unknown does not stop a later "devices" item
// from being applied.
void handleAccountSyncNotification(Client& cli, const Node& node) {
  for (const auto& child : node.GetChildren()) {
    if (child.Tag == "devices") {
      const auto ownID = cli.Store->GetID();
      if (!ownID) {
        cli.Log->Debugf("Ignoring own device change notification, session was deleted");
        continue;
      }
      std::lock_guard<std::mutex> l(cli.userDevicesCacheLock);
      // The own ID names this device; ToNonAD clears agent and device so that the update is filed
      // under the user.
      cli.userDevicesCache.ApplyOwnDevices(ownID->ToNonAD(), child, *cli.Log);
    } else {
      cli.Log->Debugf("Unhandled account sync item {}", child.Tag);
    }
  }
}

}  // namespace

// Dispatches on the "type" attribute; without one it returns before an acknowledgement is
// prepared. Device changes are applied inline, so the cache is updated by the time this returns,
// while the other two kinds are handed to goShort.
void Client::handleNotification(const Node& node) {
  auto [type, ok] = node.AttrGetter().GetString("type", false);
  if (!ok) return;
  auto ack = maybeDeferredAck(node);
  if (type == "encrypt") {
    // The node is captured by copy because the caller's reference may be gone when the task runs.
    // When goShort returns false the handler runs here instead, so the notification is not lost.
    if (!goShort([this, node] { handleEncryptNotification(*this, node); })) handleEncryptNotification(*this, node);
  } else if (type == "devices") {
    handleDeviceNotification(*this, node);
  } else if (type == "account_sync") {
    if (!goShort([this, node] { handleAccountSyncNotification(*this, node); })) handleAccountSyncNotification(*this, node);
  } else {
    Log->Debugf("Unhandled notification with type {}", type);
  }
  // Reached for unknown types as well. For work handed to goShort it may run before the handler
  // has finished.
  ack();
}

}  // namespace tessera
