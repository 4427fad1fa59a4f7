/*
 * Runs a WebSocket server, with or without TLS, on one io thread and plays the responder's part of
 * the Noise handshake with each client. Bytes go from the transport through the frame reassembler
 * to a per-connection stage: client hello, client finish, then decrypted frames that reach a
 * callback or a queue. Test threads don't touch sockets; they take from queues and post writes,
 * closes and drops to the io thread. Each connection's mutex guards its write key, write counter
 * and end flags, while the server's mutex guards the connection list and the handshake errors.
 * Stop must join the io thread before the sockets are destroyed.
 */
#include <utility>

#include "support/fakewa/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "support/fakewa/tlscert.hpp"
#include "tessera/socket/constants.hpp"
#include "tessera/socket/framereassembler.hpp"
#include "tessera/socket/noisehandshake.hpp"

namespace fakewa {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using tessera::keys::KeyPair;
using tessera::socket::GCMCipher;
using tessera::socket::GenerateIV;

const Error ErrConnClosed = Error::New("fake connection closed");

namespace {

Bytes prefixed(ByteView frame) { return Prefixed(frame); }

ByteView view(const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

}  // namespace

// The WebSocket of one connection; every method runs on the io thread.
struct Conn::Transport {
  virtual ~Transport() = default;
  // Completes the TLS and WebSocket opening, then calls done.
  virtual void accept(std::function<void(error_code)> done) = 0;
  // Delivers one whole message. The view is valid only during the callback, and one read may be
  // outstanding at a time.
  virtual void read(std::function<void(error_code, ByteView, bool binary)> done) = 0;
  // Takes shared ownership of the bytes, as they must live until the write completes.
  virtual void write(std::shared_ptr<Bytes> msg, bool binary) = 0;
  virtual void close(int code) = 0;
  // Ends the TCP connection with no close message.
  virtual void drop() = 0;
  virtual int closeCode() = 0;
};

namespace {

// One implementation for plain and TLS streams. Its handlers capture a bare this, so the object
// must outlive every pending operation; Server::Stop therefore resets it only after the io thread
// is joined.
template <typename WS>
struct WSTransport final : Conn::Transport {
  template <typename... Args>
  explicit WSTransport(Args&&... args) : ws(std::forward<Args>(args)...) {}

  WS ws;
  beast::flat_buffer buf;
  // Messages not yet started, each with its binary flag; the one being written has already left
  // the queue.
  std::deque<std::pair<std::shared_ptr<Bytes>, bool>> queue;
  bool writing = false;
  // Set when a close is asked for; from then on write discards new messages while the queued ones
  // still go out.
  bool closing = false;
  bool closeSent = false;
  websocket::close_reason closeReason;

  tcp::socket& sock() { return beast::get_lowest_layer(ws); }

  void accept(std::function<void(error_code)> done) override {
    auto upgrade = [this, done] {
      // 64 << 20 is 67108864 bytes, the largest message accepted.
      ws.read_message_max(64 << 20);
      // Keeps each message in one WebSocket frame instead of splitting large ones.
      ws.auto_fragment(false);
      ws.async_accept([done](error_code ec) { done(ec); });
    };
    // With TLS, its handshake has to finish before the WebSocket upgrade can be read. upgrade is
    // copied into the handler because this function has returned by then.
    if constexpr (std::is_same_v<WS, websocket::stream<beast::ssl_stream<tcp::socket>>>) {
      ws.next_layer().async_handshake(ssl::stream_base::server, [upgrade, done](error_code ec) {
        if (ec) return done(ec);
        upgrade();
      });
    } else {
      upgrade();
    }
  }

  void read(std::function<void(error_code, ByteView, bool)> done) override {
    ws.async_read(buf, [this, done](error_code ec, size_t) {
      // Copied out first: done may start the next read on buf.
      auto d = buf.cdata();
      Bytes msg;
      if (!ec) msg.assign(static_cast<const uint8_t*>(d.data()), static_cast<const uint8_t*>(d.data()) + d.size());
      // Empties the buffer; otherwise the next message would be appended to this one.
      buf.consume(buf.size());
      done(ec, msg, ws.got_binary());
    });
  }

  void write(std::shared_ptr<Bytes> msg, bool binary) override {
    if (closing) return;
    queue.emplace_back(std::move(msg), binary);
    if (!writing) next();
  }

