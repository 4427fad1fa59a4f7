// The client handshake and the encrypted frame channel against the test
// server over a real loopback WebSocket, and the certificate chain check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "support/fakewa/server.hpp"
#include "tessera/proto/handshake.pb.h"
#include "tessera/socket/handshake.hpp"

namespace tessera::socket {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the client handshake and then the encrypted channel against the test server, and checks the
// certificate chain rules both through the server and by direct calls. A test starts a server,
// builds parameters that trust that server's root, and connects; the callbacks in the parameters
// store frames and disconnects in a shared record guarded by one mutex. Failure cases alter one
// part of the server's answer and compare the exact error, which also pins the order in which the
// checks run. The chain tests at the end need no network.
constexpr auto kWait = 5s;

// Frames and disconnects seen by the client.
struct ClientSide {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> frames;
  std::vector<bool> disconnects;
  std::shared_ptr<NoiseSocket> disconnectedSocket;

  // Waits for at least n frames, not exactly n; a test that cares about extra frames compares the
  // whole vector afterwards.
  bool WaitFrames(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, kWait, [&] { return frames.size() >= n; });
  }
  bool WaitDisconnect() { return WaitDisconnectFor(kWait); }
  // A false result is useful too: one test calls this with a short limit to show that no
  // disconnect was reported yet.
  bool WaitDisconnectFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, d, [&] { return !disconnects.empty(); });
  }
};

class HandshakeTest : public ::testing::Test {
 protected:
  // The assertions in here leave only this helper, not the test that called it, but the failure is
  // still recorded.
  void StartServer(fakewa::Options opts = {}) {
    auto s = fakewa::Server::Start(std::move(opts));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server = std::move(*s);
  }

  // Needs a running server, because the trusted root is read from it. The ephemeral key is new on
  // every call, while noiseKey stays the same for the whole test so that the server's view of it
  // can be compared.
  HandshakeParams Params() {
    HandshakeParams p;
    p.Ephemeral = keys::NewKeyPair();
    p.NoiseKey = noiseKey;
    p.Payload.set_username(123456);
    p.Payload.set_device(7);
    p.Payload.set_passive(true);
    p.RootKey = server->RootPub();
    p.OnFrame = [this](Bytes b) {
      std::lock_guard<std::mutex> l(client.mu);
      client.frames.push_back(std::move(b));
      client.cv.notify_all();
    };
    p.OnDisconnect = [this](const std::shared_ptr<NoiseSocket>& ns, bool remote) {
      std::lock_guard<std::mutex> l(client.mu);
      client.disconnects.push_back(remote);
      client.disconnectedSocket = ns;
      client.cv.notify_all();
    };
    return p;
  }

  // Opens a frame socket and runs the handshake; the frame socket is closed
  // on failure, as the client does.
  Result<std::shared_ptr<NoiseSocket>> Connect(const HandshakeParams& p) {
    // A new FrameSocket for every attempt, which lets the table tests call Connect again and
    // again.
    fs = FrameSocket::New(log::Noop());
    fs->URL = server->URL();
    if (Error err = fs->Connect()) return err;
    auto ns = DoHandshake(fs, p);
    if (!ns.ok()) fs->Close(0);
    return ns;
  }

  // The record may hold the last reference to a NoiseSocket. By member order it would be released
  // only after fs and server were gone, so it is dropped here first.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> l(client.mu);
      client.disconnectedSocket.reset();
    }
  }

  keys::KeyPair noiseKey = keys::NewKeyPair();
  ClientSide client;
  std::unique_ptr<fakewa::Server> server;
  std::shared_ptr<FrameSocket> fs;
};

