// App state sync end to end: a linked client on the SQLite device store,
// connected to the scripted chat server. The account's phone (a real Signal
// peer whose session lives under the account's "lid" address) shares a key;
// the server answers the collection queries from the phone-side model, with
// snapshots served by the local HTTPS media server; a collection under a
// key the client lacks makes it ask the phone, and the key's later share
// fetches again.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "support/fakewa/message_server.hpp"
#include "support/fakewa/peer_device.hpp"
#include "support/mediaserver/media_server.hpp"
#include "tessera/appstate/appstate_model.hpp"
#include "tessera/client_fixture.hpp"
#include "tessera/media/media_file.hpp"
#include "tessera/sqlite_device.hpp"
#include "tessera/store/sqlstore/container.hpp"
#include "tessera/store/sqlstore/database.hpp"
#include "tessera/test_jid.hpp"
#include "tessera/types/events/appstate.hpp"

namespace tessera {
namespace {

using appstatetest::Collection;
using appstatetest::S;
using binary::Node;
using types::JID;
using testing::jid;
namespace at = appstatetest;

// The client is device 4 of the account. The phone below is device 0 of the same user, which makes
// its messages peer messages.
const JID kOwn = jid("628000:4@s.whatsapp.net");

// An end of 0 leaves the timestamp field unset. A chat muted that way is expected to be stored as
// muted forever, not as muted until 0.
proto::SyncActionValue mute(bool muted, int64_t endMillis = 0) {
  auto v = at::Value(1700000000000);
  v.mutable_muteaction()->set_muted(muted);
  if (endMillis) v.mutable_muteaction()->set_muteendtimestamp(endMillis);
  return v;
}
proto::SyncActionValue contact(const std::string& first, const std::string& full) {
  auto v = at::Value(1700000000000);
  v.mutable_contactaction()->set_firstname(first);
  v.mutable_contactaction()->set_fullname(full);
  return v;
}
// Sets the one field that belongs to the given kind. Any other kind yields a value that holds only
// its timestamp.
proto::SyncActionValue flag(const std::string& kind, bool on) {
  auto v = at::Value(1700000000000);
  if (kind == "pin_v1") v.mutable_pinaction()->set_pinned(on);
  if (kind == "archive") v.mutable_archivechataction()->set_archived(on);
  if (kind == "star") v.mutable_staraction()->set_starred(on);
  if (kind == "setting_unarchiveChats") v.mutable_unarchivechatssetting()->set_unarchivechats(on);
  return v;
}

// One app state query the client made.
struct Query {
  std::string name;
  // Mirrors the return_snapshot attribute of the request, not whether the server had a snapshot to
  // give.
  bool snapshot = false;
  uint64_t version = 0;
  // Lets a test compare the whole sequence of queries at once, which checks their order and number
  // as well as their contents.
  bool operator==(const Query&) const = default;
};

// Runs a real client against a scripted server. The server's thread enters through observe, which
// answers collection queries from served and records what the phone receives; the test's thread
// fills served with serve, sends as the phone with phoneSends and reads the records through
// copying accessors. Everything both sides touch is guarded by mu.
class AppStateSyncTest : public testing::ClientFixture {
 protected:
  // What the server hands out for a collection: a snapshot and the patches
  // after it, pageSize patches per answer.
  struct Served {
    std::optional<proto::SyncdSnapshot> snapshot;
    std::vector<proto::SyncdPatch> patches;
    // Large enough that an answer holds all patches of a collection; a test lowers it to force a
    // second query.
    size_t pageSize = 100;
    std::string path;  // of the snapshot on the media server
  };