  // Starts the next queued write or, with none left, marks the writer idle. Each completion calls
  // it again, which keeps a single write in flight and the messages in order.
  void next() {
    if (queue.empty()) {
      writing = false;
      // A close asked for while frames were queued goes out after them, as
      // a server sends its stream error and then closes.
      if (closing) doClose();
      return;
    }
    writing = true;
    auto [msg, binary] = queue.front();
    queue.pop_front();
    ws.binary(binary);
    // The handler's copy of msg keeps the buffer alive until the write is done.
    ws.async_write(asio::buffer(*msg), [this, msg](error_code ec, size_t) {
      if (ec) {
        writing = false;
        return;
      }
      next();
    });
  }

  void close(int code) override {
    if (closing) return;
    closing = true;
    // 1005 stands for "no status given" and may not be sent, so the reason stays empty and the
    // close message carries no code.
    if (code != 1005) closeReason = websocket::close_reason(static_cast<websocket::close_code>(code));
    // A close while a write is in flight would break Beast's one-writer
    // rule: the last write's completion closes.
    if (!writing) doClose();
  }

  // Reached from close or from the last write's completion; closeSent makes sure that only one
  // close is started.
  void doClose() {
    if (closeSent) return;
    closeSent = true;
    ws.async_close(closeReason, [](error_code) {});
  }

  int closeCode() override { return static_cast<int>(ws.reason().code); }

  // Errors are ignored, so a socket that is already closed does no harm. A pending read then
  // fails, and readLoop ends the connection through finish.
  void drop() override {
    error_code ec;
    sock().shutdown(tcp::socket::shutdown_both, ec);
    sock().close(ec);
  }
};

using PlainWS = websocket::stream<tcp::socket>;
using SecureWS = websocket::stream<beast::ssl_stream<tcp::socket>>;

}  // namespace

// State of one connection. The stage, the reassembler, the handshake and the read key belong to
// the io thread and need no lock; closed, stopped, closeCode and the write side are shared with
// test threads under mu.
struct Conn::Impl {
  asio::io_context* ioc = nullptr;
  Server::Impl* server = nullptr;  // valid while !stopped
  std::unique_ptr<Transport> transport;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool stopped = false;
  int closeCode = 0;

  // Moves from Hello to Finish to Ready, or starts at Ready when the server runs without a
  // handshake.
  enum class Stage { Hello, Finish, Ready } stage = Stage::Hello;
  bool first = true;
  tessera::socket::FrameReassembler reassembler;
  tessera::socket::NoiseHandshake nh;
  KeyPair ephemeral;
  std::optional<GCMCipher> readKey;
  std::optional<GCMCipher> writeKey;  // under mu
  uint32_t readCounter = 0;
  uint32_t writeCounter = 0;  // under mu

  // frames gets decrypted frames when no OnFrame callback is set; messages gets a raw copy of
  // every WebSocket message. Each is bounded at 16384 entries.
  tessera::BoundedQueue<Bytes> frames{1 << 14};
  tessera::BoundedQueue<Bytes> messages{1 << 14};

  // Queues msg for the io thread; fails once the connection is gone.
  Error post(std::shared_ptr<Conn> keep, std::shared_ptr<Bytes> msg, bool binary) {
    // Caller holds mu.
    if (closed || stopped) return ErrConnClosed;
    // keep holds the connection until the task has run. The transport is tested there because Stop
    // may have dropped it.
    asio::post(*ioc, [keep = std::move(keep), msg = std::move(msg), binary] {
      auto& im = *keep->impl_;
      if (im.transport) im.transport->write(msg, binary);
    });
    return {};
  }
};

// The io context is declared before the acceptor, and so destroyed after it. Sockets in conns need
// the context too, which is why Stop destroys them first.
struct Server::Impl {
  Options opts;
  asio::io_context ioc;
  // Keeps run() from returning while nothing is pending; Stop releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  ssl::context sslctx{ssl::context::tls_server};
  std::string certPEM;
  TestPKI pki;
  KeyPair staticKey;
  uint16_t port = 0;
  std::thread ioThread;
  tessera::BoundedQueue<std::shared_ptr<Conn>> accepted{1024};

  mutable std::mutex mu;
  // Holds ended connections as well, until Stop.
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<std::string> hsErrors;
  int connections = 0;
  bool stopped = false;

