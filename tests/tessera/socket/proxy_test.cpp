// Dialing through HTTP CONNECT and SOCKS5 proxies, given by the owner's
// dialer or by the environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <cstdlib>
#include <list>
#include <thread>

#include "support/fakewa/server.hpp"
#include "tessera/socket/framesocket.hpp"

namespace tessera::socket {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A minimal blocking proxy: one thread per direction, everything joined by
// the destructor. Records what the client asked for.
class TinyProxy {
 public:
  enum class Kind { HTTP, SOCKS5 };
  // Port 0 lets the kernel pick a free port, which URL() reads back from the acceptor. The accept
  // thread starts in the body, after every member is built, because acceptLoop uses members
  // declared after acceptThread_.
  TinyProxy(Kind kind, bool refuse = false)
      : kind_(kind), refuse_(refuse), acc_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }
  // Blocking accepts and reads don't return by themselves, so the listener and the tracked sockets
  // are shut down first to wake their threads. The joins come after mu_ is released, since the
  // threads being joined may need that lock to finish.
  ~TinyProxy() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
      ::shutdown(acc_.native_handle(), SHUT_RDWR);
      for (auto& s : socks_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    acceptThread_.join();  // after this no thread is added
    for (auto& t : threads_) t.join();
  }
  std::string URL(const std::string& userinfo = "") const {
    std::string scheme = kind_ == Kind::HTTP ? "http://" : "socks5://";
    return scheme + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" +
           std::to_string(acc_.local_endpoint().port());
  }
  std::string Request() {
    std::lock_guard<std::mutex> l(mu_);
    return request_;
  }

 private:
  // Shares ownership between the serving thread and socks_, so a socket stays open after serve()
  // returns and the destructor can still shut it down. Takes mu_ itself, so callers must not hold
  // it.
  std::shared_ptr<tcp::socket> track(tcp::socket s) {
    auto p = std::make_shared<tcp::socket>(std::move(s));
    std::lock_guard<std::mutex> l(mu_);
    socks_.push_back(p);
    return p;
  }

  void acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(ioc_);
      acc_.accept(s, ec);
      if (ec) return;
      {
        // An accept can succeed just before the listener is shut down, so the flag is checked
        // again before a new connection is served.
        std::lock_guard<std::mutex> l(mu_);
        if (stopping_) return;
      }
      auto client = track(std::move(s));
      std::lock_guard<std::mutex> l(mu_);
      threads_.emplace_back([this, client] { serve(client); });
    }
  }

  // Reads one request in the proxy's protocol, records its target, answers it, then connects to
  // the target and relays bytes until either side ends.
  void serve(std::shared_ptr<tcp::socket> client) {
    boost::system::error_code ec;
    std::string host;
    uint16_t port = 0;
    if (kind_ == Kind::HTTP) {
      asio::streambuf buf;
      asio::read_until(*client, buf, "\r\n\r\n", ec);
      if (ec) return;
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      {
        // Recorded before any answer goes out, so a test can read Request() as soon as the dial
        // returns, even when the proxy refuses.
        std::lock_guard<std::mutex> l(mu_);
        request_ = head;
      }
      if (refuse_) {
        asio::write(*client, asio::buffer(std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")), ec);
        return;
      }
      // "CONNECT host:port HTTP/1.1"
      auto target = head.substr(8, head.find(' ', 8) - 8);
      host = target.substr(0, target.rfind(':'));
      port = static_cast<uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)));
      asio::write(*client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
    } else {
      // Version, method count and one method: this expects a client that offers exactly one
      // method. The answer picks method 0, no authentication.
      uint8_t hello[3];
      asio::read(*client, asio::buffer(hello), ec);
      if (ec) return;
      uint8_t choice[2] = {5, 0};
      asio::write(*client, asio::buffer(choice), ec);
      // The fifth byte is already part of the address. For address type 3, a domain name, it is
      // the name's length; other address types end the connection.
      uint8_t head[5];
      asio::read(*client, asio::buffer(head), ec);
      if (ec || head[3] != 3) return;
      std::string name(head[4], '\0');
      uint8_t portBytes[2];
      asio::read(*client, asio::buffer(name), ec);
      asio::read(*client, asio::buffer(portBytes), ec);
      if (ec) return;
      host = name;
      // The port is big-endian: bytes 0x1F 0x90 give 0x1F90, or 8080.
      port = static_cast<uint16_t>(portBytes[0] << 8 | portBytes[1]);
      {
        std::lock_guard<std::mutex> l(mu_);
        request_ = "socks5 " + host + ":" + std::to_string(port);
      }
      // Version 5, status 0 for success, a reserved byte, address type 1 (IPv4), then four address
      // and two port bytes left at zero.
      uint8_t ok[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
      asio::write(*client, asio::buffer(ok), ec);
    }
    auto upstream = track(tcp::socket(ioc_));
    // make_address parses only numeric addresses and throws on a name, so "localhost" is mapped by
    // hand.
    upstream->connect({asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host), port}, ec);
    if (ec) return;
    std::thread back([this, client, upstream] { pipe(*upstream, *client); });
    pipe(*client, *upstream);
    // Destroying a thread that is still joinable terminates the process, so the second direction
    // must end before serve() returns.
    back.join();
  }

  // Copies one direction until a read or write fails; end of stream counts as a failed read.
  // Shutting down both sockets then wakes the pipe running the other way.
  static void pipe(tcp::socket& from, tcp::socket& to) {
    uint8_t buf[16384];
    for (;;) {
      boost::system::error_code ec;
      size_t n = from.read_some(asio::buffer(buf), ec);
      if (ec) break;
      asio::write(to, asio::buffer(buf, n), ec);
      if (ec) break;
    }
    ::shutdown(to.native_handle(), SHUT_RDWR);
    ::shutdown(from.native_handle(), SHUT_RDWR);
  }

  Kind kind_;
  bool refuse_;
  // Never run: the sockets need a context to exist, but only blocking calls are made on them.
  asio::io_context ioc_;
  tcp::acceptor acc_;
  // Guards stopping_, request_, socks_ and threads_. The destructor reads threads_ without it once
  // the accept thread, its only writer, has been joined.
  std::mutex mu_;
  bool stopping_ = false;
  std::string request_;
  std::list<std::shared_ptr<tcp::socket>> socks_;
  std::thread acceptThread_;
  std::list<std::thread> threads_;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakewa::Options opts;
    // RoundTrip exchanges plain frames right after the connection opens, with no handshake before
    // them.
    opts.Handshake = false;
    auto s = fakewa::Server::Start(std::move(opts));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server = std::move(*s);
  }

  // Sends a frame each way through fs.
  void RoundTrip(FrameSocket& fs) {
    auto conn = server->Accept(5s);
    ASSERT_TRUE(conn);
    ASSERT_FALSE(fs.SendFrame(Bytes{1, 2}));
    EXPECT_EQ(conn->NextFrame(5s), (Bytes{1, 2}));
    ASSERT_FALSE(conn->SendFrame(Bytes{3}));
    // The deadline turns a frame that never arrives into a failed expectation instead of a hung
    // test.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    EXPECT_EQ(fs.Frames->Pop(ctx), Bytes{3});
    cancel();
  }

  std::unique_ptr<fakewa::Server> server;
};

