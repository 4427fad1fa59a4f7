// App state sync: the keys the own phone shares, fetching the collections
// patch list by patch list, and asking the phone for keys that are missing.
#include <shared_mutex>

#include "tessera/client.hpp"
#include "tessera/types/events/appstate.hpp"

namespace tessera {

using binary::Node;
using binary::Value;

namespace {

// Counted per key from the last request that went out, not across all keys.
constexpr auto kKeyRequestInterval = std::chrono::hours(24);

// Two digits per byte, so {0x0a, 0xff} gives "0aff". The result is also the map key of
// appStateKeyRequests, so marking and lookup must both use this form.
std::string lowerHex(std::span<const uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 0xf]);
  }
  return s;
}

// For the log only: the ids {0x0a, 0xff} and {0x10} give "[0aff 10]", no ids give "[]".
std::string hexList(const std::vector<std::vector<uint8_t>>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? " " : "") + lowerHex(ids[i]);
  return s + "]";
}

// Promises only that Index[0] exists; whoever needs the JID in Index[1] must check the size.
bool isContact(const appstate::Mutation& m) { return !m.Index.empty() && m.Index[0] == "contact"; }

}  // namespace

// Stores each shared key, then fetches the collections. If one of the keys had been asked for, an
// earlier fetch may have stopped for want of it, so collections that already have a version are
// fetched too; otherwise only those still at version 0 are. A key that cannot be stored is logged
// and the rest go on.
void Client::handleAppStateSyncKeyShare(const Context& ctx, const proto::AppStateSyncKeyShare& share) {
  Log->Debugf("Got {} new app state keys", share.keys_size());
  bool rerequested = false;
  {
    // Shared is enough, as the map is only read. The scope ends before the fetches, which can lead
    // to requestMissingAppStateKeys taking this lock exclusively.
    std::shared_lock<std::shared_mutex> l(appStateKeyRequestsLock);
    for (const auto& key : share.keys()) {
      const auto id = appstate::BytesOf(key.keyid().keyid());
      std::string fingerprint;
      if (!key.keydata().fingerprint().SerializeToString(&fingerprint)) {
        Log->Errorf("Failed to marshal fingerprint of app state sync key {}", appstate::HexUpper(id));
        continue;
      }
      if (appStateKeyRequests.count(lowerHex(id))) rerequested = true;
      const auto& data = key.keydata().keydata();
      store::AppStateSyncKey stored{store::Bytes(data.begin(), data.end()),
                                    store::Bytes(fingerprint.begin(), fingerprint.end()), key.keydata().timestamp()};
      Error err = Store->AppStateKeys ? Store->AppStateKeys->PutAppStateSyncKey(ctx, id, stored)
                                      : Error::New("the store has no app state key handle");
      if (err) {
        Log->Errorf("Failed to store app state sync key {}: {}", appstate::HexUpper(id), format_as(err));
      } else {
        Log->Debugf("Received app state sync key {} (ts: {})", appstate::HexUpper(id), key.keydata().timestamp());
      }
    }
  }
  for (auto name : appstate::AllPatchNames) {
    // With a requested key among the shares the last argument is false, so a collection at version
    // 7 is fetched as well; with only unrequested keys it is skipped.
    if (auto err = FetchAppState(ctx, name, false, !rerequested)) {
      Log->Errorf("Failed to do initial fetch of app state {}: {}", name, format_as(err));
    }
  }
}

// Asks the server for one collection, either as a snapshot or as the patches from fromVersion on.
// The reply may refer to blobs kept outside it; ParsePatchList gets them through the callback,
// which downloads them as app state media.
Result<appstate::PatchList> Client::fetchAppStatePatches(const Context& ctx, std::string_view name,
                                                         uint64_t fromVersion, bool snapshot) {
  Node collection{"collection", {{"name", std::string(name)}, {"return_snapshot", snapshot}}, {}};
  // The version is sent only when patches are wanted; a snapshot does not build on a local state.
  if (!snapshot) collection.Attrs["version"] = fromVersion;
  infoQuery q;
  q.Namespace = "w:sync:app:state";
  q.Type = iqSet;
  q.To = types::ServerJID;
  q.Content = Value(Value::Nodes{Node{"sync", {}, Value::Nodes{std::move(collection)}}});
  q.Ctx = ctx;
  TRY_ASSIGN(auto resp, sendIQ(std::move(q)));
  return appstate::ParsePatchList(
      ctx, resp, [this](const Context& c, const proto::ExternalBlobReference& ref) -> Result<std::vector<uint8_t>> {
        // A size that does not fit is as good as none.
        const int64_t length = ref.has_filesizebytes() && ref.filesizebytes() <= static_cast<uint64_t>(INT64_MAX)
                                   ? static_cast<int64_t>(ref.filesizebytes())
                                   : -1;
        return DownloadMediaWithPath(c, ref.directpath(), appstate::BytesOf(ref.fileencsha256()), length,
                                     appstate::BytesOf(ref.filesha256()), appstate::BytesOf(ref.mediakey()),
                                     MediaAppState);
      });
}