  // Keeps one accept pending and starts the next from its completion; the first error ends the
  // chain.
  void doAccept() {
    acceptor.async_accept([this](error_code ec, tcp::socket sock) {
      if (ec) return;  // acceptor closed
      // Like the real service, small frames (acks, receipts, a refusal and
      // the close after it) leave at once rather than wait for the client's
      // delayed TCP ack of the previous one.
      error_code nodelayErr;
      sock.set_option(tcp::no_delay(true), nodelayErr);
      startConn(std::move(sock));
      doAccept();
    });
  }

  void startConn(tcp::socket sock) {
    auto conn = std::shared_ptr<Conn>(new Conn());
    conn->impl_ = std::make_shared<Conn::Impl>();
    auto& im = *conn->impl_;
    im.ioc = &ioc;
    im.server = this;
    if (opts.TLS) {
      im.transport = std::make_unique<WSTransport<SecureWS>>(std::move(sock), sslctx);
    } else {
      im.transport = std::make_unique<WSTransport<PlainWS>>(std::move(sock));
    }
    {
      std::lock_guard<std::mutex> l(mu);
      // Stop has already copied the list and would miss this connection, so it is let go here.
      if (stopped) return;
      // Listed before its opening begins, so that Stop can also drop a connection stuck in the TLS
      // or WebSocket exchange.
      conns.push_back(conn);
    }
    im.transport->accept([this, conn](error_code ec) {
      if (ec) return finish(conn);
      {
        std::lock_guard<std::mutex> l(mu);
        // Counts finished WebSocket openings, whether or not the Noise handshake succeeds later.
        ++connections;
      }
      // Without a handshake the connection can be accepted at once; otherwise onClientFinish hands
      // it to Accept.
      if (!opts.Handshake) {
        conn->impl_->stage = Conn::Impl::Stage::Ready;
        accepted.TryPush(conn);
      }
      readLoop(conn);
    });
  }

  void readLoop(const std::shared_ptr<Conn>& conn) {
    conn->impl_->transport->read([this, conn](error_code ec, ByteView msg, bool binary) {
      if (ec) {
        // Set only after a regular WebSocket close. A connection that just breaks off keeps the
        // code 0.
        if (ec == websocket::error::closed) {
          std::lock_guard<std::mutex> l(conn->impl_->mu);
          conn->impl_->closeCode = conn->impl_->transport->closeCode();
        }
        return finish(conn);
      }
      onMessage(*conn, msg, binary);
      // Read without the lock: while the io thread runs, only finish sets it, on this same thread.
      if (!conn->impl_->closed) readLoop(conn);
    });
  }

  // The common end for read errors, failed openings and failed handshakes. closed is set under the
  // lock before the notification, so WaitClosed can't miss it.
  void finish(const std::shared_ptr<Conn>& conn) {
    auto& im = *conn->impl_;
    if (im.transport) im.transport->drop();
    {
      std::lock_guard<std::mutex> l(im.mu);
      im.closed = true;
    }
    im.cv.notify_all();
    im.frames.Close();
    im.messages.Close();
  }

  // Records the reason for HandshakeErrors and drops the connection; the client gets no message
  // about it.
  void fail(Conn& conn, const std::string& why) {
    {
      std::lock_guard<std::mutex> l(mu);
      hsErrors.push_back(why);
    }
    finish(conn.shared_from_this());
  }

  void onMessage(Conn& conn, ByteView msg, bool binary) {
    auto& im = *conn.impl_;
    // Stored before any parsing, so NextMessage shows text messages and the connection header too.
    im.messages.TryPush(Bytes(msg.begin(), msg.end()));
    if (!binary) return;
    // Only the first binary message may start with the four-byte header. It is cut off and kept,
    // because the handshake prologue must be the bytes the client really sent. Without the "WA"
    // prefix the message goes on whole.
    if (im.first) {
      im.first = false;
      if (msg.size() >= 4 && msg[0] == 'W' && msg[1] == 'A') {
        conn.header_.assign(msg.begin(), msg.begin() + 4);
        msg = msg.subspan(4);
      }
    }
    // A message needn't match a frame, so the reassembler finds the boundaries. The callback
    // returns false once a frame has ended the connection.
    im.reassembler.Process(msg, [&](Bytes&& frame) {
      onFrame(conn, std::move(frame));
      return !im.closed;
    });
  }

