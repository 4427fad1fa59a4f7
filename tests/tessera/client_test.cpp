// The client over a real loopback connection to the scripted fake server.
#include <algorithm>
#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "client_fixture.hpp"
#include "support/fakewa/relay.hpp"

namespace tessera::testing {
namespace {

using binary::Node;
using binary::Value;
using fakewa::ErrorFor;
using fakewa::ResultFor;

std::string attr(const Node& n, const char* key) {
  auto it = n.Attrs.find(key);
  if (it == n.Attrs.end()) return {};
  if (auto s = it->second.AsString()) return *s;
  return it->second.DefaultText();
}

infoQuery testQuery(Duration timeout = {}) {
  infoQuery q;
  q.Namespace = "test";
  q.Type = iqGet;
  q.To = types::ServerJID;
  q.Timeout = timeout;
  return q;
}

// The key ids of an upload request, in order.
std::vector<uint32_t> uploadedIDs(const Node& upload) {
  std::vector<uint32_t> ids;
  for (const auto& key : upload.GetChildByTag("list").GetChildren()) {
    auto id = key.GetChildByTag("id").Content.AsBytes();
    if (!id || id->size() != 3) return {};
    ids.push_back(((*id)[0] << 16) | ((*id)[1] << 8) | (*id)[2]);
  }
  return ids;
}

using ClientLogin = ClientFixture;

TEST_F(ClientLogin, FirstLoginUploadsPreKeysGoesActiveAndSignalsOnce) {
  Pair();
  MakeClient();
  server->SetPreKeyCount(0);

  // A waiter that starts before the connection exists is woken by the login.
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = client->WaitForConnection(kWait); });
  ASSERT_FALSE(client->Connect());
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(client->IsLoggedIn());
  ASSERT_TRUE(recorder.WaitFor<events::Connected>());
  EXPECT_EQ(recorder.Count<events::Connected>(), 1);

  auto upload = server->WaitIQ("encrypt", kWait, "set");
  ASSERT_TRUE(upload);
  std::vector<uint32_t> want(50);
  for (uint32_t i = 0; i < 50; ++i) want[i] = i + 1;
  EXPECT_EQ(uploadedIDs(*upload), want);
  auto children = upload->GetChildren();
  ASSERT_EQ(children.size(), 5u);
  EXPECT_EQ(children[0].Tag, "registration");
  EXPECT_EQ(children[1].Content.AsBytes()->ToVector(), std::vector<uint8_t>{0x05});
  EXPECT_EQ(children[4].Tag, "skey");
  EXPECT_EQ(*device->PreKeys->UploadedPreKeyCount(Context::Background()), 50);
  EXPECT_EQ(server->PreKeyCount(), 50);

  auto passive = server->WaitIQ("passive", kWait);
  ASSERT_TRUE(passive);
  EXPECT_EQ(passive->GetChildren().at(0).Tag, "active");

  // The server drops the connection: Disconnected, an immediate reconnect,
  // and this time both sides have 50 keys, so nothing is uploaded.
  server->Drop();
  ASSERT_TRUE(recorder.WaitFor<events::Disconnected>());
  ASSERT_TRUE(recorder.WaitFor<events::Connected>(2));
  EXPECT_EQ(server->Logins(), 2);
  int uploads = 0;
  for (const auto& n : server->Received())
    if (n.Tag == "iq" && attr(n, "xmlns") == "encrypt" && attr(n, "type") == "set") ++uploads;
  EXPECT_EQ(uploads, 1);
  EXPECT_EQ(recorder.Count<events::Connected>(), 2);
}

TEST_F(ClientLogin, PreKeyUploadRaceRuleAndFailedUploadResendsSameKeys) {
  Pair();
  MakeClient();
  // The upload after login fails, which leaves the keys unmarked...
  server->AnswerIQ("encrypt", [](const Node& req) -> std::optional<Node> {
    if (attr(req, "type") == "set") return ErrorFor(req, 500, "internal-server-error");
    return ResultFor(req, Value(Value::Nodes{Node{"count", {{"value", Value("0")}}, {}}}));
  });
  ConnectAndWait();
  EXPECT_EQ(logger->Count("Failed to send request to upload prekeys"), 1);
  EXPECT_EQ(recorder.Count<events::Connected>(), 1) << "a failed upload does not stop the login";
  EXPECT_EQ(*device->PreKeys->UploadedPreKeyCount(Context::Background()), 0);

  // ...so the next upload offers the same ids, and it is not cancelled since
  // no upload has succeeded yet.
  server->AnswerIQ("encrypt", [](const Node& req) -> std::optional<Node> {
    if (attr(req, "type") == "set") return ResultFor(req);
    return ResultFor(req, Value(Value::Nodes{Node{"count", {{"value", Value("50")}}, {}}}));
  });
  client->uploadPreKeys(Context::Background());
  std::vector<std::vector<uint32_t>> uploads;
  for (const auto& n : server->Received())
    if (n.Tag == "iq" && attr(n, "xmlns") == "encrypt" && attr(n, "type") == "set") uploads.push_back(uploadedIDs(n));
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0], uploads[1]);
  EXPECT_EQ(uploads[0].front(), 1u);
  EXPECT_EQ(*device->PreKeys->UploadedPreKeyCount(Context::Background()), 50);

  // Within 10 minutes of a successful upload and the server at 50: cancelled.
  client->uploadPreKeys(Context::Background());
  EXPECT_EQ(logger->Count("Canceling prekey upload request due to likely race condition"), 1);
  // With the server at 3 it goes ahead, with the next ids.
  server->AnswerIQ("encrypt", [](const Node& req) -> std::optional<Node> {
    if (attr(req, "type") == "set") return ResultFor(req);
    return ResultFor(req, Value(Value::Nodes{Node{"count", {{"value", Value("3")}}, {}}}));
  });
  client->uploadPreKeys(Context::Background());
  uploads.clear();
  for (const auto& n : server->Received())
    if (n.Tag == "iq" && attr(n, "xmlns") == "encrypt" && attr(n, "type") == "set") uploads.push_back(uploadedIDs(n));
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[2].front(), 51u);
}

