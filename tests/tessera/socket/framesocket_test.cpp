// The frame socket against the test server over a real loopback WebSocket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <condition_variable>
#include <cstdlib>
#include <future>

#include "support/fakewa/server.hpp"
#include "tessera/socket/framesocket.hpp"

namespace tessera::socket {
namespace {

using namespace std::chrono_literals;

// Drives a real FrameSocket against the in-process test server, so what is checked is the bytes on
// the wire and the order of events. The fixture connects one socket with the server's own
// handshake turned off; tests then send from either end, reading the client side through the
// Frames queue and the server side through conn. Ends of the connection arrive on another thread
// and are collected by a probe that tests wait on. Further tests outside the fixture cover failed
// dials, TLS and the choice of a proxy from the environment.
constexpr auto kWait = 5s;

// Records OnDisconnect calls.
struct DisconnectProbe {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> calls;

  // The returned function holds a bare pointer to this probe, so the probe must outlive the socket
  // it is set on, or the callback must be cleared first.
  std::function<void(bool)> Fn() {
    return [this](bool remote) {
      std::lock_guard<std::mutex> l(mu);
      calls.push_back(remote);
      cv.notify_all();
    };
  }
  // Returns at once if a call has already been recorded, because the predicate is tested before
  // sleeping; false means that none came within kWait.
  bool WaitCall() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, kWait, [&] { return !calls.empty(); });
  }
};

class FrameSocketTest : public ::testing::Test {
 protected:
  // The callback is set before Connect so that no end can slip past the probe. Accept then hands
  // over the server's end of the same connection.
  void SetUp() override {
    fakewa::Options opts;
    // With the handshake off, the server passes on plain frames, so tests can compare payloads
    // byte for byte.
    opts.Handshake = false;
    auto s = fakewa::Server::Start(std::move(opts));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server = std::move(*s);
    fs = FrameSocket::New(log::Noop());
    fs->URL = server->URL();
    fs->SetOnDisconnect(probe.Fn());
    ASSERT_FALSE(fs->Connect());
    conn = server->Accept(kWait);
    ASSERT_TRUE(conn);
  }

  // The time limit turns a lost frame into an empty optional, and so a failed comparison, instead
  // of a test that hangs.
  std::optional<Bytes> NextFrame() {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kWait);
    auto f = fs->Frames->Pop(ctx);
    cancel();
    return f;
  }

  // Members are destroyed in reverse order, so the probe goes last and is still there for a
  // callback that runs while fs is being torn down.
  DisconnectProbe probe;
  std::unique_ptr<fakewa::Server> server;
  std::shared_ptr<FrameSocket> fs;
  std::shared_ptr<fakewa::Conn> conn;
};

TEST_F(FrameSocketTest, HeaderGoesOutOnceBeforeTheFirstFrame) {
  ASSERT_FALSE(fs->SendFrame(Bytes{1, 2, 3, 4, 5}));
  ASSERT_FALSE(fs->SendFrame(Bytes{9}));
  // The first message is the four header bytes, then the length 5 as three big-endian bytes (0, 0,
  // 5), then the payload. The second has no header, only the length and its one byte.
  EXPECT_EQ(conn->NextMessage(kWait), (Bytes{'W', 'A', 6, 3, 0, 0, 5, 1, 2, 3, 4, 5}));
  EXPECT_EQ(conn->NextMessage(kWait), (Bytes{0, 0, 1, 9}));
  // NextFrame gives the same two frames again with the header and lengths removed: the server
  // keeps raw messages and parsed frames apart, so reading one does not use up the other.
  EXPECT_EQ(conn->NextFrame(kWait), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(conn->NextFrame(kWait), (Bytes{9}));
}

TEST_F(FrameSocketTest, FrameSizeLimit) {
  // The limit is exclusive: a three-byte length can hold at most 0xFFFFFF = 16777215, so
  // FrameMaxSize = 16777216 itself cannot be written.
  Bytes tooLarge(FrameMaxSize);
  Error err = fs->SendFrame(tooLarge);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrFrameTooLarge));
  EXPECT_EQ(err.Message(), "frame too large (got 16777216 bytes, max 16777216 bytes)");

  Bytes largest(FrameMaxSize - 1, 0x11);
  // A last byte unlike the rest shows that the tail arrived, not just the right number of bytes.
  largest.back() = 0x22;
  ASSERT_FALSE(fs->SendFrame(largest));
  // Nearly 16 MiB has to cross the socket, hence a longer wait than kWait.
  auto got = conn->NextFrame(30s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), FrameMaxSize - 1);
  EXPECT_EQ(got->back(), 0x22);
}