TEST_F(ProxyTest, HTTPConnectWithCredentials) {
  TinyProxy proxy(TinyProxy::Kind::HTTP);
  auto fs = FrameSocket::New(log::Noop());
  fs->URL = server->URL();
  fs->Dialer = DialerSettings{proxy.URL("user:pa%20ss"), 5s};
  ASSERT_FALSE(fs->Connect());
  RoundTrip(*fs);
  std::string req = proxy.Request();
  // Takes what follows the last colon and cuts it at the path, if there is one: "1234/ws" becomes
  // "1234".
  std::string port = server->URL().substr(server->URL().rfind(':') + 1);
  port = port.substr(0, port.find('/'));
  EXPECT_THAT(req, ::testing::StartsWith("CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\n"));
  // base64("user:pa ss")
  EXPECT_THAT(req, ::testing::HasSubstr("Proxy-Authorization: Basic dXNlcjpwYSBzcw==\r\n"));
  fs->Close(1000);
}

TEST_F(ProxyTest, SOCKS5) {
  TinyProxy proxy(TinyProxy::Kind::SOCKS5);
  auto fs = FrameSocket::New(log::Noop());
  fs->URL = server->URL();
  fs->Dialer = DialerSettings{proxy.URL(), 5s};
  ASSERT_FALSE(fs->Connect());
  RoundTrip(*fs);
  EXPECT_THAT(proxy.Request(), ::testing::StartsWith("socks5 127.0.0.1:"));
  fs->Close(1000);
}

TEST_F(ProxyTest, RefusingProxyFailsTheDial) {
  TinyProxy proxy(TinyProxy::Kind::HTTP, /*refuse=*/true);
  auto fs = FrameSocket::New(log::Noop());
  fs->URL = server->URL();
  fs->Dialer = DialerSettings{proxy.URL(), 5s};
  EXPECT_EQ(fs->Connect().Message(), "couldn't dial whatsapp web websocket: proxy connect: proxy refused with status 403");
}

TEST_F(ProxyTest, ProxyFromEnvironmentWhenNoDialerIsGiven) {
  TinyProxy proxy(TinyProxy::Kind::HTTP);
  // Other proxy variables on the machine running the test could exempt the target or choose
  // another proxy, so they are cleared first.
  for (const char* v : {"NO_PROXY", "no_proxy", "http_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(v);
  setenv("HTTP_PROXY", proxy.URL().c_str(), 1);
  auto fs = FrameSocket::New(log::Noop());
  fs->URL = server->URL();
  Error err = fs->Connect();
  // Unset before the assertion, because a failed ASSERT returns at once and would leave the
  // variable set for later tests.
  unsetenv("HTTP_PROXY");
  ASSERT_FALSE(err) << err.Message();
  RoundTrip(*fs);
  EXPECT_THAT(proxy.Request(), ::testing::StartsWith("CONNECT 127.0.0.1:"));
  fs->Close(1000);
}

}  // namespace
}  // namespace tessera::socket
