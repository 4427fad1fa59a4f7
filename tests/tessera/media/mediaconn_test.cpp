// The media connection query over the scripted chat server: the answer's
// parsing and its errors, and the cache that holds it for its TTL.
#include <gtest/gtest.h>

#include <atomic>

#include "tessera/client.hpp"
#include "tessera/client_fixture.hpp"

namespace tessera {
namespace {

using binary::Node;
using namespace std::chrono_literals;

// Runs a connected client against a scripted server that counts the media connection queries it
// gets. Tests steer the reply through answerWith and the client's clock through offset, so a TTL
// can run out without any waiting.
class MediaConnTest : public testing::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the setup would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    Pair();
    server->SetPreKeyCount(50);
    // Installed before the client connects, so a query made while connecting would be counted too.
    // The answer runs with mu held: it must not call answerWith, which would lock the same mutex
    // again.
    server->AnswerIQ("w:m", [this](const Node& req) -> std::optional<Node> {
      ++queries;
      std::lock_guard l(mu);
      if (answer) return answer(req);
      return fakewa::ResultFor(req, binary::Value::Nodes{conn("300", {"mmg.example", "mmg2.example"})});
    });
    MakeClient();
    // The client's time is base plus offset and stands still until a test sets offset.
    client->Timing.Now = [this] { return base + std::chrono::seconds(offset.load()); };
    ConnectAndWait();
  }

  static Node conn(const std::string& ttl, const std::vector<std::string>& hosts) {
    binary::Value::Nodes children;
    for (const auto& h : hosts) children.push_back(Node{"host", {{"hostname", h}}, {}});
    return Node{"media_conn", {{"auth", "a"}, {"ttl", ttl}, {"auth_ttl", "600"}, {"max_buckets", "4"}},
                std::move(children)};
  }
  // An empty function, as made from nullptr, brings back the default answer with two hosts and a
  // TTL of 300.
  void answerWith(std::function<std::optional<Node>(const Node&)> f) {
    std::lock_guard l(mu);
    answer = std::move(f);
  }

  std::atomic<int> queries{0};
  std::atomic<int64_t> offset{0};
  const std::chrono::system_clock::time_point base = std::chrono::system_clock::from_time_t(1700000000);
  std::mutex mu;
  std::function<std::optional<Node>(const Node&)> answer;
};

TEST_F(MediaConnTest, CachedForItsTTL) {
  auto first = client->refreshMediaConn(Context::Background(), false);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(queries.load(), 1);
  ASSERT_EQ((*first)->Hosts.size(), 2u);
  EXPECT_EQ((*first)->Hosts[1].Hostname, "mmg2.example");
  EXPECT_EQ((*first)->TTL, 300);
  EXPECT_EQ((*first)->AuthTTL, 600);
  EXPECT_EQ((*first)->MaxBuckets, 4);
  EXPECT_EQ((*first)->FetchedAt, base);
  // The request: an empty media_conn in a "w:m" set to the server.
  auto req = server->WaitIQ("w:m", testing::kWait, "set");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->GetChildren().size(), 1u);
  EXPECT_EQ(req->GetChildren()[0].Tag, "media_conn");

  offset = 300;  // the last second of its TTL
  ASSERT_TRUE(client->refreshMediaConn(Context::Background(), false).ok());
  EXPECT_EQ(queries.load(), 1);
  ASSERT_TRUE(client->refreshMediaConn(Context::Background(), true).ok());
  EXPECT_EQ(queries.load(), 2) << "forced";
  // The forced query at offset 300 restarted the TTL, so its answer holds up to 300 + 300 = 600,
  // and 601 is the first second past it.
  offset = 601;
  ASSERT_TRUE(client->refreshMediaConn(Context::Background(), false).ok());
  EXPECT_EQ(queries.load(), 3) << "expired";

  // A failed query empties the cache: the next call asks again although
  // the old answer would still be fresh.
  answerWith([](const Node& req) { return fakewa::ErrorFor(req, 500, "internal-server-error"); });
  auto failed = client->refreshMediaConn(Context::Background(), true);
  ASSERT_FALSE(failed.ok());
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(failed.error().Message().rfind("failed to query media connections: ", 0), 0u) << failed.error().Message();
  answerWith(nullptr);
  ASSERT_TRUE(client->refreshMediaConn(Context::Background(), false).ok());
  // Three queries came before the failure, the failed one was the fourth, and this call made the
  // fifth.
  EXPECT_EQ(queries.load(), 5);
}

TEST_F(MediaConnTest, MalformedAnswers) {
  struct Case {
    std::string name;
    std::function<binary::Value()> content;
    std::string error;  // prefix
  };
  std::vector<Case> cases = {
      {"no child", [] { return binary::Value(); }, "failed to query media connections: unexpected child tag"},
      {"other child", [] { return binary::Value(binary::Value::Nodes{Node{"media", {}, {}}}); },
       "failed to query media connections: unexpected child tag"},
      {"no ttl",
       [] {
         return binary::Value(binary::Value::Nodes{Node{"media_conn", {{"auth", "a"}, {"auth_ttl", "1"}, {"max_buckets", "1"}}, {}}});
       },
       "failed to parse media connections: "},
      {"host without name",
       [] {
         Node mc = conn("300", {"ok.example"});
         // The bad host follows a good one: a single host without a name fails the whole answer
         // instead of being left out.
         mc.Content.AsNodes()->push_back(Node{"host", {}, {}});
         return binary::Value(binary::Value::Nodes{mc});
       },
       "failed to parse media connection host: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answerWith([&](const Node& req) { return fakewa::ResultFor(req, c.content()); });
    // Calls the query itself rather than refreshMediaConn, so each case is about reading one
    // answer and not about the cache.
    auto got = client->queryMediaConn(Context::Background());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
  }

  // Unknown children are logged and skipped.
  answerWith([](const Node& req) {
    Node mc = conn("300", {"one.example"});
    mc.Content.AsNodes()->push_back(Node{"download_buckets", {}, {}});
    return fakewa::ResultFor(req, binary::Value::Nodes{mc});
  });
  auto got = client->queryMediaConn(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ((*got)->Hosts.size(), 1u);
  // The exact text and count matter: one line for the one unknown child, and none for the host
  // beside it.
  EXPECT_EQ(logger->Count("Unexpected child in media_conn element: <download_buckets/>"), 1);
}

}  // namespace
}  // namespace tessera