TEST_F(ClientLogin, FetchPreKeysKeepsPerDeviceErrors) {
  Pair();
  MakeClient();
  server->SetPreKeyCount(50);
  ConnectAndWait();
  types::JID good{"62811", 0, 1, 0, std::string(types::DefaultUserServer)};
  types::JID bad{"62822", 0, 0, 0, std::string(types::DefaultUserServer)};
  auto stop = StopClientAtExit();
  server->AnswerIQ("encrypt", [&](const Node& req) -> std::optional<Node> {
    auto fill = [](size_t n, uint8_t v) { return Value(std::vector<uint8_t>(n, v)); };
    Node skey{"skey", {}, Value(Value::Nodes{Node{"id", {}, fill(3, 0)}, Node{"value", {}, fill(32, 1)},
                                             Node{"signature", {}, fill(64, 2)}})};
    Node user1{"user", {{"jid", Value(good)}},
               Value(Value::Nodes{Node{"registration", {}, fill(4, 0)}, Node{"identity", {}, fill(32, 3)}, skey})};
    Node user2{"user", {{"jid", Value(bad)}}, Value(Value::Nodes{Node{"error", {{"code", Value("406")}}, {}}})};
    return ResultFor(req, Value(Value::Nodes{Node{"list", {}, Value(Value::Nodes{user1, user2})}}));
  });
  auto res = client->fetchPreKeys(Context::Background(), {good, bad});
  ASSERT_TRUE(res.ok()) << res.error().Message();
  ASSERT_EQ(res->size(), 2u);
  ASSERT_TRUE(res->at(good).bundle);
  EXPECT_EQ(res->at(good).bundle->DeviceID, 1u);
  EXPECT_FALSE(res->at(good).bundle->PreKeyID);
  EXPECT_EQ(res->at(bad).err.Message(), "got error getting prekeys: <error code=\"406\"/>");

  auto req = server->WaitFor([](const Node& n) { return n.GetOptionalChildByTag("key").second; }, kWait);
  ASSERT_TRUE(req);
  auto users = req->GetChildByTag("key").GetChildren();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(attr(users[0], "reason"), "identity");

  server->AnswerIQ("encrypt", [](const Node& req) -> std::optional<Node> { return ResultFor(req); });
  EXPECT_EQ(client->fetchPreKeys(Context::Background(), {good}).error().Message(),
            "got empty response to prekey request");
}

using ClientRequests = ClientFixture;

TEST_F(ClientRequests, AnswersGoToWaitersAndOtherNodesToHandlers) {
  Pair();
  MakeClient();
  server->SetPreKeyCount(50);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> routed;
  auto stop = StopClientAtExit();
  client->iqHandlers["pair-device"] = [&](const Node& n) {
    std::lock_guard<std::mutex> l(mu);
    routed.push_back(attr(n, "id"));
    cv.notify_all();
  };
  ConnectAndWait();

  server->AnswerIQ("test", [](const Node& req) -> std::optional<Node> {
    return ResultFor(req, Value(Value::Nodes{Node{"pong", {}, {}}}));
  });
  auto res = client->sendIQ(testQuery());
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->GetChildren().at(0).Tag, "pong");

  // An iq that answers nothing goes to the handler queue; only one from the
  // server with a single child reaches the pairing handler.
  Node fromServer{"iq", {{"id", Value("srv-1")}, {"type", Value("set")}, {"from", Value(types::ServerJID)}},
                  Value(Value::Nodes{Node{"pair-device", {}, {}}})};
  Node fromOther = fromServer;
  fromOther.Attrs["id"] = Value("srv-2");
  fromOther.Attrs["from"] = Value(types::JID{"62899", 0, 0, 0, std::string(types::DefaultUserServer)});
  ASSERT_FALSE(server->Send(fromOther));
  ASSERT_FALSE(server->Send(fromServer));
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, kWait, [&] { return !routed.empty(); }));
  EXPECT_EQ(routed, std::vector<std::string>{"srv-1"});
}

TEST_F(ClientRequests, ErrorsAndTimeouts) {
  Pair();
  MakeClient();
  server->SetPreKeyCount(50);
  ConnectAndWait();

  server->AnswerIQ("test", [](const Node& req) -> std::optional<Node> { return ErrorFor(req, 404, "item-not-found"); });
  auto notFound = client->sendIQ(testQuery());
  ASSERT_FALSE(notFound.ok());
  EXPECT_TRUE(notFound.error().Is(ErrIQNotFound));

  // A non-iq answer (an ack) with the same id is an unexpected response.
  server->AnswerIQ("test", [](const Node& req) -> std::optional<Node> {
    return Node{"ack", {{"id", Value(attr(req, "id"))}}, {}};
  });
  auto odd = client->sendIQ(testQuery());
  ASSERT_FALSE(odd.ok());
  ASSERT_NE(odd.error().As<IQError>(), nullptr);
  EXPECT_EQ(odd.error().As<IQError>()->RawNode->Tag, "ack");

  server->Withhold("test");
  server->Clear();
  auto slow = client->sendIQ(testQuery(50ms));
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().Is(ErrIQTimedOut));

  // The late answer is taken by the abandoned waiter and dropped, not handed
  // to the node handlers.
  auto req = server->WaitIQ("test", kWait);
  ASSERT_TRUE(req);
  auto id = attr(*req, "id");
  ASSERT_FALSE(server->Send(Node{"iq", {{"id", Value(id)}, {"type", Value("result")}, {"from", Value(types::ServerJID)}},
                                 Value(Value::Nodes{Node{"late", {}, {}}})}));
  // A cancelled context ends the wait with its own error.
  auto cancellable = Context::WithCancel(Context::Background());
  auto cancel = cancellable.second;
  auto q = testQuery();
  q.Ctx = cancellable.first;
  std::thread canceller([&] {
    server->WaitFor([&](const Node& n) { return attr(n, "xmlns") == "test" && attr(n, "id") != id; }, kWait);
    cancel();
  });
  auto cancelled = client->sendIQ(q);
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled));
  EXPECT_EQ(logger->Count("Didn't handle WhatsApp node"), 0);
}

