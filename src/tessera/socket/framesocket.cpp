#include <utility>  // asio's awaitable needs std::exchange before it

#include "tessera/socket/framesocket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <cstdlib>
#include <future>

#include "tessera/socket/framereassembler.hpp"
#include "tessera/socket/wsurl.hpp"

namespace tessera::socket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

Error fromEC(const error_code& ec) { return Error::New(ec.message()); }

// A failed step of the opening; after the time limit fired, the cause is the
// time-out whatever the aborted operation reported.
Error failure(bool timedOut, Error cause) { return timedOut ? Error::New("i/o timeout") : cause; }

// Incoming messages may hold a whole frame of up to 2^24 - 1 bytes plus its
// prefix; anything far beyond that is refused rather than buffered.
constexpr size_t kReadMessageMax = 2 * FrameMaxSize;

std::string base64(std::string_view in) {
  std::string out(beast::detail::base64::encoded_size(in.size()), '\0');
  out.resize(beast::detail::base64::encode(out.data(), in.data(), in.size()));
  return out;
}

// Proxy handshakes over an open TCP stream: HTTP CONNECT and SOCKS5.
asio::awaitable<Error> httpConnect(beast::tcp_stream& s, const WSURL& proxy, const std::string& host,
                                   const std::string& port) {
  http::request<http::empty_body> req{http::verb::connect, host + ":" + port, 11};
  req.set(http::field::host, host + ":" + port);
  if (!proxy.userinfo.empty()) req.set(http::field::proxy_authorization, "Basic " + base64(proxy.userinfo));
  error_code ec;
  co_await http::async_write(s, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error::Wrap("proxy connect", fromEC(ec));
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body
  co_await http::async_read_header(s, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error::Wrap("proxy connect", fromEC(ec));
  if (parser.get().result_int() / 100 != 2) {
    co_return Error::Format("proxy connect: proxy refused with status {}", parser.get().result_int());
  }
  if (buf.size() > 0) co_return Error::New("proxy connect: unexpected data after proxy answer");
  co_return Error();
}

asio::awaitable<Error> socks5Connect(beast::tcp_stream& s, const WSURL& proxy, const std::string& host,
                                     uint16_t port) {
  error_code ec;
  auto io = asio::redirect_error(asio::use_awaitable, ec);
  std::string user, pass;
  if (!proxy.userinfo.empty()) {
    auto colon = proxy.userinfo.find(':');
    user = proxy.userinfo.substr(0, colon);
    if (colon != std::string::npos) pass = proxy.userinfo.substr(colon + 1);
  }
  bool auth = !user.empty();
  std::vector<uint8_t> hello{5, 1, 0};
  if (auth) hello = {5, 2, 0, 2};
  if (co_await asio::async_write(s, asio::buffer(hello), io), ec) co_return fromEC(ec);
  uint8_t choice[2];
  if (co_await asio::async_read(s, asio::buffer(choice), io), ec) co_return fromEC(ec);
  if (choice[0] != 5) co_return Error::New("socks5: bad proxy version");
  if (choice[1] == 2 && auth) {
    if (user.size() > 255 || pass.size() > 255) co_return Error::New("socks5: credentials too long");
    std::vector<uint8_t> req{1, static_cast<uint8_t>(user.size())};
    req.insert(req.end(), user.begin(), user.end());
    req.push_back(static_cast<uint8_t>(pass.size()));
    req.insert(req.end(), pass.begin(), pass.end());
    if (co_await asio::async_write(s, asio::buffer(req), io), ec) co_return fromEC(ec);
    uint8_t st[2];
    if (co_await asio::async_read(s, asio::buffer(st), io), ec) co_return fromEC(ec);
    if (st[1] != 0) co_return Error::New("socks5: authentication failed");
  } else if (choice[1] != 0) {
    co_return Error::New("socks5: no acceptable authentication method");
  }
  if (host.size() > 255) co_return Error::New("socks5: host name too long");
  std::vector<uint8_t> req{5, 1, 0, 3, static_cast<uint8_t>(host.size())};
  req.insert(req.end(), host.begin(), host.end());
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port));
  if (co_await asio::async_write(s, asio::buffer(req), io), ec) co_return fromEC(ec);
  uint8_t head[4];
  if (co_await asio::async_read(s, asio::buffer(head), io), ec) co_return fromEC(ec);
  if (head[0] != 5) co_return Error::New("socks5: bad proxy version");
  if (head[1] != 0) co_return Error::Format("socks5: connect failed with code {}", head[1]);
  size_t rest = 0;
  if (head[3] == 1) {
    rest = 4 + 2;
  } else if (head[3] == 4) {
    rest = 16 + 2;
  } else if (head[3] == 3) {
    uint8_t len = 0;
    if (co_await asio::async_read(s, asio::buffer(&len, 1), io), ec) co_return fromEC(ec);
    rest = size_t{len} + 2;
  } else {
    co_return Error::New("socks5: bad address type");
  }
  std::vector<uint8_t> skip(rest);
  if (co_await asio::async_read(s, asio::buffer(skip), io), ec) co_return fromEC(ec);
  co_return Error();
}

}  // namespace