  // The device must be in place and the server scripted before MakeClient, since the client is
  // built on them. Both helpers that can fail fatally are followed by a check, because their
  // assertions do not leave this function.
  void SetUp() override {
    ClientFixture::SetUp();
    if (HasFatalFailure()) return;
    auto m = mediatest::MediaServer::Start();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    media = std::move(m).value();
    dir = std::filesystem::path(::testing::TempDir()) / ("appstate_sync_" + std::to_string(::getpid()));
    testing::OpenLinkedSQLiteDevice(dir, kOwn, sql, device);
    if (HasFatalFailure()) return;
    // After pairing the account's sessions live under its "lid" address.
    ASSERT_FALSE(device->LIDs->PutLIDMapping(ctx, jid("99887766000111@lid"), jid("628000@s.whatsapp.net")));

    server->SetPreKeyCount(50);
    // Names the local media server as the download host, so the client fetches snapshots from
    // there.
    server->AnswerIQ("w:m", [this](const Node& req) -> std::optional<Node> {
      Node host{"host", {{"hostname", media->Host()}}, {}};
      Node mc{"media_conn", {{"auth", "a"}, {"ttl", "300"}, {"auth_ttl", "21600"}, {"max_buckets", "12"}},
              binary::Value::Nodes{host}};
      return fakewa::ResultFor(req, binary::Value::Nodes{mc});
    });
    ms.Add(phone);
    ms.Attach(*server);
    // observe takes the app state queries and peer messages for itself and passes the rest on to
    // ms, so ms has to be set up as well.
    server->SetObserver([this](const Node& n) { return observe(n); });
    // OpenSSL reads this variable for its default CA file. It is set only while the client is
    // created, so that client accepts the media server's certificate and the setting does not stay
    // in the process environment.
    setenv("SSL_CERT_FILE", media->CAFile().c_str(), 1);
    MakeClient();
    unsetenv("SSL_CERT_FILE");
    // Adds an offset to the real clock, so a test can move past the one-day limit on key requests
    // without waiting.
    client->Timing.Now = [this] { return std::chrono::system_clock::now() + clockShift.load(); };
  }
  // The message server and the client are stopped before the device, media server and database
  // they use go away. media and sql may be null if SetUp ended early.
  void TearDown() override {
    ms.Stop();
    ClientFixture::TearDown();
    device.reset();
    if (media) media->Stop();
    if (sql) sql->Close();
    std::filesystem::remove_all(dir);
  }

  // The server's side: app state queries from the model, peer messages to
  // the phone decrypted and recorded; everything else goes to the message
  // server (acks, prekeys, device lists).
  bool observe(const Node& n) {
    // Returning true marks the stanza as handled. The query is answered at once on the server's
    // thread.
    if (n.Tag == "iq" && n.AttrGetter().OptionalString("xmlns") == "w:sync:app:state") {
      (void)server->Send(answerSync(n));
      return true;
    }
    if (n.Tag == "message" && n.AttrGetter().OptionalString("category") == "peer") {
      // Decrypting changes the phone's session state, and the test's thread uses the same phone in
      // phoneSends, so the lock covers the decryption as well as the lists.
      std::lock_guard l(mu);
      // A failed decryption is only noted here; tests look at peerErrors to explain a key request
      // that did not show up.
      auto m = phone.Decrypt(kOwn, n.GetChildByTag("enc"));
      if (m.ok()) peerMessages.push_back(*m);
      else peerErrors.push_back(m.error().Message());
      // The message server knows only fan-out messages; the ack is ours.
      Node ack{"ack", {{"id", n.Attrs.at("id")}, {"class", "message"}, {"t", "1700000123"}}, {}};
      // The message was already recorded above, so keyRequests also counts requests that the
      // server goes on to refuse.
      if (int code = peerAckError.load()) ack.Attrs["error"] = binary::Value(std::to_string(code));
      (void)server->Send(ack);
      return true;
    }
    return ms.Handle(n);
  }