  void onFrame(Conn& conn, Bytes frame) {
    auto& im = *conn.impl_;
    using Stage = Conn::Impl::Stage;
    switch (im.stage) {
      case Stage::Hello:
        return onClientHello(conn, frame);
      case Stage::Finish:
        return onClientFinish(conn, frame);
      case Stage::Ready:
        break;
    }
    if (opts.Handshake) {
      // The counter advances even when decryption fails. If frame 1 is broken, frame 2 is still
      // opened with counter 2, so one bad frame doesn't spoil those after it.
      auto pt = im.readKey->Open(GenerateIV(im.readCounter++), frame, {});
      if (!pt.ok()) return;  // like the real server, an undecryptable frame is ignored
      frame = std::move(*pt);
    }
    // With a callback set, frames bypass the queue and NextFrame has none to give.
    if (opts.OnFrame) {
      opts.OnFrame(conn, std::move(frame));
    } else {
      im.frames.TryPush(std::move(frame));
    }
  }

  // Answers the first Noise message. Each Authenticate, Mix and Encrypt call changes the running
  // handshake state, so the order must mirror the client's: both ephemeral keys, their shared
  // secret, the encrypted static key, the second shared secret, then the encrypted certificate
  // chain.
  void onClientHello(Conn& conn, const Bytes& frame) {
    auto& im = *conn.impl_;
    tessera::proto::HandshakeMessage hello;
    if (!hello.ParseFromArray(frame.data(), static_cast<int>(frame.size())) || !hello.has_clienthello() ||
        hello.clienthello().ephemeral().size() != 32) {
      return fail(conn, "bad client hello");
    }
    // These three exits leave the stage at Hello and send no answer, for tests of clients that
    // wait or lose the connection here.
    if (!opts.AnswerHello) return;
    if (opts.DropAtHello && opts.DropAtHello()) return conn.Drop();
    if (opts.HoldAtHello && opts.HoldAtHello(conn)) return;
    ByteView clientEph = view(hello.clienthello().ephemeral());
    // Both sides hash the prologue. If the client sent no header, the standard one is assumed.
    ByteView prologue = conn.header_.empty() ? ByteView(tessera::socket::WAConnHeader) : ByteView(conn.header_);
    auto& nh = im.nh;
    if (nh.Start(tessera::socket::NoisePattern, prologue)) return fail(conn, "start");
    nh.Authenticate(clientEph);
    im.ephemeral = tessera::keys::NewKeyPair();
    nh.Authenticate(im.ephemeral.Pub);
    if (nh.MixSharedSecretIntoKey(im.ephemeral.Priv, clientEph)) return fail(conn, "mix ee");
    Bytes staticPlain(staticKey.Pub.begin(), staticKey.Pub.end());
    // Changes only the key that is sent. The mixing below still uses the real static key, so a
    // changed key is at odds with both that secret and the certificate chain.
    if (opts.MutateStaticPlaintext) opts.MutateStaticPlaintext(staticPlain);
    auto encStatic = nh.Encrypt(staticPlain);
    if (nh.MixSharedSecretIntoKey(staticKey.Priv, clientEph)) return fail(conn, "mix es");
    auto chain = pki.Chain(staticKey.Pub);
    if (opts.MutateCertChain) opts.MutateCertChain(chain);
    auto encCert = nh.Encrypt(view(chain.SerializeAsString()));
    if (!encStatic.ok() || !encCert.ok()) return fail(conn, "encrypt");

    tessera::proto::HandshakeMessage answer;
    auto* sh = answer.mutable_serverhello();
    sh->set_ephemeral(im.ephemeral.Pub.data(), im.ephemeral.Pub.size());
    sh->set_static_(encStatic->data(), encStatic->size());
    sh->set_payload(encCert->data(), encCert->size());
    // Applied after the handshake state is computed, so it alters what the client receives but not
    // what this side has hashed.
    if (opts.MutateServerHello) opts.MutateServerHello(answer);
    auto msg = std::make_shared<Bytes>(prefixed(view(answer.SerializeAsString())));
    im.stage = Conn::Impl::Stage::Finish;
    // Written to the transport directly, as this already runs on the io thread. No write key
    // exists yet; only the length prefix is added.
    im.transport->write(msg, true);
  }

