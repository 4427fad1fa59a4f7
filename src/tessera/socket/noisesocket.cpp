#include "tessera/socket/noisesocket.hpp"

namespace tessera::socket {

std::shared_ptr<NoiseSocket> NoiseSocket::New(std::shared_ptr<FrameSocket> fs, GCMCipher writeKey, GCMCipher readKey,
                                              FrameHandler onFrame, DisconnectHandler onDisconnect,
                                              log::LoggerPtr log) {
  auto ns = std::shared_ptr<NoiseSocket>(
      new NoiseSocket(fs, std::move(writeKey), std::move(readKey), std::move(onFrame), std::move(log)));
  std::weak_ptr<NoiseSocket> weak = ns;
  fs->SetOnDisconnect([weak, handedOn = ns->handedOnFuture_, onDisconnect = std::move(onDisconnect)](bool remote) {
    // What the server sent before it closed (a refusal, say, that decides
    // what the end means) is handed on before the end is reported. Handing
    // a frame on never waits for long; the bound only keeps a stuck frame
    // handler from holding the report for ever.
    handedOn.wait_for(std::chrono::seconds(5));
    if (auto self = weak.lock(); self && onDisconnect) onDisconnect(self, remote);
  });
  auto fsCtx = fs->GetContext();
  if (fsCtx) {
    // The consumer never owns the socket: its owner's destructor joins it.
    ns->consumer_ = std::thread([raw = ns.get(), c = *fsCtx, s = ns->stopCtx_, done = ns->handedOn_] {
      raw->consume(c, s);
      done->set_value();
    });
  } else {
    ns->handedOn_->set_value();
  }
  return ns;
}

NoiseSocket::NoiseSocket(std::shared_ptr<FrameSocket> fs, GCMCipher writeKey, GCMCipher readKey,
                         FrameHandler onFrame, log::LoggerPtr log)
    : fs_(std::move(fs)),
      onFrame_(std::move(onFrame)),
      log_(log ? std::move(log) : log::Noop()),
      writeKey_(std::move(writeKey)),
      readKey_(std::move(readKey)),
      stopCtx_(Context::Background()) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  stopCtx_ = ctx;
  stopConsumer_ = cancel;
}

NoiseSocket::~NoiseSocket() {
  Stop(false);
  if (consumer_.joinable()) {
    if (consumer_.get_id() == std::this_thread::get_id()) {
      consumer_.detach();  // dropped from inside the frame handler
    } else {
      consumer_.join();
    }
  }
}

Error NoiseSocket::SendFrame(ByteView plaintext) {
  std::lock_guard<std::mutex> l(writeLock_);
  auto iv = GenerateIV(writeCounter_++);
  Bytes ct = writeKey_.Seal(iv, plaintext, {});
  return fs_->SendFrame(ct);
}

Error NoiseSocket::SendFrames(std::span<const Bytes> plaintexts, size_t* written) {
  if (written) *written = 0;
  if (plaintexts.empty()) return {};
  std::lock_guard<std::mutex> l(writeLock_);
  std::vector<Bytes> sealed;
  sealed.reserve(plaintexts.size());
  for (const Bytes& p : plaintexts) {
    sealed.push_back(writeKey_.Seal(GenerateIV(writeCounter_++), p, {}));
    // The frame socket refuses this one and writes none after it: their
    // counters are not spent.
    if (sealed.back().size() >= FrameMaxSize) break;
  }
  std::vector<ByteView> views(sealed.begin(), sealed.end());
  return fs_->SendFrames(views, written);
}

void NoiseSocket::Stop(bool disconnect) {
  if (destroyed_.exchange(true)) return;
  stopConsumer_();
  fs_->SetOnDisconnect(nullptr);
  if (disconnect) fs_->Close(1000);
}

bool NoiseSocket::IsConnected() const { return fs_->IsConnected(); }

std::optional<Context> NoiseSocket::GetContext() const { return fs_->GetContext(); }

void NoiseSocket::consume(Context fsCtx, Context stopCtx) {
  // One context that ends with either: the frame socket's or Stop.
  auto [ctx, cancel] = Context::WithCancel(fsCtx);
  uint64_t id = stopCtx.OnCancel(cancel);
  for (;;) {
    auto frame = fs_->Frames->Pop(ctx);
    if (!frame) break;
    if (stopCtx.Done()) break;
    handle(*frame);
  }
  // The connection ended: frames that arrived before its end are still
  // handed on, in order (the server's last words often come just before
  // its close). After Stop nothing is.
  while (!stopCtx.Done()) {
    auto frame = fs_->Frames->TryPop();
    if (!frame) break;
    handle(*frame);
  }
  stopCtx.RemoveOnCancel(id);
  cancel();
}

void NoiseSocket::handle(const Bytes& frame) {
  auto iv = GenerateIV(readCounter_.fetch_add(1));
  auto plaintext = readKey_.Open(iv, frame, {});
  if (!plaintext.ok()) {
    log_->Warnf("Failed to decrypt frame: {}", plaintext.error().Message());
    return;
  }
  if (onFrame_) onFrame_(std::move(*plaintext));
}

}  // namespace tessera::socket