TEST_F(ClientRequests, InterruptedRequestIsResentWithTheSameIDAfterReconnect) {
  Pair();
  MakeClient();
  server->SetPreKeyCount(50);
  ConnectAndWait();

  std::atomic<int> seen{0};
  auto stop = StopClientAtExit();
  fakewa::Scripted* srv = server.get();
  server->AnswerIQ("test", [&, srv](const Node& req) -> std::optional<Node> {
    if (seen++ == 0) {
      srv->Drop();  // the connection breaks while the request waits
      return std::nullopt;
    }
    return ResultFor(req, Value(Value::Nodes{Node{"second", {}, {}}}));
  });
  auto res = client->sendIQ(testQuery());
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->GetChildren().at(0).Tag, "second");
  std::vector<std::string> ids;
  for (const auto& n : server->Received())
    if (attr(n, "xmlns") == "test") ids.push_back(attr(n, "id"));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(server->Logins(), 2);
}

TEST_F(ClientRequests, AuthStreamErrorIsNotRetriedAndNoRetryReportsTheNode) {
  Pair();
  MakeClient();
  server->SetPreKeyCount(50);
  ConnectAndWait();
  server->Withhold("test");

  std::thread breaker([&] {
    server->WaitIQ("test", kWait);
    server->SendStreamError("401");
  });
  auto res = client->sendIQ(testQuery());
  breaker.join();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(ErrIQDisconnected));
  ASSERT_NE(res.error().As<DisconnectedError>(), nullptr);
  EXPECT_EQ(res.error().As<DisconnectedError>()->Node->Tag, "stream:error");
  EXPECT_EQ(server->CountIQ("test"), 1);
}

TEST_F(ClientRequests, RequestIDsAndNotConnected) {
  MakeClient();
  std::regex form(R"((\d{1,3})\.(\d{1,3})-(\d+))");
  std::smatch m1, m2;
  std::string a = client->generateRequestID(), b = client->generateRequestID();
  ASSERT_TRUE(std::regex_match(a, m1, form)) << a;
  ASSERT_TRUE(std::regex_match(b, m2, form)) << b;
  EXPECT_EQ(m1[3], "1");
  EXPECT_EQ(m2[3], "2");
  EXPECT_EQ(m1[1], m2[1]);
  EXPECT_EQ(m1[2], m2[2]);

  auto res = client->sendIQ(testQuery());
  EXPECT_TRUE(res.error().Is(ErrNotConnected));
  EXPECT_TRUE(client->Logout(Context::Background()).Is(ErrNotLoggedIn));
  EXPECT_FALSE(client->WaitForConnection(10ms));
  EXPECT_EQ(server->Logins(), 0);
}

using ClientConnection = ClientFixture;

TEST_F(ClientConnection, LoggedOutFailureDeletesTheDeviceAndDoesNotReconnect) {
  Pair();
  MakeClient();
  server->RefuseLogin(401);
  ASSERT_FALSE(client->Connect());
  ASSERT_TRUE(recorder.WaitFor<events::LoggedOut>());
  auto lo = recorder.All<events::LoggedOut>().at(0);
  EXPECT_TRUE(lo->OnConnect);
  EXPECT_EQ(lo->Reason, events::ConnectFailureReason::LoggedOut);
  // The device row is gone (the container is the synchronised view of it).
  ASSERT_TRUE(Eventually([&] { return container->GetAllDevices().empty(); }));

  server->Close();
  ASSERT_TRUE(logger->WaitFor("OnDisconnect() called, but it was expected"));
  EXPECT_EQ(recorder.Count<events::Disconnected>(), 0);
  EXPECT_EQ(server->Logins(), 1);
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(ClientConnection, ServiceUnavailableFailureReconnects) {
  Pair();
  MakeClient();
  server->RefuseLogin(503);
  ASSERT_FALSE(client->Connect());
  ASSERT_TRUE(logger->WaitFor("connect failure, assuming automatic reconnect will handle it"));
  server->SetLoginReply(Node{"success", {}, {}});
  server->Close();
  ASSERT_TRUE(recorder.WaitFor<events::Disconnected>());
  ASSERT_TRUE(recorder.WaitFor<events::Connected>());
  EXPECT_EQ(server->Logins(), 2);
}

TEST_F(ClientConnection, UnknownFailureAndTemporaryBanAreReported) {
  Pair();
  MakeClient();
  server->SetLoginReply(Node{"failure", {{"reason", Value("402")}, {"code", Value("102")}, {"expire", Value("60")}}, {}});
  ASSERT_FALSE(client->Connect());
  ASSERT_TRUE(recorder.WaitFor<events::TemporaryBan>());
  auto ban = recorder.All<events::TemporaryBan>().at(0);
  EXPECT_EQ(ban->Code, events::TempBanReason::BlockedByUsers);
  EXPECT_EQ(ban->Expire, std::chrono::seconds(60));
  client->Disconnect();

  server->SetLoginReply(Node{"failure", {{"reason", Value("418")}, {"message", Value("who?")}}, {}});
  ASSERT_FALSE(client->Connect());
  ASSERT_TRUE(recorder.WaitFor<events::ConnectFailure>());
  auto cf = recorder.All<events::ConnectFailure>().at(0);
  EXPECT_EQ(static_cast<int>(cf->Reason), 418);
  EXPECT_EQ(cf->Message, "who?");
  // The client closes the refused connection itself and tries again later
  // (a minute here: the real sleeper), raising no Disconnected.
  ASSERT_TRUE(Eventually([&] { return !client->IsConnected(); }));
  EXPECT_EQ(recorder.Count<events::Disconnected>(), 0);
  EXPECT_EQ(server->Logins(), 2);
}

// The waits the client asked for, in order.
struct SleepLog {
  std::mutex mu;
  std::vector<Duration> sleeps;
};

// The service closes the connection right after a refusal; both often come
// in one read (the test server, like the real one, sends small frames at
// once). The close is the refusal's, not a lost connection: no Disconnected
// event and no reconnect at once, whichever the client sees first; the
// client's own close of the refused connection may meet the server's.
TEST_F(ClientConnection, CloseRightAfterARefusalIsNoLostConnection) {
  Pair();
  MakeClient();
  server->SetPreKeyCount(50);
  const Node ban{"failure", {{"reason", Value("402")}, {"code", Value("101")}, {"expire", Value("90")}}, {}};
  auto slept = std::make_shared<SleepLog>();
  fakewa::Scripted* srv = server.get();
  // The ban is waited out at once, and then the server takes the device.
  client->Timing.Sleep = [slept, srv](Duration d, const Context&) {
    std::lock_guard<std::mutex> l(slept->mu);
    slept->sleeps.push_back(d);
    srv->SetLoginReply(Node{"success", {}, {}});
  };
  server->CloseAfterRefusal(true);
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    server->SetLoginReply(ban);
    ASSERT_FALSE(client->Connect());
    ASSERT_TRUE(recorder.WaitFor<events::TemporaryBan>(i));
    ASSERT_TRUE(recorder.WaitFor<events::Connected>(i));
    client->Disconnect();
    ASSERT_TRUE(Eventually([&] { return !client->IsConnected(); }));
  }
  EXPECT_EQ(recorder.Count<events::Disconnected>(), 0);
  EXPECT_EQ(server->Logins(), 40);
  std::lock_guard<std::mutex> l(slept->mu);
  EXPECT_EQ(slept->sleeps, std::vector<Duration>(20, 90s)) << "every reconnect waits out the ban";
}