// Several frames with one write: each its own message, in order, the header
// once before the first; a frame too large stops the batch there.
TEST_F(FrameSocketTest, FramesWrittenTogetherLeaveInOrderUpToOneTooLarge) {
  Bytes tooLarge(FrameMaxSize);
  std::vector<Bytes> frames = {{1, 2}, {3}, {4, 5, 6}};
  // The views only point into frames, which must stay unchanged while they are used, here down to
  // the last call of the test.
  std::vector<ByteView> views(frames.begin(), frames.end());
  // Starts at a value that no call here can give, so the check shows that SendFrames sets it.
  size_t written = 99;
  ASSERT_FALSE(fs->SendFrames(views, &written));
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(conn->NextMessage(kWait), (Bytes{'W', 'A', 6, 3, 0, 0, 2, 1, 2}));
  EXPECT_EQ(conn->NextMessage(kWait), (Bytes{0, 0, 1, 3}));
  EXPECT_EQ(conn->NextMessage(kWait), (Bytes{0, 0, 3, 4, 5, 6}));

  // The large frame stands in the middle: frames[0] is sent, the batch stops with the error, and
  // frames[1] is never tried, so written is 1.
  std::vector<ByteView> withLarge = {frames[0], tooLarge, frames[1]};
  Error err = fs->SendFrames(withLarge, &written);
  EXPECT_TRUE(err.Is(ErrFrameTooLarge)) << err.Message();
  EXPECT_EQ(written, 1u);
  std::vector<ByteView> largeFirst = {tooLarge, frames[2]};
  EXPECT_TRUE(fs->SendFrames(largeFirst, &written).Is(ErrFrameTooLarge));
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(fs->SendFrames({}, &written));
  EXPECT_EQ(written, 0u);

  // Only the frame before the large one went out; the next write follows it.
  ASSERT_FALSE(fs->SendFrame(Bytes{7}));
  // These bytes also show that the header is not repeated, neither after a failed batch nor for a
  // new call.
  EXPECT_EQ(conn->NextMessage(kWait), (Bytes{0, 0, 2, 1, 2}));
  EXPECT_EQ(conn->NextMessage(kWait), (Bytes{0, 0, 1, 7}));

  // On a closed socket nothing is written.
  fs->Close(1000);
  EXPECT_TRUE(fs->SendFrames(views, &written));
  EXPECT_EQ(written, 0u);
}

TEST_F(FrameSocketTest, IncomingMessagesAreCutIntoFramesAndOddTypesIgnored) {
  // Two whole frames in one message: length 2 with a and b, then length 1 with c.
  Bytes two = {0, 0, 2, 'a', 'b', 0, 0, 1, 'c'};
  ASSERT_FALSE(conn->SendRaw(two));
  // Text messages are dropped; the frame split around it still arrives.
  ASSERT_FALSE(conn->SendRaw(Bytes{0, 0}));
  ASSERT_FALSE(conn->SendRaw(Bytes{'x'}, /*binary=*/false));
  ASSERT_FALSE(conn->SendRaw(Bytes{4, 'w', 'x'}));
  ASSERT_FALSE(conn->SendRaw(Bytes{'y', 'z'}));
  EXPECT_EQ(NextFrame(), (Bytes{'a', 'b'}));
  EXPECT_EQ(NextFrame(), (Bytes{'c'}));
  EXPECT_EQ(NextFrame(), (Bytes{'w', 'x', 'y', 'z'}));
}

TEST_F(FrameSocketTest, CloseCallsOnDisconnectOnceAndSecondCloseDoesNothing) {
  // Taken before the close, since the test wants to see this very context end.
  auto ctx = fs->GetContext();
  ASSERT_TRUE(ctx);
  // Code 0 counts as a remote end: the probe records true below, while a close with code 1000
  // records false in another test.
  fs->Close(0);
  EXPECT_FALSE(fs->IsConnected());
  EXPECT_TRUE(ctx->Done());
  ASSERT_TRUE(probe.WaitCall());
  fs->Close(0);
  fs->Close(1000);
  EXPECT_TRUE(fs->SendFrame(Bytes{1}).Is(ErrSocketClosed));
  // The server is still running, yet Connect fails with the dial prefix (found at position 0): a
  // closed socket is not opened again, and a new connection needs a new FrameSocket.
  EXPECT_TRUE(fs->Connect().Message().find("couldn't dial whatsapp web websocket") == 0);
  std::this_thread::sleep_for(50ms);  // a second callback would be started by now
  std::lock_guard<std::mutex> l(probe.mu);
  EXPECT_EQ(probe.calls, std::vector<bool>{true});
}

