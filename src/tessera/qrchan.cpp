#include "tessera/qrchan.hpp"

namespace tessera {

const QRChannelItem QRChannelSuccess{"success", {}, {}, {}};
const QRChannelItem QRChannelTimeout{"timeout", {}, {}, {}};
const QRChannelItem QRChannelErrUnexpectedEvent{"err-unexpected-state", {}, {}, {}};
const QRChannelItem QRChannelClientOutdated{"err-client-outdated", {}, {}, {}};
const QRChannelItem QRChannelScannedWithoutMultidevice{"err-scanned-without-multidevice", {}, {}, {}};

namespace {
class systemQRTimer final : public QRTimer {
 public:
  void Sleep(Duration d, const Context& ctx) override { (void)ctx.WaitFor(d); }
};
}  // namespace

std::shared_ptr<QRTimer> SystemQRTimer() {
  static auto t = std::make_shared<systemQRTimer>();
  return t;
}

std::shared_ptr<qrChannel> qrChannel::New(Context ctx, log::LoggerPtr log, Host host,
                                          std::shared_ptr<QRTimer> timer) {
  return std::shared_ptr<qrChannel>(new qrChannel(std::move(ctx), std::move(log), std::move(host), std::move(timer)));
}

qrChannel::qrChannel(Context ctx, log::LoggerPtr log, Host host, std::shared_ptr<QRTimer> timer)
    : ctx_(ctx),
      stopCtx_(Context::Background()),
      log_(log ? log->Sub("QRChannel") : log::Noop()),
      host_(std::move(host)),
      timer_(timer ? std::move(timer) : SystemQRTimer()),
      output_(std::make_shared<BoundedQueue<QRChannelItem>>(kQRChannelCapacity)) {
  auto [child, cancel] = Context::WithCancel(ctx);
  stopCtx_ = child;
  stop_ = cancel;
}

qrChannel::~qrChannel() {
  // Releases the child context's registration with its parent.
  if (stop_) stop_();
}

bool qrChannel::markClosed() {
  uint32_t expected = 0;
  return closed_.compare_exchange_strong(expected, 1);
}

// The connection is ended before the output closes, so that a reader who
// sees the end of the channel may connect again without racing our
// disconnect.
void qrChannel::abandon() {
  markClosed();
  if (host_.disconnect) host_.disconnect();
  if (host_.removeHandler) host_.removeHandler();
  output_->Close();
}

void qrChannel::emitQRs(std::vector<std::string> codes) {
  for (size_t i = 0; i < codes.size(); ++i) {
    if (Closed()) return;
    Duration timeout = codes.size() - i == 6 ? kQRFirstCodeTimeout : kQRCodeTimeout;
    log_->Debugf("Emitting QR code {}/{}", i + 1, codes.size());
    if (!output_->TryPush(QRChannelItem{QRChannelEventCode, {}, codes[i], timeout})) {
      // Nobody reads the channel: give the login up rather than queue codes
      // that will never be shown.
      log_->Warnf("Output channel didn't accept code, exiting QR emitter");
      abandon();
      return;
    }
    timer_->Sleep(timeout, stopCtx_);
    if (stopped_.load()) return;
    if (ctx_.Done()) {
      log_->Debugf("QR code channel context ended, exiting QR emitter");
      abandon();
      return;
    }
  }
  if (markClosed()) {
    log_->Infof("QR code channel ran out of codes, closing");
    if (host_.disconnect) host_.disconnect();
    if (host_.removeHandler) host_.removeHandler();
    (void)output_->Push(QRChannelTimeout, ctx_);
    output_->Close();
  }
}

void qrChannel::finish(QRChannelItem item) {
  stopped_.store(true);
  stop_();
  if (!markClosed()) {
    log_->Debugf("Dropping {} item: channel already closed", item.Event);
  } else {
    // Wait for room, but not for ever: this runs on the client's event
    // dispatch, and a reader that stopped reading must not stall the client.
    auto [pushCtx, cancel] = Context::WithTimeout(ctx_, kQRFinalItemWait);
    if (auto err = output_->Push(std::move(item), pushCtx)) {
      log_->Warnf("Couldn't deliver final QR channel item: {}", err.Message());
    }
    cancel();
    output_->Close();
  }
  // This runs inside the client's event dispatch, which holds the handler
  // registry; the removal has to wait for another task.
  if (host_.go && host_.removeHandler) host_.go(host_.removeHandler);
}

void qrChannel::handleEvent(const events::Event& evt) {
  if (Closed()) return;
  if (auto* qr = events::As<events::QR>(evt)) {
    std::weak_ptr<qrChannel> weak = weak_from_this();
    std::vector<std::string> codes = qr->Codes;
    if (!host_.go) return;
    host_.go([weak, codes = std::move(codes)]() mutable {
      if (auto self = weak.lock()) self->emitQRs(std::move(codes));
    });
  } else if (events::As<events::QRScannedWithoutMultidevice>(evt)) {
    log_->Infof("QR code scanned without multidevice enabled");
    if (!output_->TryPush(QRChannelScannedWithoutMultidevice)) {
      log_->Warnf("Output channel didn't accept scanned-without-multidevice item");
    }
  } else if (events::As<events::PairSuccess>(evt)) {
    finish(QRChannelSuccess);
  } else if (auto* pe = events::As<events::PairError>(evt)) {
    finish(QRChannelItem{QRChannelEventError, pe->Error, {}, {}});
  } else if (events::As<events::Disconnected>(evt)) {
    finish(QRChannelTimeout);
  } else if (events::As<events::Connected>(evt) || events::As<events::ConnectFailure>(evt) ||
             events::As<events::LoggedOut>(evt) || events::As<events::TemporaryBan>(evt)) {
    finish(QRChannelErrUnexpectedEvent);
  } else if (events::As<events::ClientOutdated>(evt)) {
    finish(QRChannelClientOutdated);
  }
}

}  // namespace tessera