  // Builds one page of an answer. For example, with a snapshot at version 2, patches 3 and 4 and a
  // page size of 1, the first query gets the snapshot, patch 3 and has_more_patches; the next one,
  // at version 3, gets patch 4 alone.
  Node answerSync(const Node& req) {
    const Node& col = req.GetChildByTag("sync", "collection");
    auto ag = col.AttrGetter();
    // Absent attributes read as false and 0, so a query without them counts as an incremental one
    // from the beginning.
    Query q{ag.String("name"), ag.OptionalBool("return_snapshot"), ag.GetUint64("version", false).first};
    // Held until the answer is complete, because s refers into served, which the test's thread may
    // change.
    std::lock_guard l(mu);
    queries.push_back(q);
    // Asking for a name that was never served creates an empty entry, and the answer is then a
    // collection without content.
    const Served& s = served[q.name];
    binary::Value::Nodes children;
    uint64_t after = q.version;
    if (q.snapshot && s.snapshot) {
      children.push_back(Node{"snapshot", {}, binary::Bytes::Copy(snapshotRefs[q.name])});
      // The snapshot already contains everything up to its version, so only later patches may
      // follow it.
      after = s.snapshot->version().version();
    }
    binary::Value::Nodes patches;
    bool more = false;
    for (const auto& p : s.patches) {
      if (p.version().version() <= after) continue;
      // Reached only when another patch is waiting beyond a full page. A page that holds the last
      // patch therefore does not announce more.
      if (patches.size() == s.pageSize) {
        more = true;
        break;
      }
      patches.push_back(Node{"patch", {}, binary::Bytes::Copy(p.SerializeAsString())});
    }
    if (!patches.empty()) children.push_back(Node{"patches", {}, std::move(patches)});
    binary::Attrs attrs{{"name", q.name}};
    if (more) attrs["has_more_patches"] = "true";
    Node collection{"collection", std::move(attrs), std::move(children)};
    return fakewa::ResultFor(req, binary::Value::Nodes{Node{"sync", {}, binary::Value::Nodes{collection}}});
  }

  // Puts a collection on the server, its snapshot on the media server.
  void serve(const std::string& name, Served s) {
    // Encrypts the snapshot as a media file and keeps only a serialized reference for the answer,
    // so the client has to download, decrypt and check it.
    if (s.snapshot) {
      auto f = mediatest::Encrypt(at::B(s.snapshot->SerializeAsString()), "WhatsApp App State Keys");
      const std::string path = "/appstate/" + name;
      media->Script(path, {mediatest::Ok(f.File)});
      proto::ExternalBlobReference ref;
      ref.set_mediakey(S(f.MediaKey));
      // The direct path carries a query string while the media server is scripted under the bare
      // path, as the client has to append its own parameters to such a path.
      ref.set_directpath(path + "?ccb=11-4");
      // The length of the plaintext, not of the encrypted file, which is longer.
      ref.set_filesizebytes(f.Plaintext.size());
      ref.set_filesha256(S(f.FileSHA256));
      ref.set_fileencsha256(S(f.FileEncSHA256));
      // This lock ends with the block. The mutex is not recursive, so the one taken below would
      // otherwise never be granted.
      std::lock_guard l(mu);
      snapshotRefs[name] = ref.SerializeAsString();
    }
    std::lock_guard l(mu);
    served[name] = std::move(s);
  }