TEST_F(HandshakeTest, HandshakeThenEncryptedFramesBothWays) {
  StartServer();
  auto ns = Connect(Params());
  ASSERT_TRUE(ns.ok()) << ns.error().Message();
  auto conn = server->Accept(kWait);
  ASSERT_TRUE(conn);

  // The server got our static key and payload.
  EXPECT_EQ(conn->ClientStatic(), noiseKey.Pub);
  // The values set in Params, read back from what the server decrypted.
  EXPECT_EQ(conn->Payload().username(), 123456u);
  EXPECT_EQ(conn->Payload().device(), 7u);
  EXPECT_EQ(conn->ConnHeader(), (Bytes{'W', 'A', 6, 3}));

  // The server decrypts with nonces 0, 1, 2 in order; a frame sealed with
  // any other nonce would be dropped there.
  for (uint8_t i = 0; i < 3; ++i) ASSERT_FALSE((*ns)->SendFrame(Bytes{'c', i}));
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(conn->NextFrame(kWait), (Bytes{'c', i}));
  // Frames written together take the next nonces in order, and a single
  // frame after them the one after those.
  std::vector<Bytes> batch = {{'b', 0}, {'b', 1}, {'b', 2}, {'b', 3}};
  // Counts the frames written; a full success must raise it to the batch size of 4.
  size_t written = 0;
  ASSERT_FALSE((*ns)->SendFrames(batch, &written));
  EXPECT_EQ(written, batch.size());
  // The three single frames took nonces 0 to 2 and the batch 3 to 6, so this frame goes out with
  // 7. Had the batch moved the counter wrongly, the server could not open it.
  ASSERT_FALSE((*ns)->SendFrame(Bytes{'c', 9}));
  for (const Bytes& b : batch) EXPECT_EQ(conn->NextFrame(kWait), b);
  EXPECT_EQ(conn->NextFrame(kWait), (Bytes{'c', 9}));

  for (uint8_t i = 0; i < 3; ++i) ASSERT_FALSE(conn->SendFrame(Bytes{'s', i}));
  ASSERT_TRUE(client.WaitFrames(3));
  {
    std::lock_guard<std::mutex> l(client.mu);
    EXPECT_EQ(client.frames, (std::vector<Bytes>{{'s', 0}, {'s', 1}, {'s', 2}}));
  }
  (*ns)->Stop(true);
  ASSERT_TRUE(conn->WaitClosed(kWait));
  // Stop(true) closes the connection as well, and the server sees the normal close code 1000.
  EXPECT_EQ(conn->CloseCode(), 1000);
  std::lock_guard<std::mutex> l(client.mu);
  EXPECT_TRUE(client.disconnects.empty()) << "a requested stop must not report a disconnect";
}

TEST_F(HandshakeTest, BadFrameIsDroppedAndTheNextOneUsesTheNextNonce) {
  StartServer();
  auto ns = Connect(Params());
  ASSERT_TRUE(ns.ok()) << ns.error().Message();
  auto conn = server->Accept(kWait);
  ASSERT_TRUE(conn);
  // Sealing through conn uses up the server's nonce 0 even though the frame is then spoiled.
  Bytes bad = conn->Seal(Bytes{'x'});  // nonce 0
  // One flipped bit is enough to make the authentication fail.
  bad.back() ^= 0x01;
  // SendRaw bypasses the sealing, so the length prefix has to be added by hand for the client to
  // see a complete frame.
  ASSERT_FALSE(conn->SendRaw(fakewa::Prefixed(bad)));
  // The client opens this one only if it counted the bad frame too; if it still expected nonce 0,
  // this frame and those after it would be lost.
  ASSERT_FALSE(conn->SendFrame(Bytes{'o', 'k'}));  // nonce 1
  ASSERT_TRUE(client.WaitFrames(1));
  std::lock_guard<std::mutex> l(client.mu);
  EXPECT_EQ(client.frames, std::vector<Bytes>{Bytes({'o', 'k'})});
}