// A connection that ends before its owner looks (the server closing in the
// middle of the handshake): the context taken afterwards is already ended,
// and a callback set afterwards hears of the end at once, once.
TEST_F(FrameSocketTest, AnEndBeforeTheOwnerLooksIsNotMissed) {
  // Takes the probe off so that the drop happens with nobody listening, which is the case under
  // test.
  fs->SetOnDisconnect(nullptr);
  auto ctx = fs->GetContext();
  ASSERT_TRUE(ctx);
  conn->Drop();
  ASSERT_TRUE(ctx->WaitFor(kWait)) << "the drop was not noticed";
  // The read pump's Close ends the context before it clears the connection.
  auto until = std::chrono::steady_clock::now() + kWait;
  while (fs->IsConnected() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(fs->IsConnected());

  auto late = fs->GetContext();
  ASSERT_TRUE(late) << "no context after the end: a wait on it would never end";
  EXPECT_TRUE(late->Done());

  fs->SetOnDisconnect(probe.Fn());
  ASSERT_TRUE(probe.WaitCall()) << "the end was never reported";
  DisconnectProbe second;
  fs->SetOnDisconnect(second.Fn());
  std::this_thread::sleep_for(50ms);  // a second report would be started by now
  std::lock_guard<std::mutex> l(probe.mu);
  EXPECT_EQ(probe.calls, std::vector<bool>{true});
  std::lock_guard<std::mutex> l2(second.mu);
  EXPECT_TRUE(second.calls.empty());
  // second is a local and is gone before the fixture releases fs, so the socket must not keep a
  // callback that points to it.
  fs->SetOnDisconnect(nullptr);
}

TEST_F(FrameSocketTest, ConnectWhileOpenFails) { EXPECT_TRUE(fs->Connect().Is(ErrSocketAlreadyOpen)); }

TEST_F(FrameSocketTest, CloseWithCodeSendsCloseMessageAndIsLocal) {
  fs->Close(1000);
  // The close code can be read only once the server has seen the close, so this wait comes first.
  ASSERT_TRUE(conn->WaitClosed(kWait));
  EXPECT_EQ(conn->CloseCode(), 1000);
  ASSERT_TRUE(probe.WaitCall());
  std::lock_guard<std::mutex> l(probe.mu);
  EXPECT_EQ(probe.calls, std::vector<bool>{false});
}

TEST_F(FrameSocketTest, ServerCloseOrDropIsARemoteDisconnect) {
  auto ctx = fs->GetContext();
  conn->Close(1001);
  ASSERT_TRUE(probe.WaitCall());
  EXPECT_TRUE(ctx->Done());
  EXPECT_FALSE(fs->IsConnected());
  std::lock_guard<std::mutex> l(probe.mu);
  EXPECT_EQ(probe.calls, std::vector<bool>{true});
}

TEST_F(FrameSocketTest, StalledConsumerDoesNotKeepTheReadPumpAlive) {
  // Nobody takes frames: the pump blocks in the hand-off until Close ends
  // the context; the socket (and its threads) must still go away.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(conn->SendFrame(Bytes{static_cast<uint8_t>(i)}));
  // Gives the pump time to reach the blocked hand-off; closing earlier could pass without testing
  // it.
  std::this_thread::sleep_for(100ms);
  fs->Close(0);
  fs.reset();  // joins the pump; hangs (test time-out) if the hand-off ignored the context
  SUCCEED();
}

TEST(FrameSocketDialTest, DialFailuresAreWrapped) {
  // A port with nobody listening.
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free port. Closing the acceptor after reading the number leaves
  // a port that refuses connections.
  boost::asio::ip::tcp::acceptor acc(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = acc.local_endpoint().port();
  acc.close();
  auto fs = FrameSocket::New(log::Noop());
  fs->URL = "ws://127.0.0.1:" + std::to_string(port) + "/ws/chat";
  Error err = fs->Connect();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("couldn't dial whatsapp web websocket: "));
  EXPECT_FALSE(fs->IsConnected());

  // A scheme the socket cannot dial gets the same prefix as a refused connection, so callers see
  // one form of error for both.
  auto bad = FrameSocket::New(log::Noop());
  bad->URL = "ftp://example.invalid/";
  EXPECT_THAT(bad->Connect().Message(), ::testing::StartsWith("couldn't dial whatsapp web websocket: "));
}

TEST(FrameSocketDialTest, StalledOpeningTimesOut) {
  // Accepts TCP (through the backlog) but never answers the upgrade.
  boost::asio::io_context ioc;
  // The acceptor stays open for the whole test: the system completes the TCP connection by itself,
  // so only the WebSocket opening is left waiting.
  boost::asio::ip::tcp::acceptor acc(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto fs = FrameSocket::New(log::Noop());
  fs->URL = "ws://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/ws/chat";
  // A short limit for the opening; the error must come from it and read as an i/o timeout under
  // the usual dial prefix.
  fs->Dialer = DialerSettings{"", 200ms};
  Error err = fs->Connect();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "couldn't dial whatsapp web websocket: i/o timeout");
}

TEST(FrameSocketTLSTest, SecureWebSocketWithTrustedTestCertificate) {
  fakewa::Options opts;
  opts.Handshake = false;
  opts.TLS = true;
  auto s = fakewa::Server::Start(std::move(opts));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // Only a reference: s keeps ownership, so the server lives to the end of the test.
  auto& server = *s;

  // Without trusting the test certificate the TLS handshake is refused.
  auto untrusted = FrameSocket::New(log::Noop());
  untrusted->URL = server->URL();
  Error err = untrusted->Connect();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("tls handshake"));

  auto fs = FrameSocket::New(log::Noop());
  fs->URL = server->URL();
  // The extra root has to be set before Connect, since the certificate is checked during the dial.
  fs->ExtraRootCertsPEM = server->CertPEM();
  ASSERT_FALSE(fs->Connect());
  auto conn = server->Accept(kWait);
  ASSERT_TRUE(conn);
  ASSERT_FALSE(fs->SendFrame(Bytes{7, 7}));
  EXPECT_EQ(conn->NextFrame(kWait), (Bytes{7, 7}));
  EXPECT_EQ(conn->ConnHeader(), (Bytes{'W', 'A', 6, 3}));
  ASSERT_FALSE(conn->SendFrame(Bytes{8}));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kWait);
  EXPECT_EQ(fs->Frames->Pop(ctx), (Bytes{8}));
  cancel();
  fs->Close(1000);
}

