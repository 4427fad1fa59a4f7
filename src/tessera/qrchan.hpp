#pragma once
// The QR channel: the application's view of a QR login. The server offers a
// handful of pairing references at once; the channel turns them into codes
// one at a time, each valid for a while, and ends with one final item telling
// how the login went.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessera/types/events/events.hpp"
#include "tessera/util/context.hpp"
#include "tessera/util/error.hpp"
#include "tessera/util/log/log.hpp"
#include "tessera/util/queue.hpp"

namespace tessera {

struct QRChannelItem {
  // "code", "success", "timeout", "error", "err-unexpected-state",
  // "err-client-outdated" or "err-scanned-without-multidevice".
  std::string Event;
  // Only with "error": why pairing failed.
  tessera::Error Error;
  // Only with "code": the text to show as a QR code and how long it is valid.
  std::string Code;
  Duration Timeout{};
};

extern const QRChannelItem QRChannelSuccess;
extern const QRChannelItem QRChannelTimeout;
extern const QRChannelItem QRChannelErrUnexpectedEvent;
extern const QRChannelItem QRChannelClientOutdated;
extern const QRChannelItem QRChannelScannedWithoutMultidevice;

inline constexpr char QRChannelEventCode[] = "code";
inline constexpr char QRChannelEventError[] = "error";

// The receiving end handed to the application.
using QRChannel = std::shared_ptr<BoundedQueue<QRChannelItem>>;

inline constexpr size_t kQRChannelCapacity = 8;
// The first code of the usual batch of six stays valid longer, so that the
// user has time to pick up the phone.
inline constexpr Duration kQRFirstCodeTimeout = std::chrono::seconds(60);
inline constexpr Duration kQRCodeTimeout = std::chrono::seconds(20);
// How long a final item waits for room in a channel nobody drains.
inline constexpr Duration kQRFinalItemWait = std::chrono::seconds(10);

// How the channel waits out a code's validity; tests drive a manual clock.
class QRTimer {
 public:
  virtual ~QRTimer() = default;
  // Returns after d, or earlier once ctx has ended.
  virtual void Sleep(Duration d, const Context& ctx) = 0;
};
std::shared_ptr<QRTimer> SystemQRTimer();

class qrChannel : public std::enable_shared_from_this<qrChannel> {
 public:
  // What the channel needs of its client.
  struct Host {
    std::function<void()> disconnect;
    // Removes the channel's event handler. Never called from inside the
    // handler itself.
    std::function<void()> removeHandler;
    // Runs fn as a task that the client owns and joins.
    std::function<void(std::function<void()>)> go;
  };

  // ctx ends the emitter: when it is cancelled the channel closes and the
  // client disconnects.
  static std::shared_ptr<qrChannel> New(Context ctx, log::LoggerPtr log, Host host,
                                        std::shared_ptr<QRTimer> timer = SystemQRTimer());
  ~qrChannel();

  const QRChannel& Output() const { return output_; }
  bool Closed() const { return closed_.load() != 0; }

  // The channel's event handler, registered on the client.
  void handleEvent(const events::Event& evt);

 private:
  qrChannel(Context ctx, log::LoggerPtr log, Host host, std::shared_ptr<QRTimer> timer);

  void emitQRs(std::vector<std::string> codes);
  // Delivers a final item unless the channel is already closed.
  void finish(QRChannelItem item);
  // Moves the closed flag from 0 to 1; true for the one caller that did it.
  bool markClosed();
  // The channel is given up without a result: close the output, drop the
  // handler and end the connection.
  void abandon();

  Context ctx_;
  Context stopCtx_;  // child of ctx_, cancelled to stop the emitter
  Context::CancelFunc stop_;
  std::atomic<bool> stopped_{false};
  log::LoggerPtr log_;
  Host host_;
  std::shared_ptr<QRTimer> timer_;
  std::atomic<uint32_t> closed_{0};
  QRChannel output_;
};

}  // namespace tessera