  // The phone sends a protocol message to this device.
  void phoneSends(const std::string& id, const proto::Message& m) {
    std::lock_guard l(mu);
    std::optional<libsignal::PreKeyBundle> bundle;
    // The first message needs the client's prekey bundle to start a Signal session. Later ones use
    // the session that exists by then, so no bundle is passed.
    if (!phoneHasSession) bundle = *fakewa::BundleOf(*device);
    phoneHasSession = true;
    auto enc = phone.EncryptFor(kOwn, m, bundle);
    // An assertion here ends only this helper. The test itself goes on and then fails at its next
    // wait.
    ASSERT_TRUE(enc.ok()) << enc.error().Message();
    ASSERT_FALSE(server->Send(Node{"message", {{"from", phone.JID()}, {"id", id}, {"t", "1700000000"}, {"type", "text"}},
                                   binary::Value::Nodes{*enc}}));
  }
  // Builds a share with a single key. The id and data must equal those the served collection was
  // built with, or its MACs will not verify.
  static proto::Message keyShare(const at::Bytes& id, const at::Bytes& data, int64_t ts) {
    proto::Message m;
    auto* pm = m.mutable_protocolmessage();
    pm->set_type(proto::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
    auto* k = pm->mutable_appstatesynckeyshare()->add_keys();
    k->mutable_keyid()->set_keyid(S(id));
    k->mutable_keydata()->set_keydata(S(data));
    k->mutable_keydata()->mutable_fingerprint()->set_rawid(7);
    k->mutable_keydata()->set_timestamp(ts);
    return m;
  }
  // Key ids of every key request the phone got so far.
  std::vector<std::vector<std::string>> keyRequests() {
    // Returns one inner list per request, so size() is the number of requests and not of keys.
    // Working on a copy made under the lock leaves the server's thread free to add more.
    std::lock_guard l(mu);
    std::vector<std::vector<std::string>> out;
    for (const auto& m : peerMessages) {
      if (m.protocolmessage().type() != proto::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST) continue;
      std::vector<std::string> ids;
      for (const auto& k : m.protocolmessage().appstatesynckeyrequest().keyids()) ids.push_back(k.keyid());
      out.push_back(ids);
    }
    return out;
  }
  std::vector<Query> queriesSoFar() {
    std::lock_guard l(mu);
    return queries;
  }
  std::string query(const std::string& q) {
    auto row = sql->DB()->QueryRow(ctx, q);
    if (!row.ok() || !*row) return "<none>";
    return (*row)->OptText(0).value_or("<null>");
  }
  // Checks the stored version, hash and value MACs against the model.
  void expectStoredState(const Collection& c) {
    SCOPED_TRACE(c.Name());
    auto v = device->AppState->GetAppStateVersion(ctx, c.Name());
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->Version, c.Version());
    EXPECT_EQ(v->Hash, c.CurrentHash());
    // A MAC missing from the store reads as empty bytes and fails the comparison, so every live
    // record of the model must have its row.
    for (const auto& [idx, mac] : c.LiveMACs()) {
      auto got = device->AppState->GetAppStateMutationMAC(ctx, c.Name(), idx);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->value_or(store::Bytes{}), mac);
    }
  }

  Context ctx = Context::Background();
  std::unique_ptr<mediatest::MediaServer> media;
  std::filesystem::path dir;
  std::shared_ptr<store::sqlstore::Container> sql;
  fakewa::MessageServer ms{kOwn};
  fakewa::PeerDevice phone{jid("628000:0@s.whatsapp.net")};
  // Atomic because the client may read the clock on its own threads while the test moves it.
  std::atomic<std::chrono::system_clock::duration> clockShift{};
  // Non-zero: the server refuses messages to the phone with this error.
  std::atomic<int> peerAckError{0};