namespace {

// The contacts of a first snapshot go to the store in one batch instead of
// one event each; gives the mutations left to dispatch.
std::vector<const appstate::Mutation*> massInsertContacts(Client& cli, const Context& ctx,
                                                          const std::vector<appstate::Mutation>& mutations) {
  // Holds pointers into mutations, so the caller must keep that vector alive and unchanged while
  // using the result.
  std::vector<const appstate::Mutation*> rest;
  std::vector<store::ContactEntry> contacts;
  for (const auto& m : mutations) {
    // Removals of contacts are left to the normal dispatch, as the batch can only write names.
    if (!isContact(m) || m.Operation != proto::SyncdMutation::SET) {
      rest.push_back(&m);
      continue;
    }
    // Entries without a usable JID are dropped altogether: they go neither into the batch nor into
    // rest.
    if (m.Index.size() < 2) {
      cli.Log->Warnf("Ignoring contact record without a JID in app state snapshot");
      continue;
    }
    auto jid = types::ParseJID(m.Index[1]);
    if (!jid) {
      cli.Log->Warnf("Ignoring contact record with invalid JID {} in app state snapshot: {}", m.Index[1],
                     format_as(jid.error()));
      continue;
    }
    const auto& action = m.Action.contactaction();
    contacts.push_back({*jid, action.firstname(), action.fullname()});
  }
  if (!contacts.empty() && cli.Store->Contacts) {
    cli.Log->Debugf("Mass inserting app state snapshot with {} contacts into the store", contacts.size());
    // A failed write is only logged, and the contacts of the batch are not added to rest.
    if (auto err = cli.Store->Contacts->PutAllContactNames(ctx, contacts)) {
      cli.Log->Errorf("failed to update contact store with data from snapshot: {}", format_as(err));
    }
  }
  return rest;
}

}  // namespace

// Brings one collection up to date, round by round, until the server has no more patches. Version
// 0 turns any call into a full sync; with onlyIfNotSynced a collection at another version returns
// success without a request.
Error Client::FetchAppState(const Context& ctx, std::string_view nameView, bool fullSync, bool onlyIfNotSynced) {
  const std::string name(nameView);
  // Held through the network calls and the dispatching, so only one collection syncs at a time.
  // The mutex is not recursive: code reached from here must not call FetchAppState on the same
  // thread.
  std::lock_guard<std::mutex> l(appStateSyncLock);
  if (!Store->AppState) return Error::Format("failed to get app state {} version: the store has no app state", name);
  if (fullSync) {
    // Has to precede the read below, which then finds no version and starts from zero.
    if (auto err = Store->AppState->DeleteAppStateVersion(ctx, name)) {
      return Error::WrapF(err, "failed to reset app state {} version", name);
    }
  }
  auto stored = Store->AppState->GetAppStateVersion(ctx, name);
  if (!stored) return Error::WrapF(stored.error(), "failed to get app state {} version", name);
  appstate::HashState state{stored->Version, stored->Hash};
  // Fixed before the loop, because state.Version moves on with each round while the contact batch
  // depends on where the sync began.
  const bool fromZero = state.Version == 0;
  if (fromZero) {
    fullSync = true;
  } else if (onlyIfNotSynced) {
    return {};
  }
  const uint64_t startVersion = state.Version;
  // Read once, so that a change of the setting halfway does not split one sync between two
  // behaviours.
  const bool emitOnFullSync = EmitAppStateEventsOnFullSync.load();
  bool wantSnapshot = fullSync;
  bool hasMore = true;
  while (hasMore) {
    auto list = fetchAppStatePatches(ctx, name, state.Version, wantSnapshot);
    if (!list) return Error::WrapF(list.error(), "failed to fetch app state {} patches", name);
    hasMore = list->HasMorePatches;
    auto decoded = appStateProc->DecodePatches(ctx, *list, state, true);
    // What was decoded before an error is already stored as applied, so it
    // is dispatched in either case.
    std::vector<const appstate::Mutation*> toDispatch;
    // The batch is taken only for a first snapshot and only when events are not wanted; otherwise
    // contacts go one by one like other mutations.
    if (name == appstate::WAPatchCriticalUnblockLow && list->Snapshot && fromZero && !emitOnFullSync) {
      toDispatch = massInsertContacts(*this, ctx, decoded.Mutations);
    } else {
      for (const auto& m : decoded.Mutations) toDispatch.push_back(&m);
    }
    for (const auto* m : toDispatch) dispatchAppState(ctx, *m, fullSync, emitOnFullSync);
    if (decoded.Err) {
      if (decoded.Err.Is(appstate::ErrKeyNotFound)) {
        // The list is moved into shared ownership because the task may outlive this round; it must
        // not be used here afterwards. The task runs under the client's lifetime context, as ctx
        // may end with this call. The error is still returned, and the fetch is tried again once
        // handleAppStateSyncKeyShare receives the key.
        auto pending = std::make_shared<const appstate::PatchList>(std::move(list).value());
        goShort([this, pending] { requestMissingAppStateKeys(lifetimeContext(), *pending); });
      }
      return Error::WrapF(decoded.Err, "failed to decode app state {} patches", name);
    }
    // Later rounds ask for patches, not another snapshot. If a snapshot leaves the state at
    // version 40 and more is pending, the next request carries version 40.
    state = decoded.State;
    wantSnapshot = false;
  }
  // Also true when version 0 forced the full sync, so a first sync announces its completion even
  // if the caller did not ask for a full one.
  if (fullSync) {
    Log->Debugf("Full sync of app state {} completed. Current version: {}", name, state.Version);
    auto evt = std::make_shared<events::AppStateSyncComplete>();
    evt->Name = name;
    dispatchEvent(evt);
  } else {
    Log->Debugf("Synced app state {} from version {} to {}", name, startVersion, state.Version);
  }
  return {};
}