  // Finishes the handshake: decrypts the client's static key, mixes it with the server's ephemeral
  // key and decrypts the login payload with the result. Any failure ends the connection with its
  // own reason.
  void onClientFinish(Conn& conn, const Bytes& frame) {
    auto& im = *conn.impl_;
    tessera::proto::HandshakeMessage finishMsg;
    if (!finishMsg.ParseFromArray(frame.data(), static_cast<int>(frame.size())) || !finishMsg.has_clientfinish()) {
      return fail(conn, "bad client finish");
    }
    auto& nh = im.nh;
    auto clientStatic = nh.Decrypt(view(finishMsg.clientfinish().static_()));
    // The length is checked before the copy into the fixed 32-byte array.
    if (!clientStatic.ok() || clientStatic->size() != 32) return fail(conn, "bad client static");
    std::copy(clientStatic->begin(), clientStatic->end(), conn.clientStatic_.begin());
    if (nh.MixSharedSecretIntoKey(im.ephemeral.Priv, *clientStatic)) return fail(conn, "mix se");
    auto payload = nh.Decrypt(view(finishMsg.clientfinish().payload()));
    if (!payload.ok()) return fail(conn, "bad client payload: " + payload.error().Message());
    if (!conn.payload_.ParseFromArray(payload->data(), static_cast<int>(payload->size()))) {
      return fail(conn, "client payload does not parse");
    }
    auto keys = nh.Split();
    if (!keys.ok()) return fail(conn, "split");
    // The first key is for the client-to-server direction, the second for the way back. Both
    // counters start at 0.
    im.readKey.emplace(std::move(keys->first));
    {
      // Locked because SendFrame and Seal read the key on other threads. From here on SendFrame
      // encrypts.
      std::lock_guard<std::mutex> l(im.mu);
      im.writeKey.emplace(std::move(keys->second));
    }
    im.stage = Conn::Impl::Stage::Ready;
    // Runs before the connection is offered to Accept, so a login reply sent by the callback is
    // queued ahead of frames from Accept's caller.
    if (opts.OnClientPayload) opts.OnClientPayload(conn, conn.payload_);
    accepted.TryPush(conn.shared_from_this());
  }
};

Conn::~Conn() = default;

std::optional<Bytes> Conn::NextFrame(Duration timeout) {
  auto [ctx, cancel] = tessera::Context::WithTimeout(tessera::Context::Background(), timeout);
  auto f = impl_->frames.Pop(ctx);
  cancel();
  return f;
}

std::optional<Bytes> Conn::NextMessage(Duration timeout) {
  auto [ctx, cancel] = tessera::Context::WithTimeout(tessera::Context::Background(), timeout);
  auto m = impl_->messages.Pop(ctx);
  cancel();
  return m;
}

// Sealing and posting share one lock. Otherwise two threads could take counters 4 and 5 but post
// them in reverse, and the client would decrypt with the wrong counter. Until the handshake is
// done, or when there is none, the frame goes out unencrypted.
Error Conn::SendFrame(ByteView plaintext) {
  std::lock_guard<std::mutex> l(impl_->mu);
  std::shared_ptr<Bytes> msg;
  if (impl_->writeKey) {
    Bytes ct = impl_->writeKey->Seal(GenerateIV(impl_->writeCounter++), plaintext, {});
    msg = std::make_shared<Bytes>(prefixed(ct));
  } else {
    msg = std::make_shared<Bytes>(prefixed(plaintext));
  }
  return impl_->post(shared_from_this(), std::move(msg), true);
}

// Sends the bytes as they are, with no length prefix and no encryption, and leaves the write
// counter alone.
Error Conn::SendRaw(ByteView message, bool binary) {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->post(shared_from_this(), std::make_shared<Bytes>(message.begin(), message.end()), binary);
}

// Does nothing on an ended connection. Frames sent earlier go out before the close message.
void Conn::Close(int code) {
  std::lock_guard<std::mutex> l(impl_->mu);
  if (impl_->closed || impl_->stopped) return;
  asio::post(*impl_->ioc, [keep = shared_from_this(), code] {
    if (keep->impl_->transport) keep->impl_->transport->close(code);
  });
}

// Unlike Close, this doesn't wait for the transport's queue; messages still in it are lost.
void Conn::Drop() {
  std::lock_guard<std::mutex> l(impl_->mu);
  if (impl_->closed || impl_->stopped) return;
  asio::post(*impl_->ioc, [keep = shared_from_this()] {
    if (keep->impl_->transport) keep->impl_->transport->drop();
  });
}

// Gives false on a timeout. Stopping the server also counts as closed.
bool Conn::WaitClosed(Duration timeout) {
  std::unique_lock<std::mutex> l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->closed; });
}

int Conn::CloseCode() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->closeCode;
}