TEST_F(HandshakeTest, StopIsIdempotentAndStopWithoutDisconnectKeepsTheConnection) {
  StartServer();
  auto ns = Connect(Params());
  ASSERT_TRUE(ns.ok()) << ns.error().Message();
  auto conn = server->Accept(kWait);
  ASSERT_TRUE(conn);
  (*ns)->Stop(false);
  (*ns)->Stop(true);  // ignored: the first Stop already ran
  // Shows that the second Stop had no effect: had it run, the connection would be closed now.
  EXPECT_TRUE((*ns)->IsConnected());
  ASSERT_FALSE((*ns)->SendFrame(Bytes{1}));
  EXPECT_EQ(conn->NextFrame(kWait), Bytes{1});
  // The consumer is gone: frames from the server are no longer handled.
  ASSERT_FALSE(conn->SendFrame(Bytes{2}));
  // A frame wrongly handed on would arrive within this time; without the pause the check below
  // could pass too early.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard<std::mutex> l(client.mu);
    EXPECT_TRUE(client.frames.empty());
  }
  // Both Stops left the connection open, so the test closes it through the frame socket.
  fs->Close(1000);
}

TEST_F(HandshakeTest, ServerDropIsReportedAsRemoteDisconnect) {
  StartServer();
  auto ns = Connect(Params());
  ASSERT_TRUE(ns.ok()) << ns.error().Message();
  auto conn = server->Accept(kWait);
  ASSERT_TRUE(conn);
  conn->Drop();
  ASSERT_TRUE(client.WaitDisconnect());
  std::lock_guard<std::mutex> l(client.mu);
  EXPECT_EQ(client.disconnects, std::vector<bool>{true});
  // The callback gets the very socket the handshake returned, so an owner can tell which
  // connection ended.
  EXPECT_EQ(client.disconnectedSocket, *ns);
  EXPECT_TRUE((*ns)->SendFrame(Bytes{1}).Is(ErrSocketClosed));
}

// The server's last frames before its close (a refusal, say) reach the
// frame handler, and the end is reported only after them, even when the
// close is read while the handler is still busy with an earlier frame.
TEST_F(HandshakeTest, FramesBeforeTheServersCloseAreHandedOnBeforeTheEnd) {
  StartServer();
  // Holds the handler inside the first frame until the test lets it go, which fixes the order of
  // events without relying on timing.
  std::promise<void> release;
  // A shared future can be copied, which the handler needs because it is stored in a copyable
  // function object.
  auto released = release.get_future().share();
  size_t framesAtEnd = 0;
  auto p = Params();
  p.OnFrame = [this, released](Bytes b) {
    // Waits before taking the mutex. Holding it here would block the test thread in
    // WaitDisconnectFor, and release would never be set.
    if (b == Bytes{'f', 1}) released.wait();
    std::lock_guard<std::mutex> l(client.mu);
    client.frames.push_back(std::move(b));
    client.cv.notify_all();
  };
  // Keeps the handler made by Params, since the next statement replaces it.
  auto onEnd = p.OnDisconnect;
  // Notes how many frames had been handled when the end was reported, then passes the call on. The
  // inner scope frees the mutex first, because onEnd locks the same one.
  p.OnDisconnect = [&, onEnd](const std::shared_ptr<NoiseSocket>& ns, bool remote) {
    {
      std::lock_guard<std::mutex> l(client.mu);
      framesAtEnd = client.frames.size();
    }
    onEnd(ns, remote);
  };
  auto ns = Connect(p);
  ASSERT_TRUE(ns.ok()) << ns.error().Message();
  auto conn = server->Accept(kWait);
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->SendFrame(Bytes{'f', 1}));
  ASSERT_FALSE(conn->SendFrame(Bytes{'f', 2}));
  conn->Close(1000);
  // The end must not be reported while the first frame is still in hand;
  // give a wrong report the time to happen.
  EXPECT_FALSE(client.WaitDisconnectFor(500ms));
  release.set_value();
  ASSERT_TRUE(client.WaitDisconnect());
  std::lock_guard<std::mutex> l(client.mu);
  EXPECT_EQ(client.frames, (std::vector<Bytes>{{'f', 1}, {'f', 2}}));
  // Both frames were counted at the moment of the report, not merely by the time the test looked.
  EXPECT_EQ(framesAtEnd, 2u);
  EXPECT_EQ(client.disconnects, std::vector<bool>{true});
}