// Holds the handler queue: the handler of an "ib" node waits (in the
// OfflineSyncPreview event) until the gate opens.
struct QueueGate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  void Open() {
    {
      std::lock_guard<std::mutex> l(mu);
      open = true;
    }
    cv.notify_all();
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, kWait, [&] { return entered; });
  }
  // An event handler that blocks on the gate.
  static EventHandler Handler(std::shared_ptr<QueueGate> g) {
    return [g](const events::EventPtr& e) {
      if (!events::As<events::OfflineSyncPreview>(e)) return;
      std::unique_lock<std::mutex> l(g->mu);
      g->entered = true;
      g->cv.notify_all();
      g->cv.wait(l, [&] { return g->open; });
    };
  }
};

const Node kOfflinePreview{"ib", {}, Value(Value::Nodes{Node{"offline_preview", {{"count", Value("1")}}, {}}})};

// A refusal and its close while the handler queue is busy (a handler still
// running): the refusal is acted on as it arrives, for its own connection,
// not left in a queue whose loop ends with that connection.
TEST_F(ClientConnection, RefusalWhileTheHandlerQueueIsBusyIsActedOnAtOnce) {
  Pair();
  MakeClient();
  server->SetPreKeyCount(50);
  auto gate = std::make_shared<QueueGate>();
  AtExit openGate([gate] { gate->Open(); });
  client->AddEventHandler(QueueGate::Handler(gate));
  auto slept = std::make_shared<SleepLog>();
  client->Timing.Sleep = [slept](Duration d, const Context&) {
    std::lock_guard<std::mutex> l(slept->mu);
    slept->sleeps.push_back(d);
  };
  ConnectAndWait();
  ASSERT_FALSE(server->Send(kOfflinePreview));
  ASSERT_TRUE(gate->WaitEntered());
  ASSERT_FALSE(server->Send(Node{"failure", {{"reason", Value("402")}, {"code", Value("101")}, {"expire", Value("90")}}, {}}));
  server->Close();
  ASSERT_TRUE(recorder.WaitFor<events::TemporaryBan>()) << "the refusal waits behind the busy handler";
  gate->Open();
  // The ban was waited out (at once here) and the device logs in again.
  ASSERT_TRUE(recorder.WaitFor<events::Connected>(2));
  EXPECT_EQ(server->Logins(), 2);
  EXPECT_EQ(recorder.Count<events::Disconnected>(), 0);
  std::lock_guard<std::mutex> l(slept->mu);
  EXPECT_EQ(slept->sleeps, std::vector<Duration>{90s});
}

// A replaced stream and its close while the handler queue is busy: noted
// as it arrives, so the close reconnects nothing; and it marks only its own
// connection, so a later connection's real loss is reconnected.
TEST_F(ClientConnection, ReplacedStreamWhileTheQueueIsBusyEndsOnlyItsOwnConnection) {
  Pair();
  MakeClient();
  server->SetPreKeyCount(50);
  auto gate = std::make_shared<QueueGate>();
  AtExit openGate([gate] { gate->Open(); });
  client->AddEventHandler(QueueGate::Handler(gate));
  ConnectAndWait();
  ASSERT_FALSE(server->Send(kOfflinePreview));
  ASSERT_TRUE(gate->WaitEntered());
  ASSERT_FALSE(server->SendStreamError("409", "replaced"));
  server->Close();
  ASSERT_TRUE(recorder.WaitFor<events::StreamReplaced>());
  ASSERT_TRUE(logger->WaitFor("OnDisconnect() called, but it was expected"));
  EXPECT_EQ(recorder.Count<events::Disconnected>(), 0);
  gate->Open();
  EXPECT_EQ(server->Logins(), 1);

  // The operator connects again; that connection's loss is a lost
  // connection like any other.
  ConnectAndWait();
  server->Drop();
  ASSERT_TRUE(recorder.WaitFor<events::Disconnected>());
  ASSERT_TRUE(recorder.WaitFor<events::Connected>(3));
  EXPECT_EQ(server->Logins(), 3);
}