// One connection: its own io_context and io thread. All stream operations run
// on the io thread; other threads post work and wait for the answer.
struct FrameSocket::Impl {
  using PlainWS = websocket::stream<beast::tcp_stream>;
  using SecureWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread ioThread;
  ssl::context sslctx{ssl::context::tls_client};
  std::unique_ptr<PlainWS> plain;
  std::unique_ptr<SecureWS> secure;
  beast::flat_buffer readBuf;
  // Beast allows one write (frame or close message) at a time. A flag and a
  // condition variable rather than std::timed_mutex, whose timed lock the
  // thread sanitizer cannot follow. Shut once the connection is closed: a
  // write the websocket library never finished keeps it taken for good.
  struct WriteGate {
    enum class Got { Yes, TimedOut, Shut };
    std::mutex mu;
    std::condition_variable cv;
    bool busy = false;
    bool shut = false;
    // Waits until the gate is free (without a deadline when none is given).
    Got acquire(std::optional<Clock::time_point> deadline) {
      std::unique_lock<std::mutex> l(mu);
      auto free = [&] { return !busy || shut; };
      if (deadline) {
        if (!cv.wait_until(l, *deadline, free)) return Got::TimedOut;
      } else {
        cv.wait(l, free);
      }
      if (shut) return Got::Shut;
      busy = true;
      return Got::Yes;
    }
    void release() {
      {
        std::lock_guard<std::mutex> l(mu);
        busy = false;
      }
      cv.notify_all();
    }
    void shutDown() {
      {
        std::lock_guard<std::mutex> l(mu);
        shut = true;
      }
      cv.notify_all();
    }
  } writeMu;

  // The outcome of an operation handed to the io thread. A wait for it ends
  // when it completes, at the waiter's deadline, or when the connection is
  // given up: a read and a close can wait on each other inside the
  // websocket library, and then neither ever completes, even once the
  // transport is closed.
  template <typename T>
  struct Outcome {
    std::optional<T> value;  // guarded by opMu
  };
  std::mutex opMu;
  std::condition_variable opCv;
  bool abandoned = false;  // guarded by opMu

  template <typename T>
  void complete(Outcome<T>& o, T v) {
    {
      std::lock_guard<std::mutex> l(opMu);
      o.value = std::move(v);
    }
    opCv.notify_all();
  }
  // The outcome once it is there; nothing at the deadline or once given up.
  template <typename T>
  std::optional<T> await(const Outcome<T>& o, std::optional<Clock::time_point> deadline) {
    std::unique_lock<std::mutex> l(opMu);
    auto over = [&] { return o.value.has_value() || abandoned; };
    if (deadline) {
      opCv.wait_until(l, *deadline, over);
    } else {
      opCv.wait(l, over);
    }
    return o.value;
  }
  // Every wait on this connection ends now; operations still pending are
  // left to end (or not) with the io thread.
  void abandon() {
    {
      std::lock_guard<std::mutex> l(opMu);
      abandoned = true;
    }
    opCv.notify_all();
  }
  bool isAbandoned() {
    std::lock_guard<std::mutex> l(opMu);
    return abandoned;
  }