TEST_F(HandshakeTest, ServerWithAnotherRootIsRefused) {
  StartServer();
  auto p = Params();
  // A valid key, but not the one that signed the server's intermediate certificate, so the first
  // signature check fails.
  p.RootKey = keys::NewKeyPair().Pub;
  auto ns = Connect(p);
  ASSERT_FALSE(ns.ok());
  EXPECT_EQ(ns.error().Message(), "failed to verify server cert: failed to verify intermediate cert signature");
  // The client gave up during the handshake, so the server has no finished connection to hand out.
  EXPECT_FALSE(server->Accept(200ms));
}

TEST_F(HandshakeTest, DefaultRootRefusesTheTestServer) {
  StartServer();
  auto p = Params();
  // The test server's chain is signed by a root of its own, so checking it with the built-in key
  // must fail.
  p.RootKey = WACertPubKey;
  auto ns = Connect(p);
  ASSERT_FALSE(ns.ok());
  EXPECT_THAT(ns.error().Message(), HasSubstr("failed to verify intermediate cert signature"));
}

// Each case changes the server's answer at one stage: the hello message, the static key before it
// is encrypted, or the certificate chain. Every change is made so that the checks before the
// intended one still pass.
TEST_F(HandshakeTest, MalformedServerHellos) {
  struct Case {
    const char* name;
    std::function<void(fakewa::Options&)> setup;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no payload",
       [](fakewa::Options& o) { o.MutateServerHello = [](proto::HandshakeMessage& m) { m.mutable_serverhello()->clear_payload(); }; },
       "missing parts of handshake response"},
      {"31-byte ephemeral",
       [](fakewa::Options& o) {
         o.MutateServerHello = [](proto::HandshakeMessage& m) {
           // One byte short of an X25519 key; the client reports it like an absent field, before
           // any key is computed.
           m.mutable_serverhello()->mutable_ephemeral()->resize(31);
         };
       },
       "missing parts of handshake response"},
      {"no server hello",
       [](fakewa::Options& o) { o.MutateServerHello = [](proto::HandshakeMessage& m) { m.clear_serverhello(); }; },
       "missing parts of handshake response"},
      {"33-byte static",
       [](fakewa::Options& o) { o.MutateStaticPlaintext = [](Bytes& b) { b.push_back(0); }; },
       "unexpected length of server static plaintext 33 (expected 32)"},
      {"corrupt static",
       [](fakewa::Options& o) {
         // Flips one bit in the encrypted static key, so the length is still right and only the
         // authentication can notice.
         o.MutateServerHello = [](proto::HandshakeMessage& m) { (*m.mutable_serverhello()->mutable_static_())[0] ^= 1; };
       },
       "failed to decrypt server static ciphertext: cipher: message authentication failed"},
      {"intermediate issuer serial 1",
       [](fakewa::Options& o) {
         // The case makes its own keys because it needs the root's private key to sign the altered
         // certificate; the server is then told to use the same set.
         auto pki = fakewa::TestPKI::Generate();
         o.PKI = pki;
         // pki is captured by value: the function is called by the server long after this setup
         // has returned.
         o.MutateCertChain = [pki](proto::CertChain& c) {
           proto::CertChain::NoiseCertificate::Details d;
           ASSERT_TRUE(d.ParseFromString(c.intermediate().details()));
           d.set_issuerserial(1);
           c.mutable_intermediate()->set_details(d.SerializeAsString());
           // The new details no longer match the old signature. Without signing again, the
           // signature check would fail first and the serial would not be looked at.
           fakewa::Resign(*c.mutable_intermediate(), pki.Root.Priv);
         };
       },
       "failed to verify server cert: unexpected intermediate issuer serial 1 (expected 0)"},
      {"leaf key one byte off",
       [](fakewa::Options& o) {
         auto pki = fakewa::TestPKI::Generate();
         o.PKI = pki;
         // The chain stays correctly signed, but the leaf now names a key that differs by one bit
         // from the static key used in the handshake. Only the comparison of the two can catch
         // that.
         o.MutateCertChain = [pki](proto::CertChain& c) {
           proto::CertChain::NoiseCertificate::Details d;
           ASSERT_TRUE(d.ParseFromString(c.leaf().details()));
           (*d.mutable_key())[31] ^= 1;
           c.mutable_leaf()->set_details(d.SerializeAsString());
           // The leaf is signed by the intermediate, not by the root.
           fakewa::Resign(*c.mutable_leaf(), pki.Intermediate.Priv);
         };
       },
       "failed to verify server cert: cert key doesn't match decrypted static"},
  };
  for (auto& c : cases) {
    // Adds the case name to any failure below, including those raised inside StartServer and
    // Connect.
    SCOPED_TRACE(c.name);
    fakewa::Options opts;
    c.setup(opts);
    StartServer(std::move(opts));
    auto ns = Connect(Params());
    ASSERT_FALSE(ns.ok());
    EXPECT_EQ(ns.error().Message(), c.want);
    // Ends this case's server before the next one starts.
    server.reset();
  }
}