// A login refused for a reason the client does not know may pass: it is
// tried again after a minute, doubling with each refusal in a row up to half
// an hour, and each refusal tells the application when. A login in between
// starts the waits again at a minute.
TEST_F(ClientConnection, RefusedLoginIsTriedAgainWithAGrowingWait) {
  Pair();
  MakeClient();
  server->SetPreKeyCount(50);
  // Shared with the client's tasks, which may outlive this body when an
  // assertion ends it early.
  auto slept = std::make_shared<SleepLog>();
  auto& mu = slept->mu;
  auto& sleeps = slept->sleeps;
  // The server takes the device again after the seventh refusal, and after
  // the first one following a login.
  fakewa::Scripted* srv = server.get();
  client->Timing.Sleep = [slept, srv](Duration d, const Context&) {
    std::lock_guard<std::mutex> l(slept->mu);
    slept->sleeps.push_back(d);
    if (slept->sleeps.size() == 7 || slept->sleeps.size() == 9) srv->SetLoginReply(Node{"success", {}, {}});
  };
  server->SetLoginReply(Node{"failure", {{"reason", Value("418")}}, {}});
  ASSERT_FALSE(client->Connect());
  ASSERT_TRUE(recorder.WaitFor<events::Connected>()) << "a refused login must be tried again";
  using std::chrono::minutes;
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(sleeps, (std::vector<Duration>{minutes(1), minutes(2), minutes(4), minutes(8), minutes(16),
                                             minutes(30), minutes(30)}));
  }
  EXPECT_EQ(server->Logins(), 8);
  ASSERT_TRUE(recorder.WaitFor<events::ConnectFailure>(7));
  std::multiset<int64_t> told;
  for (const auto* f : recorder.All<events::ConnectFailure>()) {
    EXPECT_EQ(static_cast<int>(f->Reason), 418);
    told.insert(std::chrono::duration_cast<minutes>(f->ReconnectIn).count());
  }
  EXPECT_EQ(told, (std::multiset<int64_t>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(recorder.Count<events::Disconnected>(), 0);

  server->SetLoginReply(Node{"failure", {{"reason", Value("400")}}, {}});
  server->Drop();
  ASSERT_TRUE(recorder.WaitFor<events::Connected>(2));
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(sleeps.size(), 9u);
  EXPECT_EQ(sleeps[7], 0s) << "the drop itself is reconnected at once";
  EXPECT_EQ(sleeps[8], minutes(1)) << "a login starts the waits again";
}

// A temporary ban is waited out (a ban without an end like any refusal);
// client out of date and user agent rejected are not tried again: only a
// change on this side helps.
TEST_F(ClientConnection, TemporaryBanIsWaitedOutAndOperatorReasonsAreNotRetried) {
  Pair();
  MakeClient();
  server->SetPreKeyCount(50);
  auto slept = std::make_shared<SleepLog>();
  auto& mu = slept->mu;
  auto& sleeps = slept->sleeps;
  fakewa::Scripted* srv = server.get();
  client->Timing.Sleep = [slept, srv](Duration d, const Context&) {
    std::lock_guard<std::mutex> l(slept->mu);
    slept->sleeps.push_back(d);
    if (d > 0s) srv->SetLoginReply(Node{"success", {}, {}});
  };
  server->SetLoginReply(Node{"failure", {{"reason", Value("402")}, {"code", Value("101")}, {"expire", Value("90")}}, {}});
  ASSERT_FALSE(client->Connect());
  ASSERT_TRUE(recorder.WaitFor<events::Connected>());
  server->SetLoginReply(Node{"failure", {{"reason", Value("402")}, {"code", Value("101")}}, {}});
  server->Drop();
  ASSERT_TRUE(recorder.WaitFor<events::Connected>(2));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(sleeps, (std::vector<Duration>{90s, 0s, std::chrono::minutes(1)}));
  }
  ASSERT_TRUE(recorder.WaitFor<events::TemporaryBan>(2));
  std::multiset<int64_t> told;
  for (const auto* b : recorder.All<events::TemporaryBan>()) {
    told.insert(std::chrono::duration_cast<std::chrono::seconds>(b->ReconnectIn).count());
  }
  EXPECT_EQ(told, (std::multiset<int64_t>{90, 60}));

  struct Case {
    int reason;
    const char* log;
  } cases[] = {{405, "Client outdated (405) connect failure (client version: 2.3000.1022781640)"},
               {409, "User agent rejected (409) connect failure"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const int closes = logger->Count("OnDisconnect() called, but it was expected");
    server->SetLoginReply(Node{"failure", {{"reason", Value(std::to_string(c.reason))}}, {}});
    server->Drop();
    ASSERT_TRUE(logger->WaitFor(c.log));
    const int logins = server->Logins();
    server->Close();
    ASSERT_TRUE(logger->WaitFor("OnDisconnect() called, but it was expected", closes + 1));
    EXPECT_FALSE(client->IsConnected());
    EXPECT_EQ(server->Logins(), logins);
    // Back online for the next case.
    server->SetLoginReply(Node{"success", {}, {}});
    ConnectAndWait();
  }
  ASSERT_TRUE(recorder.WaitFor<events::ConnectFailure>());
  EXPECT_EQ(recorder.All<events::ConnectFailure>().back()->ReconnectIn.count(), 0);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(sleeps.size(), 5u) << "only the drops are reconnected (at once), not the refusals";
}

TEST_F(ClientConnection, StreamError515ReconnectsAtOnceWithoutDisconnected) {
  Pair();
  MakeClient();
  server->SetPreKeyCount(50);
  ConnectAndWait();
  ASSERT_FALSE(server->SendStreamError("515"));
  ASSERT_TRUE(recorder.WaitFor<events::Connected>(2));
  EXPECT_EQ(server->Logins(), 2);
  EXPECT_EQ(recorder.Count<events::Disconnected>(), 0);
  EXPECT_TRUE(client->IsLoggedIn());
}

TEST_F(ClientConnection, StreamError515WithLoginReconnectDisabled) {
  Pair();
  MakeClient();
  client->DisableLoginAutoReconnect = true;
  server->SetPreKeyCount(50);
  ConnectAndWait();
  ASSERT_FALSE(server->SendStreamError("515"));
  ASSERT_TRUE(recorder.WaitFor<events::ManualLoginReconnect>());
  EXPECT_FALSE(client->IsLoggedIn());
  EXPECT_EQ(server->Logins(), 1);
}

TEST_F(ClientConnection, ReplacedAndDeviceRemovedEndTheSession) {
  Pair();
  MakeClient();
  server->SetPreKeyCount(50);
  ConnectAndWait();
  ASSERT_FALSE(server->SendStreamError("409", "replaced"));
  ASSERT_TRUE(recorder.WaitFor<events::StreamReplaced>());
  server->Close();
  ASSERT_TRUE(logger->WaitFor("OnDisconnect() called, but it was expected"));
  EXPECT_EQ(recorder.Count<events::Disconnected>(), 0);
  EXPECT_EQ(server->Logins(), 1);
  EXPECT_TRUE(device->ID.has_value()) << "a replaced stream keeps the pairing";

  ConnectAndWait();
  ASSERT_FALSE(server->SendStreamError("401", "device_removed"));
  ASSERT_TRUE(recorder.WaitFor<events::LoggedOut>());
  auto lo = recorder.All<events::LoggedOut>().at(0);
  EXPECT_FALSE(lo->OnConnect);
  EXPECT_EQ(lo->Reason, events::ConnectFailureReason::LoggedOut);
  ASSERT_TRUE(Eventually([&] { return container->GetAllDevices().empty(); }));
}

TEST_F(ClientConnection, ReconnectBackoffGrowsByTwoSecondsAndResetsOnLogin) {
  Pair();
  MakeClient();
  server->SetPreKeyCount(50);
  std::mutex mu;
  std::vector<Duration> sleeps;
  const std::string good = server->URL();
  // Three attempts fail (nothing listens on port 1), then the server is back.
  // The URL is only changed on the reconnect task, which reads it.
  client->Timing.Sleep = [&](Duration d, const Context&) {
    std::lock_guard<std::mutex> l(mu);
    if (sleeps.empty()) client->WebSocketURL = "ws://127.0.0.1:1/ws/chat";
    sleeps.push_back(d);
  };
  client->WebSocketURL = good;
  int failures = 0;
  auto stop = StopClientAtExit();
  client->AutoReconnectHook = [&](const Error&) {
    if (++failures == 3) client->WebSocketURL = good;
    return true;
  };
  ConnectAndWait();
  server->Drop();
  ASSERT_TRUE(recorder.WaitFor<events::Connected>(2));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(sleeps, (std::vector<Duration>{0s, 2s, 4s, 6s}));
  }
  EXPECT_EQ(client->AutoReconnectErrors(), 0);

  server->Drop();
  ASSERT_TRUE(recorder.WaitFor<events::Connected>(3));
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(sleeps.size(), 5u);
  EXPECT_EQ(sleeps.back(), 0s);
}