// Uses up a write counter although nothing is sent. To keep the client in step, the result has to
// go out, with a length prefix added, before any later SendFrame.
Bytes Conn::Seal(ByteView plaintext) {
  std::lock_guard<std::mutex> l(impl_->mu);
  if (!impl_->writeKey) return Bytes(plaintext.begin(), plaintext.end());
  return impl_->writeKey->Seal(GenerateIV(impl_->writeCounter++), plaintext, {});
}

bool Conn::Closed() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->closed;
}

tessera::Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  auto s = std::unique_ptr<Server>(new Server());
  s->impl_ = std::make_shared<Impl>();
  auto& im = *s->impl_;
  // The keys are copied out before opts is moved into the server below.
  im.pki = opts.PKI ? *opts.PKI : TestPKI::Generate();
  im.staticKey = opts.StaticKey ? *opts.StaticKey : tessera::keys::NewKeyPair();
  im.opts = std::move(opts);
  if (im.opts.TLS) {
    TLSCert cert = GenerateLocalhostCert();
    im.certPEM = cert.CertPEM;
    error_code ec;
    im.sslctx.use_certificate_chain(asio::buffer(cert.CertPEM), ec);
    if (!ec) im.sslctx.use_private_key(asio::buffer(cert.KeyPEM), ssl::context::pem, ec);
    if (ec) return Error::New("fakewa: tls setup: " + ec.message());
  }
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  im.acceptor.open(ep.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so the single check at the end reports
  // the first error.
  if (!ec) im.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) im.acceptor.bind(ep, ec);
  if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::New("fakewa: listen: " + ec.message());
  // The bind asked for port 0; this is the port the system chose.
  im.port = im.acceptor.local_endpoint().port();
  // Queued before the thread starts, so run() finds work at once.
  im.doAccept();
  im.ioThread = std::thread([&im] { im.ioc.run(); });
  return s;
}

Server::~Server() { Stop(); }

// Works once; later calls return early. It joins the io thread, so it must not be called from a
// callback running there.
void Server::Stop() {
  if (!impl_) return;
  auto& im = *impl_;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> l(im.mu);
    if (im.stopped) return;
    im.stopped = true;
    conns = im.conns;
  }
  // From here no Conn posts new work; then close everything on the io
  // thread and let the pending handlers drain.
  for (auto& c : conns) {
    std::lock_guard<std::mutex> l(c->impl_->mu);
    // Taken under the connection's lock, so a post in progress finishes first and later ones give
    // ErrConnClosed.
    c->impl_->stopped = true;
  }
  asio::post(im.ioc, [&im, conns] {
    error_code ec;
    im.acceptor.close(ec);
    for (auto& c : conns) {
      if (c->impl_->transport) c->impl_->transport->drop();
    }
  });
  // Without the guard, run() returns once the dropped connections' handlers have finished.
  im.work.reset();
  if (im.ioThread.joinable()) im.ioThread.join();
  // The io context is idle now; sockets may be destroyed from here, and
  // must be before it goes away with us.
  for (auto& c : conns) {
    c->impl_->transport.reset();
    std::lock_guard<std::mutex> l(c->impl_->mu);
    c->impl_->closed = true;
    c->impl_->cv.notify_all();
  }
  for (auto& c : conns) {
    c->impl_->frames.Close();
    c->impl_->messages.Close();
  }
  im.accepted.Close();
  {
    std::lock_guard<std::mutex> l(im.mu);
    // A connection that a test still holds lives on, but it has no transport and refuses to send.
    im.conns.clear();
  }
}

std::string Server::URL() const {
  // The TLS form names localhost, the host the generated certificate is made for.
  return (impl_->opts.TLS ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(impl_->port) + "/ws/chat";
}
uint16_t Server::Port() const { return static_cast<uint16_t>(impl_->port); }
const tessera::keys::Key32& Server::RootPub() const { return impl_->pki.Root.Pub; }
const TestPKI& Server::PKI() const { return impl_->pki; }
const KeyPair& Server::StaticKey() const { return impl_->staticKey; }
const std::string& Server::CertPEM() const { return impl_->certPEM; }

// Gives null when no connection becomes ready in time. Ready means after the client finish, or
// after the WebSocket opening when the handshake is off.
std::shared_ptr<Conn> Server::Accept(Duration timeout) {
  auto [ctx, cancel] = tessera::Context::WithTimeout(tessera::Context::Background(), timeout);
  auto c = impl_->accepted.Pop(ctx);
  cancel();
  return c ? *c : nullptr;
}

std::vector<std::string> Server::HandshakeErrors() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->hsErrors;
}

int Server::Connections() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->connections;
}

}  // namespace fakewa