void Client::requestMissingAppStateKeys(const Context& ctx, const appstate::PatchList& list) {
  std::vector<std::vector<uint8_t>> wanted;
  // What each kept key was marked with before, to put back when the request
  // does not go out: a key counts as asked for only once it was asked.
  std::map<std::string, std::optional<SystemTime>> before;
  // One instant for the whole call: it is the mark set on each key and, if sending fails, the sign
  // that the mark is still this call's own.
  const auto now = Timing.Now();
  {
    // Lookup and marking share one exclusive lock, so two calls cannot both claim a key. It is
    // released before sending.
    std::unique_lock<std::shared_mutex> l(appStateKeyRequestsLock);
    const auto missing = appStateProc->GetMissingKeyIDs(ctx, list);
    for (const auto& id : missing) {
      const std::string hex = lowerHex(id);
      auto it = appStateKeyRequests.find(hex);
      // A key asked for 23 hours ago is left out, one asked for 25 hours ago goes out again;
      // exactly 24 hours still counts as too soon.
      if (it != appStateKeyRequests.end() && now - it->second <= kKeyRequestInterval) continue;
      before[hex] = it == appStateKeyRequests.end() ? std::nullopt : std::optional<SystemTime>(it->second);
      // Marked while the request is on its way, so that a second fetch
      // missing the same key meanwhile does not ask twice.
      appStateKeyRequests[hex] = now;
      wanted.push_back(id);
    }
  }
  // With nothing wanted this returns success too, and there are no marks to undo.
  if (!requestAppStateKeys(ctx, wanted)) return;
  std::unique_lock<std::shared_mutex> l(appStateKeyRequestsLock);
  for (const auto& [hex, prev] : before) {
    auto it = appStateKeyRequests.find(hex);
    if (it == appStateKeyRequests.end() || it->second != now) continue;  // asked again since
    // A key asked for 25 hours ago gets that time back, and a key never asked for loses its entry,
    // so the next fetch that misses either may ask at once.
    if (prev) it->second = *prev;
    else appStateKeyRequests.erase(it);
  }
}

Error Client::requestAppStateKeys(const Context& ctx, const std::vector<std::vector<uint8_t>>& keyIDs) {
  const auto own = Store->GetID();
  // Checked before the login, so having nothing to ask for succeeds even without an own ID.
  if (keyIDs.empty()) return {};
  if (!own) return ErrNotLoggedIn;
  Log->Infof("Sending key request for app state keys {}", hexList(keyIDs));
  proto::Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(proto::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
  auto* req = pm->mutable_appstatesynckeyrequest();
  for (const auto& id : keyIDs) req->add_keyids()->set_keyid(std::string(id.begin(), id.end()));
  SendRequestExtra extra;
  extra.Peer = true;
  // Goes to the own account, without a device part in the address, as a peer message. Success only
  // means it was sent; the keys arrive later in handleAppStateSyncKeyShare. Returning the error
  // lets requestMissingAppStateKeys undo its marks.
  if (auto err = SendMessage(ctx, own->ToNonAD(), msg, {extra}).second) {
    Log->Warnf("Failed to send app state key request: {}", format_as(err));
    return err;
  }
  return {};
}

}  // namespace tessera