  Impl() {
    ioThread = std::thread([this] { ioc.run(); });
  }
  ~Impl() {
    work.reset();
    ioc.stop();
    if (ioThread.joinable()) ioThread.join();
  }

  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : beast::get_lowest_layer(*plain); }

  template <typename F>
  auto withWS(F&& f) {
    return secure ? f(*secure) : f(*plain);
  }

  // Runs f on the io thread and waits for it.
  template <typename F>
  void runOnIo(F&& f) {
    // The promise is shared: the waiter may return (and unwind) while
    // set_value is still finishing on the io thread.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::post(ioc, [&f, done] {
      f();
      done->set_value();
    });
    fut.wait();
  }

  void closeTransport(error_code& ec) {
    auto& sock = lowest().socket();
    if (sock.is_open()) {
      error_code ignored;
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ec);
    }
  }

  template <typename WS>
  asio::awaitable<Error> upgrade(WS& ws, const WSURL& url, std::map<std::string, std::vector<std::string>> headers,
                                 bool* timedOut) {
    error_code ec;
    ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
      for (const auto& [name, values] : headers) {
        for (const auto& v : values) req.insert(name, v);
      }
    }));
    ws.read_message_max(kReadMessageMax);
    ws.auto_fragment(false);
    ws.binary(true);
    websocket::response_type res;
    std::string hostHeader = url.host;
    if (url.port != (url.tls ? "443" : "80")) hostHeader += ":" + url.port;
    co_await ws.async_handshake(res, hostHeader, url.target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (*timedOut) co_return Error::New("i/o timeout");
      if (ec == websocket::error::upgrade_declined) {
        co_return Error::Format("bad handshake (status {})", res.result_int());
      }
      co_return fromEC(ec);
    }
    co_return Error();
  }

  asio::awaitable<Error> open(WSURL url, std::map<std::string, std::vector<std::string>> headers,
                              std::string proxyURL, std::string extraRoots, bool* timedOut) {
    error_code ec;
    auto io = asio::redirect_error(asio::use_awaitable, ec);
    std::optional<WSURL> proxy;
    if (!proxyURL.empty()) {
      auto p = ParseProxyURL(proxyURL);
      if (!p.ok()) co_return p.error();
      proxy = *p;
    }
    if (url.tls) {
      sslctx.set_verify_mode(ssl::verify_peer);
      sslctx.set_default_verify_paths();
      if (!extraRoots.empty()) {
        sslctx.add_certificate_authority(asio::buffer(extraRoots), ec);
        if (ec) co_return Error::Wrap("bad extra root certificates", fromEC(ec));
      }
      secure = std::make_unique<SecureWS>(ioc, sslctx);
    } else {
      plain = std::make_unique<PlainWS>(ioc);
    }
    tcp::resolver resolver(ioc);
    std::string dialHost = url.host, dialPort = url.port;
    if (proxy) {
      dialHost = proxy->host;
      dialPort = proxy->port;
    }
    auto endpoints = co_await resolver.async_resolve(dialHost, dialPort, io);
    if (ec) co_return failure(*timedOut, fromEC(ec));
    if (*timedOut) co_return Error::New("i/o timeout");
    co_await lowest().async_connect(endpoints, io);
    if (ec) co_return failure(*timedOut, fromEC(ec));
    {
      // Frames are small and often answer one another (a message, then its
      // ack and receipt): a second small write must not wait for the peer's
      // delayed TCP ack.
      error_code nodelayErr;
      lowest().socket().set_option(tcp::no_delay(true), nodelayErr);
    }
    if (proxy) {
      Error perr;
      if (proxy->scheme == "http") {
        perr = co_await httpConnect(lowest(), *proxy, url.host, url.port);
      } else {
        perr = co_await socks5Connect(lowest(), *proxy, url.host, static_cast<uint16_t>(std::stoi(url.port)));
      }
      if (perr) co_return failure(*timedOut, perr);
    }
    if (secure) {
      SSL* h = secure->next_layer().native_handle();
      if (!SSL_set_tlsext_host_name(h, url.host.c_str()) || !SSL_set1_host(h, url.host.c_str())) {
        co_return Error::New("failed to set TLS server name");
      }
      co_await secure->next_layer().async_handshake(ssl::stream_base::client, io);
      if (ec) co_return failure(*timedOut, Error::Wrap("tls handshake", fromEC(ec)));
    }
    // (No conditional operator around co_await: g++ 12 mishandles the
    // temporaries of such expressions in coroutines.)
    Error wsErr;
    if (secure) {
      wsErr = co_await upgrade(*secure, url, std::move(headers), timedOut);
    } else {
      wsErr = co_await upgrade(*plain, url, std::move(headers), timedOut);
    }
    if (wsErr) co_return wsErr;
    co_return Error();
  }
};

