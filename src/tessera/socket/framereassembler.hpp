#pragma once
// Cuts a stream of WebSocket messages back into 3-byte length-prefixed
// frames, whatever the message boundaries: a message may hold several frames,
// and a frame (even its prefix) may be split over several messages.
#include <functional>

#include "tessera/socket/crypto.hpp"
#include "tessera/util/log/log.hpp"

namespace tessera::socket {

class FrameReassembler {
 public:
  // Gets each complete frame (owning its bytes); returns false to stop.
  using Emit = std::function<bool(Bytes&&)>;

  explicit FrameReassembler(log::LoggerPtr log = log::Noop()) : log_(std::move(log)) {}

  // Feeds one message. False when emit asked to stop; the rest of the
  // message is then dropped.
  bool Process(ByteView msg, const Emit& emit);

  // Whether a frame or a length prefix is half received.
  bool Pending() const { return incomingLength_ > 0 || !partialHeader_.empty(); }

 private:
  log::LoggerPtr log_;
  size_t incomingLength_ = 0;
  size_t receivedLength_ = 0;
  Bytes incoming_;
  Bytes partialHeader_;
};

}  // namespace tessera::socket