// Each case sets its variables, asks for the proxy of one URL and compares; an empty result means
// a direct connection.
TEST(ProxyFromEnvironmentTest, PicksVariableBySchemeAndHonoursNoProxy) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string url;
    std::string want;
  };
  // Both spellings of each name are cleared before every case, so neither the machine's own
  // settings nor the case before can change the result.
  const char* vars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                        "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};
  // A wss URL takes the HTTPS variable in either spelling and ignores the HTTP one, which serves
  // ws, loopback included; ALL_PROXY fills in when the specific one is unset. NO_PROXY is a comma
  // list with spaces allowed: a leading dot covers subdomains, a star covers every host, and
  // app.com does not match a host whose last two labels are whatsapp.com, because a match has to
  // start at a label.
  std::vector<Case> cases = {
      {{}, "wss://web.whatsapp.com/ws/chat", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "wss://web.whatsapp.com/ws/chat", "http://p:3128"},
      {{{"https_proxy", "socks5://s:1080"}}, "wss://web.whatsapp.com/ws/chat", "socks5://s:1080"},
      {{{"HTTP_PROXY", "http://p:3128"}}, "wss://web.whatsapp.com/ws/chat", ""},
      {{{"HTTP_PROXY", "http://p:3128"}}, "ws://127.0.0.1:80/ws/chat", "http://p:3128"},
      {{{"ALL_PROXY", "socks5h://a:1"}}, "wss://web.whatsapp.com/ws/chat", "socks5h://a:1"},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "example.com, .whatsapp.com"}},
       "wss://web.whatsapp.com/ws/chat",
       ""},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "app.com"}}, "wss://web.whatsapp.com/ws/chat",
       "http://p:3128"},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"no_proxy", "*"}}, "wss://web.whatsapp.com/ws/chat", ""},
  };
  for (const auto& c : cases) {
    for (const char* v : vars) unsetenv(v);
    for (const auto& [k, val] : c.env) setenv(k, val, 1);
    EXPECT_EQ(ProxyFromEnvironment(c.url), c.want) << c.url << " with " << c.env.size() << " variables";
  }
  // Leaves none of these variables set for tests that run later in the same process and dial for
  // themselves.
  for (const char* v : vars) unsetenv(v);
}

}  // namespace
}  // namespace tessera::socket