// An outage in which the server drops every connection in mid-handshake:
// each attempt fails as soon as its connection is gone (not after the
// handshake's 20 s time-out), and the next attempt after the server accepts
// again logs in.
TEST_F(ClientConnection, ConnectionDroppedDuringTheHandshakeFailsThatAttemptAtOnce) {
  Pair();
  MakeClient();
  server->SetPreKeyCount(50);
  client->Timing.ReconnectBackoffStep = 10ms;
  std::mutex mu;
  std::vector<std::string> errors;
  auto stop = StopClientAtExit();
  client->AutoReconnectHook = [&](const Error& err) {
    std::lock_guard<std::mutex> l(mu);
    errors.push_back(err.Message());
    if (errors.size() == 3) server->DropHandshakes(false);
    return true;
  };
  ConnectAndWait();
  server->DropHandshakes(true);
  server->Drop();
  // A generous bound: the check below tells a slow machine from an attempt
  // that sat out the handshake's time-out.
  ASSERT_TRUE(recorder.WaitFor<events::Connected>(2, 60s)) << "still not logged in again";
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& e : errors) {
    EXPECT_EQ(e, "noise handshake failed: connection closed during handshake: frame socket is closed");
  }
}

TEST_F(ClientConnection, DisconnectRaisesNothingAndUnpairedClientsDoNotReconnect) {
  Pair();
  MakeClient();
  server->SetPreKeyCount(50);
  ConnectAndWait();
  auto conn = server->WaitConnection(kWait);
  ASSERT_TRUE(conn);
  client->Disconnect();
  EXPECT_FALSE(client->IsConnected());
  ASSERT_TRUE(conn->WaitClosed(kWait));
  EXPECT_EQ(conn->CloseCode(), 1000);

  // An unpaired device is connected only by Connect.
  device->ID.reset();
  ASSERT_FALSE(client->Connect());
  ASSERT_TRUE(Eventually([&] { return server->Logins() == 2; }));
  server->Drop();
  ASSERT_TRUE(recorder.WaitFor<events::Disconnected>());
  EXPECT_EQ(recorder.Count<events::Disconnected>(), 1) << "only the server's drop raises it";
  EXPECT_EQ(client->AutoReconnectErrors(), 0);
  EXPECT_EQ(server->Logins(), 2);
}