std::shared_ptr<FrameSocket> FrameSocket::New(log::LoggerPtr log) {
  auto fs = std::shared_ptr<FrameSocket>(new FrameSocket(std::move(log)));
  return fs;
}

FrameSocket::FrameSocket(log::LoggerPtr log)
    : URL(DefaultURL),
      HTTPHeaders{{"Origin", {std::string(DefaultOrigin)}}},
      Header(Bytes(WAConnHeader.begin(), WAConnHeader.end())),
      Frames(std::make_shared<FrameQueue>(1)),
      log_(log ? std::move(log) : log::Noop()) {}

FrameSocket::~FrameSocket() {
  SetOnDisconnect(nullptr);
  Close(0);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(threadsLock_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    // The last owner may let go inside the disconnect callback, on a thread
    // of ours; that thread is about to end by itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  // The io thread of the last connection goes with its Impl, after the
  // threads that wait on it.
  std::lock_guard<std::mutex> l(stateMu_);
  last_.reset();
}

void FrameSocket::spawn(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(threadsLock_);
  threads_.emplace_back(std::move(fn));
}

void FrameSocket::SetOnDisconnect(std::function<void(bool remote)> fn) {
  std::lock_guard<std::mutex> l(cbLock_);
  onDisconnect_ = std::move(fn);
  // The connection may have ended before its owner was ready to hear it (in
  // the middle of the handshake, say): tell the new callback now, once.
  if (onDisconnect_ && unreported_) {
    bool remote = *unreported_;
    unreported_.reset();
    spawn([cb = onDisconnect_, remote] { cb(remote); });
  }
}

Error FrameSocket::Connect() {
  // lock_ is not held while dialing: a Close meanwhile is noted and ends
  // the connection as soon as it is made.
  std::shared_ptr<Impl> impl;
  {
    std::lock_guard<std::mutex> l(lock_);
    std::lock_guard<std::mutex> s(stateMu_);
    if (conn_) return ErrSocketAlreadyOpen;
    if (last_) return Error::Wrap("couldn't dial whatsapp web websocket", Error::New("frame socket was used before"));
    impl = std::make_shared<Impl>();
    last_ = impl;
    dialing_ = true;
  }
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  log_->Debugf("Dialing {}", URL);
  auto url = ParseWSURL(URL);
  if (!url.ok()) {
    cancel();
    std::lock_guard<std::mutex> l(lock_);
    dialing_ = false;
    return Error::Wrap("couldn't dial whatsapp web websocket", url.error());
  }
  std::string proxy;
  Duration timeout = DefaultDialTimeout;
  if (Dialer) {
    proxy = Dialer->Proxy;
    timeout = Dialer->Timeout;
  } else {
    proxy = ProxyFromEnvironment(URL);
  }

  auto result = std::make_shared<std::promise<Error>>();
  auto resultFuture = result->get_future();
  auto timedOut = std::make_shared<bool>(false);
  auto timer = std::make_shared<asio::steady_timer>(impl->ioc);
  Impl* ip = impl.get();
  asio::post(impl->ioc, [&, ip, timer, timedOut] {
    if (timeout > Duration::zero()) {
      timer->expires_after(timeout);
      timer->async_wait([ip, timedOut](error_code ec) {
        if (ec) return;
        *timedOut = true;
        error_code ignored;
        if (ip->plain || ip->secure) ip->closeTransport(ignored);
      });
    }
    asio::co_spawn(ip->ioc, ip->open(*url, HTTPHeaders, proxy, ExtraRootCertsPEM, timedOut.get()),
                   [result, timer](std::exception_ptr ex, Error err) {
                     timer->cancel();
                     if (ex) err = Error::New("unexpected failure while dialing");
                     result->set_value(std::move(err));
                   });
  });
  Error err = resultFuture.get();
  if (!err) {
    std::lock_guard<std::mutex> l(lock_);
    if (closedWhileDialing_) err = ErrSocketClosed;
  }
  if (err) {
    error_code ignored;
    impl->runOnIo([&] {
      if (impl->plain || impl->secure) impl->closeTransport(ignored);
    });
    cancel();
    std::lock_guard<std::mutex> l(lock_);
    dialing_ = false;
    return Error::Wrap("couldn't dial whatsapp web websocket", err);
  }
  // The server's close message ends our context; Beast answers it with the
  // same code by itself.
  impl->runOnIo([&, cancel = cancel] {
    impl->withWS([&](auto& ws) {
      ws.control_callback([this, &ws, cancel](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::close) return;
        auto reason = ws.reason();
        log_->Debugf("Server closed websocket with status {}/{}", static_cast<int>(reason.code),
                     std::string(reason.reason.data(), reason.reason.size()));
        cancel();
      });
    });
  });
  {
    std::lock_guard<std::mutex> l(lock_);
    dialing_ = false;
    if (closedWhileDialing_) {
      // Closed while the opening ended: the connection is not kept.
      error_code ignored;
      impl->runOnIo([&] { impl->closeTransport(ignored); });
      cancel();
      return Error::Wrap("couldn't dial whatsapp web websocket", ErrSocketClosed);
    }
    std::lock_guard<std::mutex> s(stateMu_);
    conn_ = impl;
    ctx_ = ctx;
    cancel_ = cancel;
  }
  spawn([this, impl, ctx = ctx] { readPump(impl, ctx); });
  return {};
}