TEST_F(HandshakeTest, NoAnswerTimesOut) {
  fakewa::Options opts;
  // The server accepts the WebSocket but stays silent after the client's hello.
  opts.AnswerHello = false;
  StartServer(std::move(opts));
  auto p = Params();
  // Set per handshake so that the test does not sit through a longer wait.
  p.ResponseTimeout = 200ms;
  auto ns = Connect(p);
  ASSERT_FALSE(ns.ok());
  EXPECT_EQ(ns.error().Message(), "timed out waiting for handshake response");
}

TEST_F(HandshakeTest, SecureWebSocketEndToEnd) {
  fakewa::Options opts;
  opts.TLS = true;
  StartServer(std::move(opts));
  // Built by hand instead of with Connect, because the extra root must be set between creating the
  // socket and dialling. Two separate trust checks have to pass: the PEM root for TLS, and RootKey
  // for the chain inside the handshake.
  fs = FrameSocket::New(log::Noop());
  fs->URL = server->URL();
  fs->ExtraRootCertsPEM = server->CertPEM();
  ASSERT_FALSE(fs->Connect());
  auto ns = DoHandshake(fs, Params());
  ASSERT_TRUE(ns.ok()) << ns.error().Message();
  auto conn = server->Accept(kWait);
  ASSERT_TRUE(conn);
  ASSERT_FALSE((*ns)->SendFrame(Bytes{'t', 'l', 's'}));
  EXPECT_EQ(conn->NextFrame(kWait), (Bytes{'t', 'l', 's'}));
  (*ns)->Stop(true);
}