  std::mutex mu;  // guards what the server's thread records and the phone
  // Set with the phone's first message and decides whether phoneSends passes a bundle.
  bool phoneHasSession = false;
  std::map<std::string, Served> served;
  // Serialized references by collection name, sent as the content of the snapshot node.
  std::map<std::string, std::string> snapshotRefs;
  std::vector<Query> queries;
  std::vector<proto::Message> peerMessages;
  std::vector<std::string> peerErrors;
};

// Goes through the life of a newly linked device: the first key share starts a full sync, one
// collection fails for lack of its key, the key is requested and later shared, and finally a
// single collection is fetched incrementally. Each stage builds on the versions stored by the one
// before.
TEST_F(AppStateSyncTest, KeyShareAfterPairingSyncsAllCollectionsAndAsksForAMissingKey) {
  const at::Bytes keyA = {0xA1, 0xA1, 0, 0, 0, 1}, dataA = at::RandomBytes(32);
  const at::Bytes keyB = {0xB2, 0xB2, 0, 0, 0, 2}, dataB = at::RandomBytes(32);
  // Four collections use the key that is shared first. Only regular_low uses the second one, so
  // its failure must not disturb the others.
  Collection block("critical_block", keyA, dataA), contacts("critical_unblock_low", keyA, dataA),
      high("regular_high", keyA, dataA), regular("regular", keyA, dataA), low("regular_low", keyB, dataB);

  (void)block.Apply({block.Set({"setting_unarchiveChats"}, flag("setting_unarchiveChats", true))});
  (void)contacts.Apply({contacts.Set({"contact", "628111@s.whatsapp.net"}, contact("Budi", "Budi Santoso")),
                        contacts.Set({"contact", "628222@s.whatsapp.net"}, contact("Siti", "Siti Aminah")),
                        contacts.Set({"contact"}, contact("Nobody", "No JID"))});
  (void)high.Apply({high.Set({"mute", "628111@s.whatsapp.net"}, mute(true, 1800000000000)),
                    high.Set({"mute", "628222@s.whatsapp.net"}, mute(true)),
                    high.Set({"pin_v1", "628111@s.whatsapp.net"}, flag("pin_v1", true))});
  (void)high.Apply({high.Set({"pin_v1", "628333@s.whatsapp.net"}, flag("pin_v1", true))});
  // The snapshot is at version 2 after two Apply calls, and the page size of 1 spreads patches 3
  // and 4 over two answers.
  Served highServed{high.Snapshot(), {}, 1};
  highServed.patches.push_back(high.Apply({high.Set({"archive", "628111@s.whatsapp.net"}, flag("archive", true))}));
  highServed.patches.push_back(high.Apply(
      {high.Set({"mute", "628333@s.whatsapp.net"}, mute(false)), high.Set({}, at::Value(1700000000000))}));
  auto pushName = at::Value(1700000000000);
  pushName.mutable_pushnamesetting()->set_name("Toko Lintas");
  (void)regular.Apply({regular.Set({"setting_pushName"}, pushName)});
  (void)low.Apply({low.Set({"archive", "628444@s.whatsapp.net"}, flag("archive", true))});

  // All collections are served before the client connects, because the key share alone sets off
  // the fetches.
  serve("critical_block", {block.Snapshot()});
  serve("critical_unblock_low", {contacts.Snapshot()});
  serve("regular_high", highServed);
  serve("regular", {regular.Snapshot()});
  serve("regular_low", {low.Snapshot()});

  ConnectAndWait();
  phoneSends("K1", keyShare(keyA, dataA, 1700000000000));
  // The client works through the collections on its own threads, so the test waits for the phone
  // to get the request and then checks that it names the second key only.
  ASSERT_TRUE(testing::Eventually([&] { return keyRequests().size() == 1; })) << peerErrors.size();
  EXPECT_EQ(keyRequests()[0], std::vector<std::string>{S(keyB)});
  EXPECT_TRUE(peerErrors.empty());
  ASSERT_TRUE(logger->WaitFor("Failed to do initial fetch of app state regular_low"));

  // regular_high is asked twice: the first answer ended at version 3 and announced more, so the
  // second query continues from 3 without a snapshot.
  EXPECT_EQ(queriesSoFar(), (std::vector<Query>{{"critical_block", true, 0},
                                                {"critical_unblock_low", true, 0},
                                                {"regular_high", true, 0},
                                                {"regular_high", false, 3},
                                                {"regular", true, 0},
                                                {"regular_low", true, 0}}));
  for (const auto* c : {&block, &contacts, &high, &regular}) expectStoredState(*c);
  // The snapshot could not be decoded, so the collection stays at version 0 and will ask for a
  // snapshot again.
  EXPECT_EQ(device->AppState->GetAppStateVersion(ctx, "regular_low")->Version, 0u);

  // Sorted in the inner query, because group_concat has no order of its own. The record whose
  // index has no JID must not appear.
  EXPECT_EQ(query("SELECT group_concat(their_jid || '|' || first_name || '|' || full_name, ';') FROM "
                  "(SELECT * FROM tessera_contacts ORDER BY their_jid)"),
            "628111@s.whatsapp.net|Budi|Budi Santoso;628222@s.whatsapp.net|Siti|Siti Aminah");
  const auto forever = std::chrono::duration_cast<std::chrono::seconds>(Client::MutedForever.time_since_epoch());
  // The end of a mute arrives in milliseconds and is stored in seconds: 1800000000000 becomes
  // 1800000000. 628333 was pinned in the snapshot and explicitly unmuted in patch 4, hence 0|1|0.
  // 628444 has no row yet, as its collection failed.
  EXPECT_EQ(query("SELECT group_concat(chat_jid || '|' || muted_until || '|' || pinned || '|' || archived, ';') FROM "
                  "(SELECT * FROM tessera_chat_settings ORDER BY chat_jid)"),
            "628111@s.whatsapp.net|1800000000|1|1;628222@s.whatsapp.net|" + std::to_string(forever.count()) +
                "|0|0;628333@s.whatsapp.net|0|1|0");
  EXPECT_EQ(query("SELECT push_name FROM tessera_device"), "Toko Lintas");
  // The name has to reach the device object in memory as well as the table.
  EXPECT_EQ(device->PushName, "Toko Lintas");
  EXPECT_EQ(logger->Count("Ignoring contact record without a JID"), 1);
  EXPECT_EQ(logger->Count("Ignoring app state record with an empty index"), 1);

  // A full sync raises no record events, one completion per collection.
  EXPECT_EQ(recorder.Count<events::AppState>(), 0);
  EXPECT_EQ(recorder.Count<events::Mute>(), 0);
  std::vector<std::string> completed;
  for (const auto* e : recorder.All<events::AppStateSyncComplete>()) completed.push_back(e->Name);
  // regular_low is absent because a failed fetch completes nothing.
  EXPECT_EQ(completed, (std::vector<std::string>{"critical_block", "critical_unblock_low", "regular_high", "regular"}));

  // The same missing key is not asked for again within the day; after it, it is.
  auto list = client->fetchAppStatePatches(ctx, "regular_low", 0, true);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  client->requestMissingAppStateKeys(ctx, *list);
  EXPECT_EQ(keyRequests().size(), 1u);
  // One hour more than a day, so the earlier request no longer holds back a new one.
  clockShift = std::chrono::hours(25);
  client->requestMissingAppStateKeys(ctx, *list);
  ASSERT_EQ(keyRequests().size(), 2u);
  EXPECT_EQ(keyRequests()[1], std::vector<std::string>{S(keyB)});

  // The phone shares the requested key: every collection is fetched again,
  // and the one that failed now applies.
  const size_t before = queriesSoFar().size();
  phoneSends("K2", keyShare(keyB, dataB, 1700000001000));
  ASSERT_TRUE(recorder.WaitFor<events::AppStateSyncComplete>(5));
  // One query for each of the five collections. Waiting for the exact number keeps the comparison
  // below from running on a partial list.
  ASSERT_TRUE(testing::Eventually([&] { return queriesSoFar().size() == before + 5; }));
  auto again = queriesSoFar();
  // Drops the queries of the first sync so that only this round is compared.
  again.erase(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(before));
  // Collections that were synced ask from their stored version without a snapshot; regular_high is
  // at 4 after both patches. regular_low is still at 0 and starts over with a snapshot.
  EXPECT_EQ(again, (std::vector<Query>{{"critical_block", false, 1},
                                       {"critical_unblock_low", false, 1},
                                       {"regular_high", false, 4},
                                       {"regular", false, 1},
                                       {"regular_low", true, 0}}));
  expectStoredState(low);
  EXPECT_EQ(query("SELECT archived FROM tessera_chat_settings WHERE chat_jid='628444@s.whatsapp.net'"), "1");
  EXPECT_EQ(recorder.All<events::AppStateSyncComplete>().back()->Name, "regular_low");

  // An incremental fetch raises the record events and applies the records.
  {
    // The block releases the lock before FetchAppState runs. The server's thread needs the same
    // mutex to answer, so holding it would leave the fetch without an answer.
    std::lock_guard l(mu);
    served["regular_high"].patches.push_back(
        high.Apply({high.Set({"mute", "628111@s.whatsapp.net"}, mute(false)),
                    high.Set({"star", "628111@s.whatsapp.net", "MSG1", "1", "0"}, flag("star", true))}));
  }
  ASSERT_FALSE(client->FetchAppState(ctx, "regular_high", false, false));
  expectStoredState(high);
  // The patch holds two records, each raising the general event next to its specific one.
  EXPECT_EQ(recorder.Count<events::AppState>(), 2);
  auto mutes = recorder.All<events::Mute>();
  ASSERT_EQ(mutes.size(), 1u);
  EXPECT_EQ(mutes[0]->JID, jid("628111@s.whatsapp.net"));
  EXPECT_FALSE(mutes[0]->Action.muted());
  EXPECT_FALSE(mutes[0]->FromFullSync);
  // The event carries the record's own time, not the time at which it was received.
  EXPECT_EQ(mutes[0]->Timestamp, events::Time(std::chrono::milliseconds(1700000000000)));
  auto stars = recorder.All<events::Star>();
  ASSERT_EQ(stars.size(), 1u);
  EXPECT_EQ(stars[0]->ChatJID, jid("628111@s.whatsapp.net"));
  EXPECT_EQ(stars[0]->MessageID, "MSG1");
  EXPECT_TRUE(stars[0]->IsFromMe);
  // The star index ends in "1" and "0": the first marks the message as our own, and the second
  // stands for no sender, which leaves the JID empty.
  EXPECT_TRUE(stars[0]->SenderJID.IsEmpty());
  EXPECT_TRUE(stars[0]->Action.starred());
  // The unmute replaces the end time of 1800000000 that the full sync had stored for this chat.
  EXPECT_EQ(query("SELECT muted_until FROM tessera_chat_settings WHERE chat_jid='628111@s.whatsapp.net'"), "0");
}

// A key request that did not get out (the server refused it) does not count
// as asked: the next fetch missing the key asks again at once, and only a
// request that went out holds back the next one for a day.
TEST_F(AppStateSyncTest, KeyRequestThatWasNotSentIsAskedAgain) {
  const at::Bytes key = {0xC3, 0xC3, 0, 0, 0, 3}, data = at::RandomBytes(32);
  Collection low("regular_low", key, data);
  (void)low.Apply({low.Set({"archive", "628444@s.whatsapp.net"}, flag("archive", true))});
  serve("regular_low", {low.Snapshot()});
  ConnectAndWait();
  // Only fetches the list; the key is not in the store, so each request below finds it missing
  // again.
  auto list = client->fetchAppStatePatches(ctx, "regular_low", 0, true);
  ASSERT_TRUE(list.ok()) << list.error().Message();

  // Any non-zero code makes observe put an error into the ack.
  peerAckError = 479;
  client->requestMissingAppStateKeys(ctx, *list);
  // observe records the message before it refuses it, so the count rises even though the client
  // must treat the request as not sent.
  ASSERT_EQ(keyRequests().size(), 1u) << "the refused request reached the server";
  ASSERT_TRUE(logger->WaitFor("Failed to send app state key request"));

  peerAckError = 0;
  client->requestMissingAppStateKeys(ctx, *list);
  ASSERT_EQ(keyRequests().size(), 2u) << "a refused request must not hold back the next one";
  EXPECT_EQ(keyRequests()[1], std::vector<std::string>{S(key)});
  // The clock has not been moved, so the accepted request just before still counts and no third
  // one may go out.
  client->requestMissingAppStateKeys(ctx, *list);
  EXPECT_EQ(keyRequests().size(), 2u) << "a request that went out is not repeated within the day";
}

// Nothing was shared first, so the client has no Signal session with the phone and has to fetch
// the phone's prekeys before it can encrypt the request.
TEST_F(AppStateSyncTest, KeyRequestBuildsASessionWithThePhoneWhenThereIsNone) {
  ConnectAndWait();
  const at::Bytes id = {1, 2, 3};
  client->requestAppStateKeys(ctx, {id});
  // Read straight after the call with no wait, so the request must have reached the phone before
  // requestAppStateKeys returned.
  ASSERT_EQ(keyRequests().size(), 1u) << (peerErrors.empty() ? "" : peerErrors[0]);
  EXPECT_EQ(keyRequests()[0], std::vector<std::string>{S(id)});
  // Read under the message server's own lock, since its thread updates the counter. One fetch
  // means that the session was built once.
  EXPECT_EQ(ms.Locked([&] { return ms.prekeyFetches; }), 1);
  // The session was built under the account's "lid" address.
  auto has = device->Sessions->HasSession(ctx, "99887766000111_1:0");
  ASSERT_TRUE(has.ok());
  // The phone is known here by its phone number, so the address can come only from the mapping
  // that SetUp stored.
  EXPECT_TRUE(*has);
}

}  // namespace
}  // namespace tessera