namespace {
// "<cause> <suffix>", still matching cause by identity.
class SuffixError final : public ErrorDetail {
 public:
  SuffixError(Error cause, std::string suffix) : cause_(std::move(cause)), suffix_(std::move(suffix)) {}
  std::string Text() const override { return cause_.Message() + " " + suffix_; }
  const Error* Cause() const override { return &cause_; }

 private:
  Error cause_;
  std::string suffix_;
};
}  // namespace

Error FrameSocket::SendFrame(ByteView data) { return SendFrames(std::span<const ByteView>(&data, 1)); }

namespace {
// The frames of one SendFrames call, written one after another on the io
// thread; done learns the first error (or none) and how many were written.
struct FrameBatch {
  std::vector<Bytes> bufs;
  size_t next = 0;
  std::function<void(error_code, size_t)> done;
};

template <typename WS>
void writeNext(WS& ws, std::shared_ptr<FrameBatch> b) {
  if (b->next == b->bufs.size()) {
    b->done(error_code{}, b->next);
    return;
  }
  ws.binary(true);
  Bytes& buf = b->bufs[b->next];
  ws.async_write(asio::buffer(buf), [&ws, b](error_code ec, size_t) {
    if (ec) {
      b->done(ec, b->next);
      return;
    }
    ++b->next;
    writeNext(ws, b);
  });
}

// How long an operation that was cut short (its transport closed under it)
// is given to report back before it is given up.
constexpr auto kCutShortWait = std::chrono::seconds(1);
// The close message and the wait for a write in progress, together.
constexpr auto kCloseMessageWait = std::chrono::seconds(1);
}  // namespace