TEST_F(ClientConnection, LogoutRemovesTheCompanionAndDeletesTheDevice) {
  Pair();
  MakeClient();
  server->SetPreKeyCount(50);
  ConnectAndWait();
  ASSERT_FALSE(client->Logout(Context::Background()));
  auto req = server->WaitIQ("md", kWait, "set");
  ASSERT_TRUE(req);
  auto child = req->GetChildByTag("remove-companion-device");
  EXPECT_EQ(attr(child, "reason"), "user_initiated");
  EXPECT_EQ(attr(child, "jid"), "628123456:7@s.whatsapp.net");
  EXPECT_FALSE(device->ID.has_value());
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(recorder.Count<events::Disconnected>(), 0);
}

using ClientNodes = ClientFixture;

TEST_F(ClientNodes, CompressedMalformedAndOfflineSyncFrames) {
  Pair();
  MakeClient();
  server->SetPreKeyCount(50);
  ConnectAndWait();
  ASSERT_FALSE(server->SendFrameBytes({0x00, 0xF8, 0x09}));  // a list that claims 9 entries
  ASSERT_FALSE(server->SendFrameBytes({0x02, 0x01, 0x02}));  // "compressed" garbage
  ASSERT_FALSE(server->SendCompressed(Node{
      "ib", {}, Value(Value::Nodes{Node{"offline_preview", {{"count", Value("9")}, {"message", Value("4")}}, {}},
                                   Node{"offline", {{"count", Value("9")}}, {}}})}));
  ASSERT_TRUE(recorder.WaitFor<events::OfflineSyncCompleted>());
  EXPECT_EQ(logger->Count("Failed to decode node in frame"), 1);
  EXPECT_EQ(logger->Count("Failed to decompress frame"), 1);
  auto kinds = recorder.Kinds();
  auto preview = std::find(kinds.begin(), kinds.end(), "events.OfflineSyncPreview");
  auto done = std::find(kinds.begin(), kinds.end(), "events.OfflineSyncCompleted");
  ASSERT_NE(preview, kinds.end());
  EXPECT_LT(preview, done);
  auto p = recorder.All<events::OfflineSyncPreview>().at(0);
  EXPECT_EQ(p->Total, 9);
  EXPECT_EQ(p->Messages, 4);
  EXPECT_EQ(p->Receipts, 0);
  EXPECT_EQ(recorder.All<events::OfflineSyncCompleted>().at(0)->Count, 9);
  EXPECT_TRUE(client->IsConnected());
}

TEST_F(ClientNodes, FullHandlerQueueWarnsOnceAndLosesNothing) {
  Pair();
  MakeClient();
  server->SetPreKeyCount(50);
  ConnectAndWait();
  // The first offline event blocks node handling until the queue overflowed.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<int> counts;
  // Lets the held handler go and stops the client before these locals go.
  AtExit stop([&] {
    {
      std::lock_guard<std::mutex> l(mu);
      release = true;
    }
    cv.notify_all();
    client.reset();
  });
  client->AddEventHandler([&](const events::EventPtr& e) {
    auto off = events::As<events::OfflineSyncCompleted>(e);
    if (!off) return;
    std::unique_lock<std::mutex> l(mu);
    counts.push_back(off->Count);
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  const int total = static_cast<int>(HandlerQueueSize) + 100;
  for (int i = 0; i < total; ++i) {
    ASSERT_FALSE(server->Send(
        Node{"ib", {}, Value(Value::Nodes{Node{"offline", {{"count", Value(std::to_string(i))}}, {}}})}));
  }
  ASSERT_TRUE(logger->WaitFor("Handler queue is full"));
  // Every node has reached the client (each is logged as it arrives) before
  // the handler moves again, so the queue overflowed exactly once.
  ASSERT_TRUE(logger->WaitFor("count=\"" + std::to_string(total - 1) + "\""));
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, kWait, [&] { return static_cast<int>(counts.size()) == total; }));
  for (int i = 0; i < total; ++i) ASSERT_EQ(counts[i], i);
  EXPECT_EQ(logger->Count("Handler queue is full"), 1);
}