// The chain check on its own, with a table of broken chains.
TEST(VerifyServerCertTest, RejectsBrokenChains) {
  // One set of keys for all cases, so that a changed certificate can be signed again with the
  // right private key.
  auto pki = fakewa::TestPKI::Generate();
  auto serverStatic = keys::NewKeyPair().Pub;
  auto good = pki.Chain(serverStatic);
  std::string goodRaw = good.SerializeAsString();
  // The untouched chain must pass; otherwise the failures below could come from something other
  // than the edit.
  ASSERT_FALSE(VerifyServerCert(Bytes(goodRaw.begin(), goodRaw.end()), serverStatic, pki.Root.Pub));

  // The details are a serialized message inside the certificate, so a change means parse, edit and
  // write back. The signature is then out of date, and a case that aims at a later check has to
  // call Resign afterwards.
  auto editDetails = [](proto::CertChain::NoiseCertificate* cert, auto fn) {
    proto::CertChain::NoiseCertificate::Details d;
    d.ParseFromString(cert->details());
    fn(d);
    cert->set_details(d.SerializeAsString());
  };
  struct Case {
    const char* name;
    std::function<void(proto::CertChain&)> edit;
    std::string want;
  };
  // The cases follow the order of the checks: missing parts, signature lengths, signatures, then
  // the contents. The tampered details are deliberately not signed again, and the error shows that
  // the signature is checked before the details are parsed.
  std::vector<Case> cases = {
      {"no leaf", [](proto::CertChain& c) { c.clear_leaf(); }, "missing parts of noise certificate"},
      {"no intermediate signature", [](proto::CertChain& c) { c.mutable_intermediate()->clear_signature(); },
       "missing parts of noise certificate"},
      {"short intermediate signature",
       [](proto::CertChain& c) { c.mutable_intermediate()->mutable_signature()->resize(63); },
       "unexpected length of intermediate cert signature 63 (expected 64)"},
      {"short leaf signature", [](proto::CertChain& c) { c.mutable_leaf()->mutable_signature()->resize(10); },
       "unexpected length of leaf cert signature 10 (expected 64)"},
      {"tampered intermediate details",
       [](proto::CertChain& c) { c.mutable_intermediate()->mutable_details()->push_back('\0'); },
       "failed to verify intermediate cert signature"},
      {"leaf signed by the root",
       [&](proto::CertChain& c) { fakewa::Resign(*c.mutable_leaf(), pki.Root.Priv); },
       "failed to verify leaf cert signature"},
      {"intermediate key of 31 bytes",
       [&](proto::CertChain& c) {
         // The intermediate's key has to be 32 bytes because the leaf's signature is verified with
         // it.
         editDetails(c.mutable_intermediate(), [](auto& d) { d.mutable_key()->resize(31); });
         fakewa::Resign(*c.mutable_intermediate(), pki.Root.Priv);
       },
       "unexpected length of intermediate cert key 31 (expected 32)"},
      {"leaf issuer serial differs",
       [&](proto::CertChain& c) {
         // The leaf must name the serial of its intermediate, which is 1 in the test keys.
         editDetails(c.mutable_leaf(), [](auto& d) { d.set_issuerserial(9); });
         fakewa::Resign(*c.mutable_leaf(), pki.Intermediate.Priv);
       },
       "unexpected leaf issuer serial 9 (expected 1)"},
      {"leaf issuer serial missing",
       [&](proto::CertChain& c) {
         // A missing number reads as 0 in protobuf, so a leaf without the field fails the same
         // comparison against 1 and needs no check of its own.
         editDetails(c.mutable_leaf(), [](auto& d) { d.clear_issuerserial(); });
         fakewa::Resign(*c.mutable_leaf(), pki.Intermediate.Priv);
       },
       "unexpected leaf issuer serial 0 (expected 1)"},
      {"leaf details not a message",
       [&](proto::CertChain& c) {
         // Each 0xff byte says that another byte follows, so the first field tag never ends and
         // parsing fails. Signed again, so that the signature check passes and parsing is reached.
         c.mutable_leaf()->set_details("\xff\xff\xff");
         fakewa::Resign(*c.mutable_leaf(), pki.Intermediate.Priv);
       },
       "failed to unmarshal noise certificate details: proto: cannot parse invalid wire-format data"},
  };
  for (const auto& c : cases) {
    // Works on a copy, so one case's edit cannot carry over into the next.
    proto::CertChain chain = good;
    c.edit(chain);
    std::string raw = chain.SerializeAsString();
    Error err = VerifyServerCert(Bytes(raw.begin(), raw.end()), serverStatic, pki.Root.Pub);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }
  // An unfinished field tag again, this time in the outer message, which gives a different prefix
  // from the one for the details.
  Bytes garbage = {0xff, 0xff};
  EXPECT_THAT(VerifyServerCert(garbage, serverStatic, pki.Root.Pub).Message(),
              StartsWith("failed to unmarshal noise certificate: "));
}

}  // namespace
}  // namespace tessera::socket