Error FrameSocket::SendFrames(std::span<const ByteView> frames, size_t* written) {
  if (written) *written = 0;
  std::shared_ptr<Impl> impl;
  {
    std::lock_guard<std::mutex> s(stateMu_);
    impl = conn_;
  }
  if (!impl) return ErrSocketClosed;
  // One deadline for the whole batch, the wait for a write in progress
  // included.
  std::optional<Clock::time_point> deadline;
  if (WriteTimeout > Duration::zero()) deadline = Clock::now() + WriteTimeout;
  // The frames before one that is too large are written; it and those
  // after it are not.
  size_t n = 0;
  while (n < frames.size() && frames[n].size() < FrameMaxSize) ++n;
  Error tooLarge;
  if (n < frames.size()) {
    tooLarge = MakeError<SuffixError>(ErrFrameTooLarge,
                                      fmt::format("(got {} bytes, max {} bytes)", frames[n].size(), FrameMaxSize));
    if (n == 0) return tooLarge;
  }
  auto batch = std::make_shared<FrameBatch>();
  batch->bufs.resize(n);
  {
    std::lock_guard<std::mutex> h(headerLock_);
    for (size_t i = 0; i < n; ++i) {
      Bytes& buf = batch->bufs[i];
      ByteView data = frames[i];
      buf.reserve((Header ? Header->size() : 0) + FrameLengthSize + data.size());
      if (Header) {
        buf.insert(buf.end(), Header->begin(), Header->end());
        Header.reset();
      }
      buf.push_back(static_cast<uint8_t>(data.size() >> 16));
      buf.push_back(static_cast<uint8_t>(data.size() >> 8));
      buf.push_back(static_cast<uint8_t>(data.size()));
      buf.insert(buf.end(), data.begin(), data.end());
    }
  }

  switch (impl->writeMu.acquire(deadline)) {
    case Impl::WriteGate::Got::Yes:
      break;
    case Impl::WriteGate::Got::Shut:
      return ErrSocketClosed;
    case Impl::WriteGate::Got::TimedOut:
      // The write ahead of this one is past its own deadline by now and
      // ends the connection.
      return Error::New("i/o timeout");
  }
  using Written = std::pair<error_code, size_t>;
  auto out = std::make_shared<Impl::Outcome<Written>>();
  Impl* ip = impl.get();
  batch->done = [ip, out](error_code ec, size_t done) { ip->complete(*out, Written{ec, done}); };
  asio::post(impl->ioc, [ip, batch] { ip->withWS([&](auto& ws) { writeNext(ws, batch); }); });
  auto result = impl->await(*out, deadline);
  if (!result) {
    // Past the deadline, or the connection was given up: it is unusable.
    // Closing its transport ends the pending write and the read, and the
    // read pump reports the end.
    impl->runOnIo([ip] {
      error_code ignored;
      ip->closeTransport(ignored);
    });
    result = impl->await(*out, Clock::now() + kCutShortWait);
    if (!result) {
      // The library still holds the write: nothing may be written after it.
      impl->writeMu.shutDown();
      return impl->isAbandoned() ? ErrSocketClosed : Error::New("i/o timeout");
    }
    impl->writeMu.release();
    if (written) *written = result->second;
    return Error::New("i/o timeout");
  }
  impl->writeMu.release();
  auto [ec, done] = *result;
  if (written) *written = done;
  if (ec) return fromEC(ec);
  return tooLarge;
}