TEST_F(ClientNodes, KeepAliveTimeoutsThenRestored) {
  Pair();
  MakeClient();
  client->Timing.KeepAliveIntervalMin = 5ms;
  client->Timing.KeepAliveIntervalMax = 10ms;
  client->Timing.KeepAliveResponseDeadline = 30ms;
  client->Timing.KeepAliveMaxFailTime = std::chrono::hours(1);
  server->SetPreKeyCount(50);
  server->SetPingMode(fakewa::Scripted::PingMode::Withhold);
  ConnectAndWait();
  ASSERT_TRUE(recorder.WaitFor<events::KeepAliveTimeout>(3));
  server->SetPingMode(fakewa::Scripted::PingMode::Answer);
  ASSERT_TRUE(recorder.WaitFor<events::KeepAliveRestored>());
  // A few more answered pings raise nothing more.
  int pings = server->CountIQ("w:p");
  ASSERT_TRUE(Eventually([&] { return server->CountIQ("w:p") >= pings + 3; }));
  EXPECT_EQ(recorder.Count<events::KeepAliveRestored>(), 1);

  std::vector<int> counts;
  for (auto* t : recorder.All<events::KeepAliveTimeout>()) counts.push_back(t->ErrorCount);
  std::sort(counts.begin(), counts.end());
  ASSERT_GE(counts.size(), 3u);
  EXPECT_EQ(std::vector<int>(counts.begin(), counts.begin() + 3), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(server->Logins(), 1) << "no forced reconnect within the fail time";
}

TEST_F(ClientNodes, KeepAliveForcesReconnectAfterTheFailTime) {
  Pair();
  MakeClient();
  client->Timing.KeepAliveIntervalMin = 5ms;
  client->Timing.KeepAliveIntervalMax = 10ms;
  client->Timing.KeepAliveResponseDeadline = 20ms;
  client->Timing.KeepAliveMaxFailTime = 0ms;
  server->SetPreKeyCount(50);
  ConnectAndWait();
  // Answers now come after the deadline.
  server->SetPingMode(fakewa::Scripted::PingMode::Delay, 200ms);
  ASSERT_TRUE(logger->WaitFor("Forcing reconnect due to keepalive failure"));
  ASSERT_TRUE(Eventually([&] { return server->Logins() >= 2; }));
  server->SetPingMode(fakewa::Scripted::PingMode::Answer);
  EXPECT_EQ(recorder.Count<events::Disconnected>(), 0) << "a forced reconnect is no lost connection";
}

// A link that stops carrying data without closing (a stalled NAT or relay
// on the way): the keepalive's pings go unanswered, and after its limit the
// client leaves the link and connects again over a new one.
TEST_F(ClientNodes, LinkThatStopsCarryingDataIsLeftAndConnectedAgain) {
  Pair();
  MakeClient();
  auto relay = fakewa::Relay::Start(server->server().Port());
  ASSERT_TRUE(relay.ok()) << relay.error().Message();
  client->WebSocketURL = "ws://127.0.0.1:" + std::to_string((*relay)->Port()) + "/ws/chat";
  client->Timing.KeepAliveIntervalMin = 20ms;
  client->Timing.KeepAliveIntervalMax = 40ms;
  client->Timing.KeepAliveResponseDeadline = 100ms;
  client->Timing.KeepAliveMaxFailTime = 300ms;
  server->SetPreKeyCount(50);
  ConnectAndWait();
  (*relay)->Stall();
  ASSERT_TRUE(logger->WaitFor("Forcing reconnect due to keepalive failure"));
  ASSERT_TRUE(recorder.WaitFor<events::Connected>(2));
  // Over a new link. (On a loaded machine the short keepalive limit here
  // may force another reconnect later: at least, not exactly.)
  EXPECT_GE(server->Logins(), 2);
  EXPECT_GE((*relay)->Links(), 2);
  client.reset();  // before the relay
}

// A write to a link that stopped taking data ends at the write deadline
// (one bound for a whole batch of frames): the connection is closed, its
// loss reported, and the client connects again. Without the deadline the
// write would wait for as long as TCP keeps trying, holding the write lock
// the keepalive's ping needs.
TEST_F(ClientNodes, WriteToAStalledLinkEndsTheConnectionAtItsDeadline) {
  Pair();
  MakeClient();
  auto relay = fakewa::Relay::Start(server->server().Port());
  ASSERT_TRUE(relay.ok()) << relay.error().Message();
  client->WebSocketURL = "ws://127.0.0.1:" + std::to_string((*relay)->Port()) + "/ws/chat";
  client->Timing.WriteTimeout = 300ms;
  server->SetPreKeyCount(50);
  server->KeepReceived(false);
  ConnectAndWait();
  (*relay)->Stall();
  // Large nodes until one fails: the stalled link soon takes no more.
  Error writeErr;
  std::thread writer([&] {
    const Node big{"iq", {{"id", Value("big")}, {"type", Value("set")}}, Value(std::vector<uint8_t>(1 << 20, 7))};
    for (int i = 0; i < 64 && !writeErr; ++i) {
      auto r = client->sendNodeAndGetData(big);
      if (!r) writeErr = r.error();
    }
  });
  AtExit stopWriter([&] {
    if (client) client->Disconnect();
    if (writer.joinable()) writer.join();
  });
  ASSERT_TRUE(recorder.WaitFor<events::Disconnected>()) << "the write still waits on the stalled link";
  ASSERT_TRUE(recorder.WaitFor<events::Connected>(2));
  EXPECT_GE((*relay)->Links(), 2);
  client->Disconnect();
  writer.join();
  EXPECT_TRUE(writeErr);
  EXPECT_NE(writeErr.Message().find("i/o timeout"), std::string::npos) << writeErr.Message();
}

using ClientEvents = ClientFixture;

TEST_F(ClientEvents, FailingHandlerEndsOnlyThatDispatch) {
  MakeClient();
  int firstCalls = 0;
  std::vector<std::string> second;
  auto stop = StopClientAtExit();
  uint32_t a = client->AddEventHandler([&](const events::EventPtr&) {
    if (firstCalls++ == 0) throw std::runtime_error("boom");
  });
  uint32_t b = client->AddEventHandler([&](const events::EventPtr& e) { second.push_back(e->Kind()); });
  EXPECT_GT(b, a);
  client->dispatchEvent(std::make_shared<events::Connected>());
  client->dispatchEvent(std::make_shared<events::Disconnected>());
  EXPECT_EQ(second, std::vector<std::string>{"events.Disconnected"});
  EXPECT_EQ(logger->Count("Event handler panicked while handling a events.Connected: boom"), 1);
  EXPECT_EQ(recorder.Count<events::Connected>(), 1) << "handlers before the failing one ran";

  EXPECT_FALSE(client->RemoveEventHandler(b + 1000));
  EXPECT_TRUE(client->RemoveEventHandler(a));
  EXPECT_FALSE(client->RemoveEventHandler(a));
  client->dispatchEvent(std::make_shared<events::Connected>());
  EXPECT_EQ(firstCalls, 2);
  EXPECT_EQ(second.size(), 2u);
}

}  // namespace
}  // namespace tessera::testing