void FrameSocket::Close(int code) {
  // The connection is taken out at once: a second Close (the read pump's,
  // after the server's close) finds nothing to do and does not wait behind
  // this one. No lock is held while this one waits.
  std::shared_ptr<Impl> impl;
  Context::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (dialing_) closedWhileDialing_ = true;
    std::lock_guard<std::mutex> s(stateMu_);
    impl = std::move(conn_);
    conn_.reset();
    cancel = std::move(cancel_);
    cancel_ = nullptr;
  }
  if (!impl) return;
  Impl* ip = impl.get();
  if (code > 0) {
    const auto deadline = Clock::now() + kCloseMessageWait;
    Error err;
    if (impl->writeMu.acquire(deadline) != Impl::WriteGate::Got::Yes) {
      err = Error::New("i/o timeout");
    } else {
      // Held from here on: nothing is written after the close message.
      auto out = std::make_shared<Impl::Outcome<error_code>>();
      asio::post(impl->ioc, [ip, code, out] {
        ip->withWS([&](auto& ws) {
          // 1005 means "no status": an empty close payload.
          websocket::close_reason reason;
          if (code != 1005) reason = websocket::close_reason(static_cast<websocket::close_code>(code));
          ws.async_close(reason, [ip, out](error_code ec) { ip->complete(*out, ec); });
        });
      });
      if (auto ec = impl->await(*out, deadline); !ec) {
        err = Error::New("i/o timeout");
      } else if (*ec) {
        err = fromEC(*ec);
      }
    }
    if (err) log_->Warnf("Error sending close message: {}", err.Message());
  }
  if (cancel) cancel();
  error_code ec;
  impl->runOnIo([&] { ip->closeTransport(ec); });
  if (ec) log_->Errorf("Error closing websocket: {}", ec.message());
  // What is still pending (a read and a close waiting on each other inside
  // the library never end) is given up: no thread waits on it any more.
  impl->writeMu.shutDown();
  impl->abandon();
  const bool remote = code == 0;
  std::lock_guard<std::mutex> c(cbLock_);
  if (onDisconnect_) {
    spawn([cb = onDisconnect_, remote] { cb(remote); });
  } else {
    unreported_ = remote;
  }
}

bool FrameSocket::IsConnected() const {
  std::lock_guard<std::mutex> s(stateMu_);
  return conn_ != nullptr;
}

std::optional<Context> FrameSocket::GetContext() const {
  std::lock_guard<std::mutex> s(stateMu_);
  return ctx_;
}

namespace {
constexpr size_t kKeptReadBuffer = 256 << 10;
}  // namespace

void FrameSocket::readPump(std::shared_ptr<Impl> impl, Context ctx) {
  log_->Debugf("Frame websocket read pump starting {}", static_cast<const void*>(this));
  FrameReassembler reassembler(log_);
  Impl* ip = impl.get();
  auto emit = [&](Bytes&& frame) { return !Frames->Push(std::move(frame), ctx); };
  error_code readErr;
  using Read = std::pair<error_code, bool>;
  for (;;) {
    if (impl->isAbandoned()) break;
    auto out = std::make_shared<Impl::Outcome<Read>>();
    asio::post(impl->ioc, [ip, out] {
      ip->withWS([&](auto& ws) {
        ws.async_read(ip->readBuf, [ip, out, &ws](error_code ec, size_t) { ip->complete(*out, Read{ec, ws.got_binary()}); });
      });
    });
    // No deadline: an idle connection is read for as long as it lives; its
    // Close gives the read up when the library does not end it.
    auto result = impl->await(*out, std::nullopt);
    if (!result) {
      readErr = asio::error::operation_aborted;
      break;
    }
    auto [ec, binary] = *result;
    if (ec) {
      readErr = ec;
      break;
    }
    auto data = ip->readBuf.cdata();
    ByteView msg(static_cast<const uint8_t*>(data.data()), data.size());
    bool keepGoing = true;
    if (binary) {
      keepGoing = reassembler.Process(msg, emit);
    } else {
      log_->Warnf("Got unexpected websocket message type {}", 1);
    }
    ip->readBuf.consume(ip->readBuf.size());
    // One oversized message must not keep its buffer for the life of the
    // connection.
    if (ip->readBuf.capacity() > kKeptReadBuffer) ip->readBuf.shrink_to_fit();
    if (!keepGoing) break;
  }
  if (!ctx.Done()) log_->Errorf("Error reading from websocket: {}", readErr ? readErr.message() : "handoff stopped");
  log_->Debugf("Frame websocket read pump exiting {}", static_cast<const void*>(this));
  Close(0);
}

}  // namespace tessera::socket
